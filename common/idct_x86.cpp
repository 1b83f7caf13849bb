// SSE2 and AVX2 versions of the fast integer inverse DCT (see idct.h).
//
// Both run the same 32-bit arithmetic as the portable version in idct.cpp,
// eight rows (then eight columns) side by side:
//  - the products of the first stages are formed as pairs with pmaddwd
//    (W1 * b1 + W7 * b7 and so on); these are the exact values, which never
//    leave the 32-bit range for 16-bit inputs;
//  - the products by 181, which can wrap for extreme inputs, keep their
//    low 32 bits (built from shifts and adds in SSE2, which has no 32-bit
//    multiply), so they wrap exactly like the portable version;
//  - the row results keep their low 16 bits, the column results are
//    clipped to -256..255.
// The portable version's shortcuts for rows and columns holding only a DC
// term give the same values as the full computation, so no shortcut is
// needed here except for blocks whose result is known to be flat.
#include "common/idct.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include "common/pixel_x86.h"

namespace {

constexpr short W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// Blocks whose result is one value everywhere:
//  - all coefficients but the DC zero: every sample is the clipped
//    (8 * DC (low 16 bits) + 32) >> 6;
//  - only the last coefficient set, to 1 or -1 (an uncoded block after the
//    mismatch control of its even sum 0): all samples 0.
inline bool flat(const __m128i v[8], short *value) {
  __m128i any = _mm_or_si128(_mm_and_si128(v[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0)),
                             _mm_and_si128(v[7], _mm_set_epi16(0, -1, -1, -1, -1, -1, -1, -1)));
  for (int i = 1; i < 7; i++) any = _mm_or_si128(any, v[i]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff) return false;
  const short b0 = (short)_mm_extract_epi16(v[0], 0), b63 = (short)_mm_extract_epi16(v[7], 7);
  if (b63 != 0) {
    if (b0 != 0 || (b63 != 1 && b63 != -1)) return false;
    *value = 0;
    return true;
  }
  int d = (short)(b0 * 8);
  d = (d + 32) >> 6;
  *value = (short)(d < -256 ? -256 : (d > 255 ? 255 : d));
  return true;
}

// The rows of a block, and the rows back.
inline void load_rows(const short *blk, __m128i v[8]) {
  for (int i = 0; i < 8; i++) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blk) + i);
}
inline void store_rows(const __m128i v[8], short *blk) {
  for (int i = 0; i < 8; i++) _mm_storeu_si128(reinterpret_cast<__m128i *>(blk) + i, v[i]);
}
inline void fill_rows(__m128i v[8], short value) {
  for (int i = 0; i < 8; i++) v[i] = _mm_set1_epi16(value);
}

// ---- SSE2: four lanes of 32 bits, so each pass runs as two halves --------

inline __m128i mul181(__m128i x) {  // 181 = 128 + 32 + 16 + 4 + 1, modulo 2^32
  __m128i s = _mm_add_epi32(_mm_slli_epi32(x, 7), _mm_slli_epi32(x, 5));
  s = _mm_add_epi32(s, _mm_slli_epi32(x, 4));
  s = _mm_add_epi32(s, _mm_slli_epi32(x, 2));
  return _mm_add_epi32(s, x);
}

inline void transpose(__m128i r[8]) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline __m128i pair(short a, short b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

// One pass over four lanes.  c[k] holds input k of each lane as pairs
// interleaved for pmaddwd: p17 = (b1, b7), p53 = (b5, b3), p26 = (b2, b6);
// e0, e4 are b0, b4 placed in the upper 16 bits of each 32-bit lane.
// COL selects the column pass (shift 8 / rounding 4 and 8192 / final 14).
template <bool COL>
inline void pass4(__m128i p17, __m128i p53, __m128i p26, __m128i e0, __m128i e4, __m128i out[8]) {
  const __m128i rnd = _mm_set1_epi32(COL ? 4 : 0);
  __m128i x4 = _mm_add_epi32(_mm_madd_epi16(p17, pair(W1, W7)), rnd);
  __m128i x5 = _mm_add_epi32(_mm_madd_epi16(p17, pair(W7, -W1)), rnd);
  __m128i x6 = _mm_add_epi32(_mm_madd_epi16(p53, pair(W5, W3)), rnd);
  __m128i x7 = _mm_add_epi32(_mm_madd_epi16(p53, pair(W3, -W5)), rnd);
  __m128i x2 = _mm_add_epi32(_mm_madd_epi16(p26, pair(W6, -W2)), rnd);
  __m128i x3 = _mm_add_epi32(_mm_madd_epi16(p26, pair(W2, W6)), rnd);
  if (COL) {
    x4 = _mm_srai_epi32(x4, 3);
    x5 = _mm_srai_epi32(x5, 3);
    x6 = _mm_srai_epi32(x6, 3);
    x7 = _mm_srai_epi32(x7, 3);
    x2 = _mm_srai_epi32(x2, 3);
    x3 = _mm_srai_epi32(x3, 3);
  }
  // b0 * 2048 + 128 (rows) or b0 * 256 + 8192 (columns); b4 likewise.
  __m128i x0 = _mm_add_epi32(_mm_srai_epi32(e0, COL ? 8 : 5), _mm_set1_epi32(COL ? 8192 : 128));
  __m128i x1 = _mm_srai_epi32(e4, COL ? 8 : 5);

  __m128i x8 = _mm_add_epi32(x0, x1);
  x0 = _mm_sub_epi32(x0, x1);
  x1 = _mm_add_epi32(x4, x6);
  x4 = _mm_sub_epi32(x4, x6);
  x6 = _mm_add_epi32(x5, x7);
  x5 = _mm_sub_epi32(x5, x7);

  x7 = _mm_add_epi32(x8, x3);
  x8 = _mm_sub_epi32(x8, x3);
  x3 = _mm_add_epi32(x0, x2);
  x0 = _mm_sub_epi32(x0, x2);
  const __m128i r128 = _mm_set1_epi32(128);
  x2 = _mm_srai_epi32(_mm_add_epi32(mul181(_mm_add_epi32(x4, x5)), r128), 8);
  x4 = _mm_srai_epi32(_mm_add_epi32(mul181(_mm_sub_epi32(x4, x5)), r128), 8);

  constexpr int s = COL ? 14 : 8;
  out[0] = _mm_srai_epi32(_mm_add_epi32(x7, x1), s);
  out[1] = _mm_srai_epi32(_mm_add_epi32(x3, x2), s);
  out[2] = _mm_srai_epi32(_mm_add_epi32(x0, x4), s);
  out[3] = _mm_srai_epi32(_mm_add_epi32(x8, x6), s);
  out[4] = _mm_srai_epi32(_mm_sub_epi32(x8, x6), s);
  out[5] = _mm_srai_epi32(_mm_sub_epi32(x0, x4), s);
  out[6] = _mm_srai_epi32(_mm_sub_epi32(x3, x2), s);
  out[7] = _mm_srai_epi32(_mm_sub_epi32(x7, x1), s);
}

// Low 16 bits of each 32-bit lane of lo and hi, as eight 16-bit values.
inline __m128i low16(__m128i lo, __m128i hi) {
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}
// The same clipped to -256..255 (saturating to 16 bits first keeps the
// order of every value against the bounds).
inline __m128i clip16(__m128i lo, __m128i hi) {
  __m128i v = _mm_packs_epi32(lo, hi);
  return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-256)), _mm_set1_epi16(255));
}

// One pass over the eight vectors v[k] (input k of all eight lanes); the
// results go back into v[k] (output k of all lanes).
template <bool COL>
inline void pass8(__m128i v[8]) {
  const __m128i z = _mm_setzero_si128();
  __m128i lo[8], hi[8];
  pass4<COL>(_mm_unpacklo_epi16(v[1], v[7]), _mm_unpacklo_epi16(v[5], v[3]),
             _mm_unpacklo_epi16(v[2], v[6]), _mm_unpacklo_epi16(z, v[0]),
             _mm_unpacklo_epi16(z, v[4]), lo);
  pass4<COL>(_mm_unpackhi_epi16(v[1], v[7]), _mm_unpackhi_epi16(v[5], v[3]),
             _mm_unpackhi_epi16(v[2], v[6]), _mm_unpackhi_epi16(z, v[0]),
             _mm_unpackhi_epi16(z, v[4]), hi);
  for (int k = 0; k < 8; k++) v[k] = COL ? clip16(lo[k], hi[k]) : low16(lo[k], hi[k]);
}

void idct_sse2(short *blk) {
  __m128i v[8];
  load_rows(blk, v);
  short dc;
  if (flat(v, &dc)) {
    fill_rows(v, dc);
  } else {
    transpose(v);  // v[k]: element k of every row
    pass8<false>(v);
    transpose(v);  // v[r]: row r, one lane per column
    pass8<true>(v);
  }
  store_rows(v, blk);
}

// ---- AVX2: all eight lanes of a pass in one register --------------------

#define QV_AVX2 __attribute__((target("avx2")))

// The low 32 bits of the product: the same wrapped value as the portable
// version's unsigned arithmetic.
QV_AVX2 inline __m256i mul181_8(__m256i x) {
  return _mm256_mullo_epi32(x, _mm256_set1_epi32(181));
}

QV_AVX2 inline __m256i pair8(short a, short b) {
  return _mm256_set1_epi32((int)(((unsigned)(unsigned short)b << 16) | (unsigned short)a));
}

// One pass over eight lanes (rows, then columns).  The inputs come as
// 16-bit pairs in each 32-bit lane, ready for pmaddwd: p17 = (b1, b7),
// p53 = (b5, b3), p26 = (b2, b6), p04 = (b0, b4).  COL selects the column
// pass (rounding 4 and 8192, shifts 3 and 14).  out[k]: output k of every
// lane as 32-bit values.
template <bool COL>
QV_AVX2 inline void pass_avx2(__m256i p17, __m256i p53, __m256i p26, __m256i p04,
                              __m256i out[8]) {
  const __m256i rnd = _mm256_set1_epi32(COL ? 4 : 0);
  __m256i x4 = _mm256_add_epi32(_mm256_madd_epi16(p17, pair8(W1, W7)), rnd);
  __m256i x5 = _mm256_add_epi32(_mm256_madd_epi16(p17, pair8(W7, -W1)), rnd);
  __m256i x6 = _mm256_add_epi32(_mm256_madd_epi16(p53, pair8(W5, W3)), rnd);
  __m256i x7 = _mm256_add_epi32(_mm256_madd_epi16(p53, pair8(W3, -W5)), rnd);
  __m256i x2 = _mm256_add_epi32(_mm256_madd_epi16(p26, pair8(W6, -W2)), rnd);
  __m256i x3 = _mm256_add_epi32(_mm256_madd_epi16(p26, pair8(W2, W6)), rnd);
  if (COL) {
    x4 = _mm256_srai_epi32(x4, 3);
    x5 = _mm256_srai_epi32(x5, 3);
    x6 = _mm256_srai_epi32(x6, 3);
    x7 = _mm256_srai_epi32(x7, 3);
    x2 = _mm256_srai_epi32(x2, 3);
    x3 = _mm256_srai_epi32(x3, 3);
  }
  // b0 * 2048 + 128 (rows) or b0 * 256 + 8192 (columns), b4 likewise: b0
  // and b4 moved to the upper 16 bits of the lane, then shifted down.
  const __m256i e0 = _mm256_slli_epi32(p04, 16);
  const __m256i e4 = _mm256_and_si256(p04, _mm256_set1_epi32((int)0xffff0000u));
  __m256i x0 = _mm256_add_epi32(_mm256_srai_epi32(e0, COL ? 8 : 5),
                                _mm256_set1_epi32(COL ? 8192 : 128));
  __m256i x1 = _mm256_srai_epi32(e4, COL ? 8 : 5);

  __m256i x8 = _mm256_add_epi32(x0, x1);
  x0 = _mm256_sub_epi32(x0, x1);
  x1 = _mm256_add_epi32(x4, x6);
  x4 = _mm256_sub_epi32(x4, x6);
  x6 = _mm256_add_epi32(x5, x7);
  x5 = _mm256_sub_epi32(x5, x7);

  x7 = _mm256_add_epi32(x8, x3);
  x8 = _mm256_sub_epi32(x8, x3);
  x3 = _mm256_add_epi32(x0, x2);
  x0 = _mm256_sub_epi32(x0, x2);
  const __m256i r128 = _mm256_set1_epi32(128);
  x2 = _mm256_srai_epi32(_mm256_add_epi32(mul181_8(_mm256_add_epi32(x4, x5)), r128), 8);
  x4 = _mm256_srai_epi32(_mm256_add_epi32(mul181_8(_mm256_sub_epi32(x4, x5)), r128), 8);

  constexpr int s = COL ? 14 : 8;
  out[0] = _mm256_srai_epi32(_mm256_add_epi32(x7, x1), s);
  out[1] = _mm256_srai_epi32(_mm256_add_epi32(x3, x2), s);
  out[2] = _mm256_srai_epi32(_mm256_add_epi32(x0, x4), s);
  out[3] = _mm256_srai_epi32(_mm256_add_epi32(x8, x6), s);
  out[4] = _mm256_srai_epi32(_mm256_sub_epi32(x8, x6), s);
  out[5] = _mm256_srai_epi32(_mm256_sub_epi32(x0, x4), s);
  out[6] = _mm256_srai_epi32(_mm256_sub_epi32(x3, x2), s);
  out[7] = _mm256_srai_epi32(_mm256_sub_epi32(x7, x1), s);
}

// From four registers S0..S3 whose 32-bit elements are, in each 128-bit
// half, the pairs (b1, b7), (b5, b3), (b2, b6), (b0, b4) of one lane (lanes
// r and r + 4 in the two halves of S_r): the pass inputs with one lane per
// 32-bit element, lanes 0 to 7 in order.
QV_AVX2 inline void gather_pairs(const __m256i S[4], __m256i &p17, __m256i &p53, __m256i &p26,
                                 __m256i &p04) {
  const __m256i t0 = _mm256_unpacklo_epi32(S[0], S[1]), t1 = _mm256_unpackhi_epi32(S[0], S[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(S[2], S[3]), t3 = _mm256_unpackhi_epi32(S[2], S[3]);
  p17 = _mm256_unpacklo_epi64(t0, t2);
  p53 = _mm256_unpackhi_epi64(t0, t2);
  p26 = _mm256_unpacklo_epi64(t1, t3);
  p04 = _mm256_unpackhi_epi64(t1, t3);
}

// The whole transform of the eight rows in[r]; out[r]: the results of row
// r, clipped to -256..255.
QV_AVX2 inline void transform_avx2(const __m128i in[8], __m128i out[8]) {
  // Rows r and r + 4 side by side, each reordered to b1 b7 b5 b3 b2 b6 b0 b4.
  const __m256i order = _mm256_setr_epi8(2, 3, 14, 15, 10, 11, 6, 7, 4, 5, 12, 13, 0, 1, 8, 9,
                                         2, 3, 14, 15, 10, 11, 6, 7, 4, 5, 12, 13, 0, 1, 8, 9);
  __m256i S[4];
  for (int r = 0; r < 4; r++) S[r] = _mm256_shuffle_epi8(_mm256_set_m128i(in[r + 4], in[r]), order);
  __m256i p17, p53, p26, p04, rows[8];
  gather_pairs(S, p17, p53, p26, p04);
  pass_avx2<false>(p17, p53, p26, p04, rows);

  // rows[c]: output c of every row, that is column c (one row per
  // element).  Columns c and c + 4 side by side, reordered like the rows
  // and cut to their low 16 bits.
  const __m256i ia = _mm256_setr_epi32(1, 7, 5, 3, 2, 6, 0, 4);
  const __m256i ib = _mm256_setr_epi32(2, 6, 0, 4, 1, 7, 5, 3);
  const __m256i low = _mm256_set1_epi32(0xffff);
  for (int c = 0; c < 4; c++) {
    const __m256i a = _mm256_permutevar8x32_epi32(rows[c], ia);
    const __m256i b = _mm256_permutevar8x32_epi32(rows[c + 4], ib);
    const __m256i x = _mm256_and_si256(_mm256_blend_epi32(a, b, 0xf0), low);
    const __m256i y = _mm256_and_si256(_mm256_permute2x128_si256(a, b, 0x21), low);
    S[c] = _mm256_packus_epi32(x, y);
  }
  __m256i cols[8];
  gather_pairs(S, p17, p53, p26, p04);
  pass_avx2<true>(p17, p53, p26, p04, cols);

  // cols[k]: result row k, one column per element; two rows at a time to
  // 16 bits (saturating first keeps the order against the bounds) and
  // clipped.
  const __m256i lo = _mm256_set1_epi16(-256), hi = _mm256_set1_epi16(255);
  for (int k = 0; k < 8; k += 2) {
    __m256i v = _mm256_permute4x64_epi64(_mm256_packs_epi32(cols[k], cols[k + 1]), 0xd8);
    v = _mm256_min_epi16(_mm256_max_epi16(v, lo), hi);
    out[k] = _mm256_castsi256_si128(v);
    out[k + 1] = _mm256_extracti128_si256(v, 1);
  }
}

QV_AVX2 void idct_avx2(short *blk) {
  __m128i v[8];
  load_rows(blk, v);
  short dc;
  if (flat(v, &dc))
    fill_rows(v, dc);
  else
    transform_avx2(v, v);
  store_rows(v, blk);
}

// The decoder's reconstruction of one block in one pass over registers:
// with SAT, saturation to -2048..2047 and the mismatch control (an even
// coefficient sum toggles the lowest bit of the last coefficient), then the
// transform above, then the result added to the 8 x 8 samples at dst (ADD)
// or placed around mid-grey 128, with the sums clipped to 0..255.  The same
// as saturating the block, transforming it in place and storing it; the
// coefficient block is left as it was.
template <bool SAT, bool ADD>
QV_AVX2 void idct_store_avx2(short *blk, unsigned char *dst, int stride) {
  __m128i v[8];
  load_rows(blk, v);
  if (SAT) qv_x86::saturate_rows(v);
  short value;
  if (flat(v, &value))
    fill_rows(v, value);
  else
    transform_avx2(v, v);

  const __m128i z = _mm_setzero_si128(), mid = _mm_set1_epi16(128);
  for (int i = 0; i < 8; i++) {
    __m128i s;
    if (ADD) {
      const __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst));
      s = _mm_adds_epi16(v[i], _mm_unpacklo_epi8(d, z));
    } else {
      s = _mm_adds_epi16(v[i], mid);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(s, s));
    dst += stride;
  }
}

}  // namespace

idct_store_fn idct_store_fast_version(bool saturate, bool add) {
  if (!__builtin_cpu_supports("avx2")) return nullptr;
  if (saturate) return add ? idct_store_avx2<true, true> : idct_store_avx2<true, false>;
  return add ? idct_store_avx2<false, true> : idct_store_avx2<false, false>;
}

int idct_store_fast_versions(bool saturate, bool add, idct_store_fn out[2]) {
  const idct_store_fn best = idct_store_fast_version(saturate, add);
  if (!best) return 0;
  out[0] = best;
  return 1;
}

idct_fn idct_fast_version() { return __builtin_cpu_supports("avx2") ? idct_avx2 : idct_sse2; }

int idct_fast_versions(idct_fn out[2]) {
  int n = 0;
  out[n++] = idct_sse2;
  if (__builtin_cpu_supports("avx2")) out[n++] = idct_avx2;
  return n;
}

#else

idct_fn idct_fast_version() { return nullptr; }
int idct_fast_versions(idct_fn[2]) { return 0; }
idct_store_fn idct_store_fast_version(bool, bool) { return nullptr; }
int idct_store_fast_versions(bool, bool, idct_store_fn[2]) { return 0; }

#endif
