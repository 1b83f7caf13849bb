// SSE2 version of pred_comp (see predict.h) for blocks 16 or 8 samples
// wide; other widths take the portable version.
#include "encoder/predict.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include "common/pixel_x86.h"

#include <cstddef>

namespace enc {

namespace {

using u8 = unsigned char;

using qv_x86::predict_row;
using qv_x86::load_row;
using qv_x86::store_row;

// Width and half-sample flags are template constants, so the row loop does not test them. When
// averaging, _mm_avg_epu8 rounds halves up: 10 and 13 give 12.
template <int W, int XH, int YH>
void copy(const u8 *s, u8 *d, int lx, int h, bool average) {
  for (int j = 0; j < h; j++) {
    __m128i p = predict_row<W, XH, YH>(s, lx);
    if (average) p = _mm_avg_epu8(p, load_row<W>(d));
    store_row<W>(d, p);
    s += lx;
    d += lx;
  }
}

// Maps the run-time half-sample flags to one of the four instantiations, once per block.
template <int W>
void copy_any(const u8 *s, u8 *d, int lx, int h, int xh, int yh, bool average) {
  if (!xh && !yh)
    copy<W, 0, 0>(s, d, lx, h, average);
  else if (!xh)
    copy<W, 0, 1>(s, d, lx, h, average);
  else if (!yh)
    copy<W, 1, 0>(s, d, lx, h, average);
  else
    copy<W, 1, 1>(s, d, lx, h, average);
}

void pred_comp_sse2(unsigned char *src, unsigned char *dst, int lx, int w, int h, int x, int y,
                    int dx, int dy, int average) {
  if (w != 16 && w != 8) {
    pred_comp_c(src, dst, lx, w, h, x, y, dx, dy, average);
    return;
  }
  // The shift rounds down and the low bit is the half sample, which also holds for negative
  // vectors: dx = -3 gives xint = -2 and xh = 1, that is -1.5 samples.
  const int xint = dx >> 1, xh = dx & 1, yint = dy >> 1, yh = dy & 1;
  const u8 *s = src + (std::ptrdiff_t)lx * (y + yint) + x + xint;
  u8 *d = dst + (std::ptrdiff_t)lx * y + x;
  if (w == 16)
    copy_any<16>(s, d, lx, h, xh, yh, average != 0);
  else
    copy_any<8>(s, d, lx, h, xh, yh, average != 0);
}

}  // namespace

pred_comp_fn pred_comp_fast_version() { return pred_comp_sse2; }

}  // namespace enc

#else

namespace enc {
// A null pointer tells the caller that this build has no fast version, so it must be tested before
// use.
pred_comp_fn pred_comp_fast_version() { return nullptr; }
}  // namespace enc

#endif
