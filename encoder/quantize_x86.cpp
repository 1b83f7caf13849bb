// SSE2 and AVX2 versions of the quantisers and of the MPEG-2 dequantisers
// (see quantize.h); each gives exactly the result of its portable version.
//
// Quantisation divides non-negative integers below 2^21 by divisors below
// 2^16.  Such a quotient is computed exactly as trunc(a * (1/d) + 2^-20):
// the product is within 2^-32 of a / d, and a / d is either an integer or
// at least 1/d (> 2^-16) away from one, so the small bias lifts exact
// quotients above the integer without pushing any other one past it.  The
// non-intra quantiser's two divisions fold into one, since
// floor(floor(a / w) / m) = floor(a / (w * m)) for positive integers.
#include "encoder/quantize.h"

#include <cstring>

#include "encoder/types.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

namespace enc {

namespace {

constexpr double kBias = 1.0 / (1 << 20);

inline __m128i loadu(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

// ---- quant_non_intra ---------------------------------------------------------

__attribute__((target("avx2"))) int quant_non_intra_avx2(quant_state &qs, short *src, short *dst,
                                                          const unsigned char *quant_mat,
                                                          int mquant) {
  quant_recips &r = qs.non_intra;
  r.update(quant_mat, mquant);
  // a = 32 |x| + w / 2 for all 64 coefficients; a block with every a below
  // its divisor quantises to zero.
  __m256i a[8];
  __m256i any = _mm256_setzero_si256();
  for (int k = 0; k < 8; k++) {
    __m256i x = _mm256_cvtepi16_epi32(loadu(src + 8 * k));
    a[k] = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(x), 5),
                            _mm256_load_si256(reinterpret_cast<const __m256i *>(r.w2 + 8 * k)));
    any = _mm256_or_si256(
        any, _mm256_cmpgt_epi32(a[k], _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(r.dni + 8 * k)),
                                                        _mm256_set1_epi32(1))));
  }
  if (_mm256_testz_si256(any, any)) {
    std::memset(dst, 0, 64 * sizeof(short));
    return 0;
  }
  const __m256i limit = _mm256_set1_epi32(qs.mpeg1 ? 255 : 2047);
  const __m256d bias = _mm256_set1_pd(kBias);
  __m256i nz = _mm256_setzero_si256();
  for (int k = 0; k < 8; k++) {
    __m256i x = _mm256_cvtepi16_epi32(loadu(src + 8 * k));
    __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(a[k]));
    __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(a[k], 1));
    lo = _mm256_add_pd(_mm256_mul_pd(lo, _mm256_load_pd(r.rni + 8 * k)), bias);
    hi = _mm256_add_pd(_mm256_mul_pd(hi, _mm256_load_pd(r.rni + 8 * k + 4)), bias);
    __m256i y = _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    y = _mm256_min_epi32(y, limit);
    nz = _mm256_or_si256(nz, y);
    y = _mm256_sign_epi32(y, _mm256_or_si256(x, _mm256_set1_epi32(1)));  // x >= 0: +y
    __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), packed);
  }
  return _mm256_testz_si256(nz, nz) ? 0 : 1;
}

// ---- quant_intra -------------------------------------------------------------

__attribute__((target("avx2"))) int quant_intra_avx2(quant_state &qs, short *src, short *dst, int dc_prec,
                                                      const unsigned char *quant_mat, int mquant) {
  quant_recips &r = qs.intra;
  r.update(quant_mat, mquant);
  const int d = 8 >> dc_prec;
  const int x0 = src[0];
  const short dc = (short)(x0 >= 0 ? (x0 + (d >> 1)) / d : -(((d >> 1) - x0) / d));

  const __m256i limit = _mm256_set1_epi32(qs.mpeg1 ? 255 : 2047);
  const __m256i offset = _mm256_set1_epi32((3 * mquant + 2) >> 2);
  const __m256d bias = _mm256_set1_pd(kBias);
  const __m256d rm = _mm256_set1_pd(1.0 / (2 * mquant));
  for (int k = 0; k < 8; k++) {
    __m256i x = _mm256_cvtepi16_epi32(loadu(src + 8 * k));
    __m256i a = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(x), 5),
                                 _mm256_load_si256(reinterpret_cast<const __m256i *>(r.w2 + 8 * k)));
    __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(a));
    __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(a, 1));
    lo = _mm256_add_pd(_mm256_mul_pd(lo, _mm256_load_pd(r.rw + 8 * k)), bias);
    hi = _mm256_add_pd(_mm256_mul_pd(hi, _mm256_load_pd(r.rw + 8 * k + 4)), bias);
    __m256i y = _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    y = _mm256_add_epi32(y, offset);
    lo = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(y)), rm), bias);
    hi = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(y, 1)), rm), bias);
    y = _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    y = _mm256_min_epi32(y, limit);
    y = _mm256_sign_epi32(y, _mm256_or_si256(x, _mm256_set1_epi32(1)));
    __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), packed);
  }
  dst[0] = dc;
  return 1;
}

// ---- MPEG-2 dequantisers (SSE2) ---------------------------------------------

// |x| * wm as two vectors of four 32-bit products (|x| <= 32768 and
// wm <= 65535 as unsigned 16-bit values).
inline void mul_u16(__m128i ax, __m128i wm, __m128i *lo, __m128i *hi) {
  __m128i pl = _mm_mullo_epi16(ax, wm), ph = _mm_mulhi_epu16(ax, wm);
  *lo = _mm_unpacklo_epi16(pl, ph);
  *hi = _mm_unpackhi_epi16(pl, ph);
}

inline __m128i abs16(__m128i x) {  // 16-bit |x|, -32768 giving 32768 (unsigned)
  __m128i s = _mm_srai_epi16(x, 15);
  return _mm_sub_epi16(_mm_xor_si128(x, s), s);
}

// Signed results of magnitudes m (32-bit) with the signs of x, saturated
// to -2048..2047.
inline __m128i signed_sat12(__m128i mlo, __m128i mhi, __m128i x) {
  const __m128i z = _mm_setzero_si128();
  __m128i neg = _mm_cmplt_epi16(x, z);
  __m128i nlo = _mm_unpacklo_epi16(neg, neg), nhi = _mm_unpackhi_epi16(neg, neg);
  mlo = _mm_sub_epi32(_mm_xor_si128(mlo, nlo), nlo);
  mhi = _mm_sub_epi32(_mm_xor_si128(mhi, nhi), nhi);
  __m128i v = _mm_packs_epi32(mlo, mhi);
  return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-2048)), _mm_set1_epi16(2047));
}

inline __m128i weights(const unsigned char *m, int mquant) {
  __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(m)),
                                _mm_setzero_si128());
  return _mm_mullo_epi16(w, _mm_set1_epi16((short)mquant));  // <= 255 * 255
}

inline int sum16(__m128i acc) {
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
  return _mm_cvtsi128_si32(acc);
}

void iquant_non_intra_sse2(quant_state &qs, short *src, short *dst, const unsigned char *quant_mat, int mquant) {
  if (qs.mpeg1) {
    iquant1_non_intra(src, dst, quant_mat, mquant);
    return;
  }
  const __m128i z = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i any = z;
  for (int k = 0; k < 8; k++) any = _mm_or_si128(any, loadu(src + 8 * k));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, z)) == 0xffff) {
    std::memset(dst, 0, 64 * sizeof(short));
    dst[63] = 1;  // mismatch control of the even sum 0
    return;
  }
  __m128i acc = z;
  for (int k = 0; k < 8; k++) {
    __m128i x = loadu(src + 8 * k);
    __m128i wm = weights(quant_mat + 8 * k, mquant);
    __m128i lo, hi;
    mul_u16(abs16(x), wm, &lo, &hi);
    // ((2 |x| + 1) * wm) / 32 = (2 |x| wm + wm) >> 5; 0 where x = 0
    __m128i wlo = _mm_unpacklo_epi16(wm, z), whi = _mm_unpackhi_epi16(wm, z);
    lo = _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(lo, 1), wlo), 5);
    hi = _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(hi, 1), whi), 5);
    __m128i v = signed_sat12(lo, hi, x);
    v = _mm_andnot_si128(_mm_cmpeq_epi16(x, z), v);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(v, ones));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), v);
  }
  if ((sum16(acc) & 1) == 0) dst[63] ^= 1;
}

void iquant_intra_sse2(quant_state &qs, short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                       int mquant) {
  if (qs.mpeg1) {
    iquant1_intra(src, dst, dc_prec, quant_mat, mquant);
    return;
  }
  const short dc = (short)(src[0] * (1 << (3 - dc_prec)));
  const __m128i z = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i acc = z;
  for (int k = 0; k < 8; k++) {
    __m128i x = loadu(src + 8 * k);
    __m128i lo, hi;
    mul_u16(abs16(x), weights(quant_mat + 8 * k, mquant), &lo, &hi);
    __m128i v = signed_sat12(_mm_srli_epi32(lo, 4), _mm_srli_epi32(hi, 4), x);
    if (k == 0) v = _mm_insert_epi16(v, dc, 0);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(v, ones));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), v);
  }
  if ((sum16(acc) & 1) == 0) dst[63] ^= 1;
}

}  // namespace

void quant_kernels_fast(quant_kernels &k) {
  k.iquant_intra = iquant_intra_sse2;
  k.iquant_non_intra = iquant_non_intra_sse2;
  if (__builtin_cpu_supports("avx2")) {
    k.quant_intra = quant_intra_avx2;
    k.quant_non_intra = quant_non_intra_avx2;
  }
}

}  // namespace enc

#else

namespace enc {
void quant_kernels_fast(quant_kernels &) {}
}  // namespace enc

#endif
