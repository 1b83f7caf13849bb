// SSE2 version of calcSNR1 (see stats.h): the sums of the samples, of
// their squares and of the squared errors are taken in integers and then
// converted, which gives exactly the reference version's double sums.
#include "encoder/stats.h"

#include <cstdint>

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

namespace enc {

namespace {

inline std::uint64_t hsum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return (std::uint32_t)_mm_cvtsi128_si32(v);
}

void calcSNR1_sse2(const unsigned char *org, const unsigned char *rec, int lx, int w, int h,
                   double *pv, double *pe) {
  std::uint64_t s1 = 0, s2 = 0, e2 = 0;
  const __m128i z = _mm_setzero_si128();
  for (int j = 0; j < h; j++) {
    // Per-line sums fit in 32 bits for lines of up to 16384 samples; longer
    // lines are summed in pieces.
    for (int i0 = 0; i0 < w; i0 += 16384) {
      const int i1 = w - i0 > 16384 ? i0 + 16384 : w;
      __m128i a1 = z, a2 = z, ae = z;
      int i = i0;
      for (; i + 16 <= i1; i += 16) {
        __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i *>(org + i));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rec + i));
        a1 = _mm_add_epi32(a1, _mm_sad_epu8(o, z));
        __m128i ol = _mm_unpacklo_epi8(o, z), oh = _mm_unpackhi_epi8(o, z);
        a2 = _mm_add_epi32(a2, _mm_add_epi32(_mm_madd_epi16(ol, ol), _mm_madd_epi16(oh, oh)));
        __m128i dl = _mm_sub_epi16(ol, _mm_unpacklo_epi8(r, z));
        __m128i dh = _mm_sub_epi16(oh, _mm_unpackhi_epi8(r, z));
        ae = _mm_add_epi32(ae, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
      }
      s1 += hsum32(a1);
      s2 += hsum32(a2);
      e2 += hsum32(ae);
      for (; i < i1; i++) {
        const int v1 = org[i], d = org[i] - rec[i];
        s1 += v1;
        s2 += (unsigned)(v1 * v1);
        e2 += (unsigned)(d * d);
      }
    }
    org += lx;
    rec += lx;
  }
  double n = (double)w * (double)h;
  if (n <= 0.0) {
    *pv = 0.0;
    *pe = 0.00001;
    return;
  }
  double m1 = (double)s1 / n, m2 = (double)s2 / n, me = (double)e2 / n;
  if (me == 0.0) me = 0.00001;
  *pv = m2 - m1 * m1;
  *pe = me;
}

}  // namespace

calcsnr1_fn calcSNR1_fast_version() { return calcSNR1_sse2; }

}  // namespace enc

#else

namespace enc {
calcsnr1_fn calcSNR1_fast_version() { return nullptr; }
}  // namespace enc

#endif
