// SSE2 versions of the prediction copies (see predict.h).
#include "common/predict.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include "common/pixel_x86.h"

namespace qv {

namespace {

using u8 = unsigned char;

using qv_x86::load_row;
using qv_x86::predict_row;
using qv_x86::store_row;

template <int W, int XH, int YH, bool AVG>
void copy_sse2(const u8 *s, u8 *d, int lx, int lx2, int h) {
  for (int j = 0; j < h; j++) {
    __m128i p = predict_row<W, XH, YH>(s, lx);
    if constexpr (AVG) p = _mm_avg_epu8(p, load_row<W>(d));
    store_row<W>(d, p);
    s += lx2;
    d += lx2;
  }
}

// Blocks 16 or 8 samples wide, and strips of several (a run of skipped
// macroblocks), as columns 16 and 8 samples wide; other widths take the
// reference version.
template <int XH, int YH, bool AVG>
void pred_sse2(const u8 *s, u8 *d, int lx, int lx2, int w, int h) {
  if (w == 16) {
    copy_sse2<16, XH, YH, AVG>(s, d, lx, lx2, h);
  } else if (w == 8) {
    copy_sse2<8, XH, YH, AVG>(s, d, lx, lx2, h);
  } else if (w > 16 && (w & 7) == 0) {
    int x = 0;
    for (; x + 16 <= w; x += 16) copy_sse2<16, XH, YH, AVG>(s + x, d + x, lx, lx2, h);
    if (x < w) copy_sse2<8, XH, YH, AVG>(s + x, d + x, lx, lx2, h);
  } else {
    pred_copy_reference.copy[XH][YH][AVG](s, d, lx, lx2, w, h);
  }
}

}  // namespace

bool pred_copy_fast(pred_copy_kernels &k) {
  k.copy[0][0][0] = pred_sse2<0, 0, false>;
  k.copy[0][0][1] = pred_sse2<0, 0, true>;
  k.copy[0][1][0] = pred_sse2<0, 1, false>;
  k.copy[0][1][1] = pred_sse2<0, 1, true>;
  k.copy[1][0][0] = pred_sse2<1, 0, false>;
  k.copy[1][0][1] = pred_sse2<1, 0, true>;
  k.copy[1][1][0] = pred_sse2<1, 1, false>;
  k.copy[1][1][1] = pred_sse2<1, 1, true>;
  return true;
}

}  // namespace qv

#else

namespace qv {
bool pred_copy_fast(pred_copy_kernels &) { return false; }
}  // namespace qv

#endif
