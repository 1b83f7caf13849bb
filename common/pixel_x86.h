// Small SSE2 helpers shared by the encoder's and the decoder's pixel
// kernels: loads and stores of 16- or 8-sample rows, the exactly rounded
// four-sample mean, the half-sample prediction of a row and the
// saturation of a coefficient block.  x86-64 only; include inside the SIMD sources.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

namespace qv_x86 {

template <int W>
inline __m128i load_row(const unsigned char *p) {
  if constexpr (W == 16)
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  else
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

template <int W>
inline void store_row(unsigned char *p, __m128i v) {
  if constexpr (W == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// (a + b + c + d + 2) >> 2 on bytes, exactly: with t1 = avg(a, b) and
// t2 = avg(c, d) (each rounded up), avg(t1, t2) is one too high exactly when
// a rounding happened in t1 or t2 and t1 + t2 is odd.
inline __m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i t1 = _mm_avg_epu8(a, b), t2 = _mm_avg_epu8(c, d);
  __m128i e = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  e = _mm_and_si128(_mm_and_si128(e, _mm_xor_si128(t1, t2)), _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(t1, t2), e);
}

// avg4 from its halves: t1 and t2 the rounded-up means of two sample pairs
// (a, b) and (c, d), x1 and x2 the parities of their sums, 0 or 1 in each
// byte ((a ^ b) & 1, (c ^ d) & 1).  Kernels that combine each pair with two
// others (the rows above and below it) compute these once per pair.
inline __m128i avg4_rows(__m128i t1, __m128i x1, __m128i t2, __m128i x2) {
  const __m128i e = _mm_and_si128(_mm_or_si128(x1, x2), _mm_xor_si128(t1, t2));
  return _mm_sub_epi8(_mm_avg_epu8(t1, t2), e);
}

// One row of W samples predicted from s with the half-sample flags XH, YH
// (horizontal and vertical averaging, rounded up); lx is the distance of the
// lines combined vertically.
template <int W, int XH, int YH>
inline __m128i predict_row(const unsigned char *s, int lx) {
  if constexpr (XH == 0 && YH == 0)
    return load_row<W>(s);
  else if constexpr (XH == 0)
    return _mm_avg_epu8(load_row<W>(s), load_row<W>(s + lx));
  else if constexpr (YH == 0)
    return _mm_avg_epu8(load_row<W>(s), load_row<W>(s + 1));
  else
    return avg4(load_row<W>(s), load_row<W>(s + 1), load_row<W>(s + lx), load_row<W>(s + lx + 1));
}

// The saturation of MPEG-2 coefficients to -2048..2047 with the mismatch
// control, on the eight rows of a block: an even sum of the saturated
// coefficients toggles the lowest bit of the last one.
inline void saturate_rows(__m128i v[8]) {
  const __m128i lo = _mm_set1_epi16(-2048), hi = _mm_set1_epi16(2047), ones = _mm_set1_epi16(1);
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) {
    v[i] = _mm_min_epi16(_mm_max_epi16(v[i], lo), hi);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(v[i], ones));
  }
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
  if ((_mm_cvtsi128_si32(acc) & 1) == 0)
    v[7] = _mm_xor_si128(v[7], _mm_set_epi16(1, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace qv_x86

#endif
