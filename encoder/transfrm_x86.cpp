// SSE2 and AVX2 versions of the forward DCT and of the prediction
// subtraction and addition around it (see fdctref.h, transfrm.h).
//
// The DCT keeps the double-precision arithmetic of the portable version:
// every output is the same sum of the same products, formed from 0.0 in the
// same order (products rounded, then added one by one, no fused operations);
// the vector lanes only compute several outputs at once.
#include "encoder/fdctref.h"
#include "encoder/transfrm.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

namespace enc {

namespace {

// Low 16 bits of four 32-bit values, as the conversion to short does.
inline __m128i low16x4(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

// floor of two doubles (within the int range) as two 32-bit integers in the
// low half.
inline __m128i floor_pd_sse2(__m128d x) {
  __m128i t = _mm_cvttpd_epi32(x);
  __m128d back = _mm_cvtepi32_pd(t);
  __m128i below = _mm_castpd_si128(_mm_cmpgt_pd(back, x));  // truncated up: negative fractions
  below = _mm_shuffle_epi32(below, _MM_SHUFFLE(3, 3, 2, 0));
  return _mm_add_epi32(t, _mm_and_si128(below, _mm_set_epi32(0, 0, -1, -1)));
}

void fdct_sse2(short *block) {
  const fdct_table &ct = fdct_basis_transposed(), &cb = fdct_basis();
  alignas(16) double tmp[64];
  for (int r = 0; r < 8; r++) {
    __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (int x = 0; x < 8; x++) {
      const __m128d b = _mm_set1_pd((double)block[8 * r + x]);
      s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_load_pd(&ct[x][0]), b));
      s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_load_pd(&ct[x][2]), b));
      s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_load_pd(&ct[x][4]), b));
      s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_load_pd(&ct[x][6]), b));
    }
    _mm_store_pd(tmp + 8 * r, s0);
    _mm_store_pd(tmp + 8 * r + 2, s1);
    _mm_store_pd(tmp + 8 * r + 4, s2);
    _mm_store_pd(tmp + 8 * r + 6, s3);
  }
  const __m128d half = _mm_set1_pd(0.499999);
  for (int u = 0; u < 8; u++) {
    __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (int y = 0; y < 8; y++) {
      const __m128d c = _mm_set1_pd(cb[u][y]);
      s0 = _mm_add_pd(s0, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y)));
      s1 = _mm_add_pd(s1, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y + 2)));
      s2 = _mm_add_pd(s2, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y + 4)));
      s3 = _mm_add_pd(s3, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y + 6)));
    }
    __m128i v01 = _mm_unpacklo_epi64(floor_pd_sse2(_mm_add_pd(s0, half)),
                                     floor_pd_sse2(_mm_add_pd(s1, half)));
    __m128i v23 = _mm_unpacklo_epi64(floor_pd_sse2(_mm_add_pd(s2, half)),
                                     floor_pd_sse2(_mm_add_pd(s3, half)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * u),
                     _mm_packs_epi32(low16x4(v01), low16x4(v23)));
  }
}

// The transform of the eight rows of 16-bit values in rows[] into block.
__attribute__((target("avx2"), always_inline)) inline void fdct_rows_avx2(const __m128i rows[8],
                                                                         short *block) {
  const fdct_table &ct = fdct_basis_transposed(), &cb = fdct_basis();
  alignas(32) double tmp[64];
  for (int r = 0; r < 8; r++) {
    alignas(32) int v[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(v), _mm256_cvtepi16_epi32(rows[r]));
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    for (int x = 0; x < 8; x++) {
      const __m256d b = _mm256_set1_pd((double)v[x]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_load_pd(&ct[x][0]), b));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_load_pd(&ct[x][4]), b));
    }
    _mm256_store_pd(tmp + 8 * r, s0);
    _mm256_store_pd(tmp + 8 * r + 4, s1);
  }
  const __m256d half = _mm256_set1_pd(0.499999);
  for (int u = 0; u < 8; u++) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    for (int y = 0; y < 8; y++) {
      const __m256d c = _mm256_set1_pd(cb[u][y]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(c, _mm256_load_pd(tmp + 8 * y)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(c, _mm256_load_pd(tmp + 8 * y + 4)));
    }
    __m128i v0 = _mm256_cvttpd_epi32(_mm256_floor_pd(_mm256_add_pd(s0, half)));
    __m128i v1 = _mm256_cvttpd_epi32(_mm256_floor_pd(_mm256_add_pd(s1, half)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * u),
                     _mm_packs_epi32(low16x4(v0), low16x4(v1)));
  }
}

__attribute__((target("avx2"))) void fdct_avx2(short *block) {
  __m128i rows[8];
  for (int r = 0; r < 8; r++)
    rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * r));
  fdct_rows_avx2(rows, block);
}

// sub_pred and fdct in one: the residual rows go to the transform in
// registers.
__attribute__((target("avx2"))) void sub_fdct_avx2(unsigned char *pred, unsigned char *cur, int lx,
                                                   short *blk) {
  const __m128i z = _mm_setzero_si128();
  __m128i rows[8];
  for (int r = 0; r < 8; r++) {
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(cur + r * lx));
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred + r * lx));
    rows[r] = _mm_sub_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(p, z));
  }
  fdct_rows_avx2(rows, blk);
}

inline __m128i load8(const unsigned char *p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

void sub_pred_sse2(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
  const __m128i z = _mm_setzero_si128();
  for (int j = 0; j < 8; j++) {
    __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(load8(cur), z), _mm_unpacklo_epi8(load8(pred), z));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(blk), d);
    blk += 8;
    cur += lx;
    pred += lx;
  }
}

// clp[blk + pred]: the sum clamped to 0..255 (clp covers -384..639 and the
// sum of a residual of -256..255 and a sample stays inside that range; any
// 16-bit sum is clamped the same way).
void add_pred_sse2(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
  const __m128i z = _mm_setzero_si128();
  for (int j = 0; j < 8; j++) {
    __m128i s = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blk)),
                               _mm_unpacklo_epi8(load8(pred), z));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(cur), _mm_packus_epi16(s, s));
    blk += 8;
    cur += lx;
    pred += lx;
  }
}

void sub_fdct_sse2(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
  sub_pred_sse2(pred, cur, lx, blk);
  fdct_sse2(blk);
}

}  // namespace

fdct_fn fdct_fast_version() {
  return __builtin_cpu_supports("avx2") ? fdct_avx2 : fdct_sse2;
}

int fdct_fast_versions(fdct_fn out[2]) {
  int n = 0;
  out[n++] = fdct_sse2;
  if (__builtin_cpu_supports("avx2")) out[n++] = fdct_avx2;
  return n;
}

void transfrm_kernels_fast(transfrm_kernels &k) {
  k.sub_pred = sub_pred_sse2;
  k.add_pred = add_pred_sse2;
  k.sub_fdct = __builtin_cpu_supports("avx2") ? sub_fdct_avx2 : sub_fdct_sse2;
}

}  // namespace enc

#else

namespace enc {
fdct_fn fdct_fast_version() { return nullptr; }
int fdct_fast_versions(fdct_fn[2]) { return 0; }
void transfrm_kernels_fast(transfrm_kernels &) {}
}  // namespace enc

#endif
