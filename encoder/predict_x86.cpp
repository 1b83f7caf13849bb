// SSE2 version of pred_comp (see predict.h) for blocks 16 or 8 samples
// wide; other widths take the portable version.
#include "encoder/predict.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include <cstddef>

namespace enc {

namespace {

using u8 = unsigned char;

template <int W>
inline __m128i ld(const u8 *p) {
  if constexpr (W == 16)
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  else
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
template <int W>
inline void st(u8 *p, __m128i v) {
  if constexpr (W == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// (a + b + c + d + 2) >> 2 exactly (see motion_x86.cpp).
inline __m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i t1 = _mm_avg_epu8(a, b), t2 = _mm_avg_epu8(c, d);
  __m128i e = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  e = _mm_and_si128(_mm_and_si128(e, _mm_xor_si128(t1, t2)), _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(t1, t2), e);
}

template <int W, int XH, int YH>
void copy(const u8 *s, u8 *d, int lx, int h, bool average) {
  for (int j = 0; j < h; j++) {
    __m128i p;
    if constexpr (XH == 0 && YH == 0)
      p = ld<W>(s);
    else if constexpr (XH == 0)
      p = _mm_avg_epu8(ld<W>(s), ld<W>(s + lx));
    else if constexpr (YH == 0)
      p = _mm_avg_epu8(ld<W>(s), ld<W>(s + 1));
    else
      p = avg4(ld<W>(s), ld<W>(s + 1), ld<W>(s + lx), ld<W>(s + lx + 1));
    if (average) p = _mm_avg_epu8(p, ld<W>(d));
    st<W>(d, p);
    s += lx;
    d += lx;
  }
}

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
pred_comp_fn pred_comp_fast_version() { return nullptr; }
}  // namespace enc

#endif
