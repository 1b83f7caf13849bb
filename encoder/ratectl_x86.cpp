// SSE2 version of var_sblk (see ratectl.h): the integer sums of the 8 x 8
// block taken eight samples at a time, then the same double formula.
#include "encoder/ratectl.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

namespace enc {

namespace {

double var_sblk_sse2(unsigned char *p, int lx) {
  const __m128i z = _mm_setzero_si128();
  __m128i s = z, s2 = z;
  for (int j = 0; j < 8; j += 2) {
    __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + lx));
    __m128i v = _mm_unpacklo_epi64(a, b);
    s = _mm_add_epi32(s, _mm_sad_epu8(v, z));
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    s2 = _mm_add_epi32(s2, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    p += 2 * lx;
  }
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  s2 = _mm_add_epi32(s2, _mm_srli_si128(s2, 8));
  s2 = _mm_add_epi32(s2, _mm_srli_si128(s2, 4));
  const unsigned int sum = (unsigned)_mm_cvtsi128_si32(s), sum2 = (unsigned)_mm_cvtsi128_si32(s2);
  return sum2 / 64.0 - (sum / 64.0) * (sum / 64.0);
}

}  // namespace

var_sblk_fn var_sblk_fast_version() { return var_sblk_sse2; }

}  // namespace enc

#else

namespace enc {
var_sblk_fn var_sblk_fast_version() { return nullptr; }
}  // namespace enc

#endif
