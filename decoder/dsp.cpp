// The decoder's kernel table (see dsp.h).
#include "decoder/dsp.h"

#include <cstring>

#include "common/predict.h"

namespace dec {

namespace {

// The prediction copies of common/predict.h, portable or the fastest.
void set_predictions(dsp_kernels &k, bool portable) {
  // The size comes from the destination, so the source tables must have the same element type and
  // dimensions as the fields of dsp_kernels.
  std::memcpy(k.pred, qv::pred_copy_kernels_for(portable).copy, sizeof k.pred);
  std::memcpy(k.pred_mb420, qv::pred_mb_kernels_for(portable).mb420, sizeof k.pred_mb420);
  std::memcpy(k.pred_mb420_16x8, qv::pred_mb_kernels_for(portable).mb420_16x8,
              sizeof k.pred_mb420_16x8);
}

// The portable reference version of every kernel.
dsp_kernels reference_kernels() {
  // The empty braces set each pointer to null, so mpeg2_block, idct_store, idct_store_clear and
  // slice stay null here, which selects the step-by-step paths.
  dsp_kernels k{};
  set_predictions(k, true);
  k.add_block = add_block_c;
  k.put_block = put_block_c;
  k.saturate = saturate_c;
  k.zero_block = zero_block_c;
  k.clear_block = clear_block_c;
  k.dc_store_clear[0] = dc_put_clear_c;
  k.dc_store_clear[1] = dc_store_clear_c;
  k.upsample_v = upsample_v_c;
  k.upsample_h = upsample_h_c;
  k.rgb_line = rgb_line_c;
  k.prediction_shortcut = true;
  k.idct = idct_kernels_for(true).idct;
  return k;  // no fast coefficient loop or one-kernel reconstruction
}

// Starts from the full reference table, so an entry that no later step replaces still holds its
// portable function.
dsp_kernels best_kernels() {
  dsp_kernels k = reference_kernels();
  dsp_kernels_fast(k);
  store_kernels_fast(k);
  set_predictions(k, false);
  // A null result leaves the three mpeg2_block entries null, which keeps the reference loop in
  // use.
  if (mpeg2_coeff_fn fast = mpeg2_coefficients_fast_version())
    for (int kind = 0; kind < 3; kind++) k.mpeg2_block[kind] = fast[kind];
  k.slice = fast_slice_version();
  const idct_kernels &idct = idct_kernels_for(false);
  k.idct = idct.idct;
  for (int sat = 0; sat < 2; sat++)
    for (int add = 0; add < 2; add++) k.idct_store[sat][add] = idct.store[sat][add];
  for (int add = 0; add < 2; add++) k.idct_store_clear[add] = idct.store_clear[add];
  return k;
}

}  // namespace

// The local static is built on the first call, and the returned reference stays valid until
// program exit.
const dsp_kernels &dsp_kernels_portable() {
  static const dsp_kernels k = reference_kernels();
  return k;
}

const dsp_kernels &dsp_kernels_best() {
  static const dsp_kernels k = best_kernels();
  return k;
}

bool zero_block_c(const short *bp) {
  for (int i = 0; i < 64; i++)
    if (bp[i]) return false;
  return true;
}

void clear_block_c(short *bp) { std::memset(bp, 0, 64 * sizeof(short)); }

// Requires a block that dc_block_is_flat accepts: only positions 0 and 63 can be nonzero, so
// zeroing those two clears all 64.
void dc_store_clear_c(short *bp, unsigned char *rfp, int iincr) {
  const int v = dc_block_value(bp[0]);
  bp[0] = bp[63] = 0;
  // v is -256..255 and a sample 0..255, so the index stays within -256..510, inside Clip's valid
  // range.
  for (int i = 0; i < 8; i++, rfp += iincr)
    for (int j = 0; j < 8; j++) rfp[j] = Clip[v + rfp[j]];
}

void dc_put_clear_c(short *bp, unsigned char *rfp, int iincr) {
  // Must be read before bp[0] is zeroed. For example, bp[0] = 80 gives (80 + 4) >> 3 = 10, stored
  // as 138; 1024 gives 128 + 128 = 256, clipped to 255.
  const unsigned char v = Clip[dc_block_value(bp[0]) + 128];
  bp[0] = bp[63] = 0;
  for (int i = 0; i < 8; i++, rfp += iincr) std::memset(rfp, v, 8);
}

}  // namespace dec
