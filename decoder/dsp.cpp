// The decoder's kernel table (see dsp.h).
#include "decoder/dsp.h"

#include <cstring>

namespace dec {

dsp_kernels dsp = {{{{pred_copy_c[0][0][0], pred_copy_c[0][0][1]},
                     {pred_copy_c[0][1][0], pred_copy_c[0][1][1]}},
                    {{pred_copy_c[1][0][0], pred_copy_c[1][0][1]},
                     {pred_copy_c[1][1][0], pred_copy_c[1][1][1]}}},
                   add_block_c,
                   put_block_c,
                   saturate_c,
                   zero_block_c,
                   clear_block_c,
                   nullptr,
                   upsample_v_c,
                   upsample_h_c,
                   rgb_line_c,
                   {},
                   true};

void dsp_kernels_init() {
  for (int xh = 0; xh < 2; xh++)
    for (int yh = 0; yh < 2; yh++)
      for (int avg = 0; avg < 2; avg++) dsp.pred[xh][yh][avg] = pred_copy_c[xh][yh][avg];
  dsp.add_block = add_block_c;
  dsp.put_block = put_block_c;
  dsp.saturate = saturate_c;
  dsp.zero_block = zero_block_c;
  dsp.clear_block = clear_block_c;
  dsp.mpeg2_coefficients = nullptr;
  dsp.upsample_v = upsample_v_c;
  dsp.upsample_h = upsample_h_c;
  dsp.rgb_line = rgb_line_c;
  dsp_kernels_fast(dsp);
  store_kernels_fast(dsp);
  dsp.mpeg2_coefficients = mpeg2_coefficients_fast_version();
  for (int sat = 0; sat < 2; sat++)
    for (int add = 0; add < 2; add++) dsp.idct_store[sat][add] = idct_store_fast_version(sat, add);
}

bool zero_block_c(const short *bp) {
  for (int i = 0; i < 64; i++)
    if (bp[i]) return false;
  return true;
}

void clear_block_c(short *bp) { std::memset(bp, 0, 64 * sizeof(short)); }

}  // namespace dec
