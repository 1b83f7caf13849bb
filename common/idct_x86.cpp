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
// term give the same values as the full computation, so the shortcuts here
// are of other kinds: flat blocks (one value everywhere) and, in the AVX2
// reconstruction of the decoder, blocks holding only a first row or only a
// top-left 4 x 4 corner (with or without the mismatch bit), which run the
// same arithmetic on the terms that can be nonzero.
#include "common/idct.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <cstring>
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
// interleaved for pmaddwd: p17 = (b1, b7), p53 = (b5, b3), p26 = (b2, b6),
// p04 = (b0, b4).  COL selects the column pass (shift 8 / rounding 4 and
// 8192 / final 14).
template <bool COL>
inline void pass4(__m128i p17, __m128i p53, __m128i p26, __m128i p04, __m128i out[8]) {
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
  // (b0 + b4) and (b0 - b4) times 2048 + 128 (rows) or 256 + 8192
  // (columns): the sum and difference of the second stage.
  constexpr short S = COL ? 256 : 2048;
  const __m128i bias = _mm_set1_epi32(COL ? 8192 : 128);
  __m128i x8 = _mm_add_epi32(_mm_madd_epi16(p04, pair(S, S)), bias);
  __m128i x0 = _mm_add_epi32(_mm_madd_epi16(p04, pair(S, -S)), bias);
  __m128i x1 = _mm_add_epi32(x4, x6);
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
  __m128i lo[8], hi[8];
  pass4<COL>(_mm_unpacklo_epi16(v[1], v[7]), _mm_unpacklo_epi16(v[5], v[3]),
             _mm_unpacklo_epi16(v[2], v[6]), _mm_unpacklo_epi16(v[0], v[4]), lo);
  pass4<COL>(_mm_unpackhi_epi16(v[1], v[7]), _mm_unpackhi_epi16(v[5], v[3]),
             _mm_unpackhi_epi16(v[2], v[6]), _mm_unpackhi_epi16(v[0], v[4]), hi);
  for (int k = 0; k < 8; k++) v[k] = COL ? clip16(lo[k], hi[k]) : low16(lo[k], hi[k]);
}

// The transform of the rows v[r], in place.
inline void transform_sse2(__m128i v[8]) {
  short dc;
  if (flat(v, &dc)) {
    fill_rows(v, dc);
  } else {
    transpose(v);  // v[k]: element k of every row
    pass8<false>(v);
    transpose(v);  // v[r]: row r, one lane per column
    pass8<true>(v);
  }
}

void idct_sse2(short *blk) {
  __m128i v[8];
  load_rows(blk, v);
  transform_sse2(v);
  store_rows(v, blk);
}

// The one-kernel reconstruction (see idct_store_avx2 below) for machines
// without AVX2: the same steps on the rows in registers.
template <bool SAT, bool ADD>
void idct_store_sse2(short *blk, unsigned char *dst, int stride) {
  __m128i v[8];
  load_rows(blk, v);
  if (SAT) qv_x86::saturate_rows(v);
  transform_sse2(v);
  const __m128i z = _mm_setzero_si128(), mid = _mm_set1_epi16(128);
  for (int i = 0; i < 8; i++) {
    __m128i *d = reinterpret_cast<__m128i *>(dst + i * stride);
    const __m128i s = _mm_adds_epi16(v[i], ADD ? _mm_unpacklo_epi8(_mm_loadl_epi64(d), z) : mid);
    _mm_storel_epi64(d, _mm_packus_epi16(s, s));
  }
}

// ---- AVX2: all eight lanes of a pass in one register --------------------

#define QV_AVX2 __attribute__((target("avx2")))

// Eight bytes to any address.
inline void store8(unsigned char *p, long long v) { std::memcpy(p, &v, 8); }

// A constant of eight 32-bit elements in memory.
struct alignas(32) Vec8 {
  int v[8];
};
QV_AVX2 inline __m256i ld(const Vec8 &c) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(c.v));
}
constexpr Vec8 splat(int x) { return Vec8{{x, x, x, x, x, x, x, x}}; }
// Eight 32-bit elements from the 16-bit pairs (a[i], b[i]).
constexpr Vec8 pairs(const short (&a)[8], const short (&b)[8]) {
  Vec8 r{};
  for (int i = 0; i < 8; i++) r.v[i] = (int)(((unsigned)(unsigned short)b[i] << 16) | (unsigned short)a[i]);
  return r;
}
// The low 32 bits of the product: the same wrapped value as the portable
// version's unsigned arithmetic.
QV_AVX2 inline __m256i mul181_8(__m256i x) {
  static constexpr Vec8 k181 = splat(181);
  return _mm256_mullo_epi32(x, ld(k181));
}

QV_AVX2 inline __m256i pair8(short a, short b) {
  return _mm256_set1_epi32((int)(((unsigned)(unsigned short)b << 16) | (unsigned short)a));
}

// Four byte indices for pshufb, the same in every 32-bit element.
constexpr Vec8 bytes4(int b0, int b1, int b2, int b3) {
  const int v = b0 | b1 << 8 | b2 << 16 | b3 << 24;
  return Vec8{{v, v, v, v, v, v, v, v}};
}

// The stages after the first of one pass (rows or columns, COL): from the
// first stage's x4..x7 and x2, x3 (columns: already rounded and shifted),
// and the second stage's sum x8 and difference x0 of the scaled b0 and b4
// (the bias included), the eight results, before their final shift
// (8, or 14 for the columns) unless SHIFT.
template <bool COL, bool SHIFT>
QV_AVX2 inline void butterflies(__m256i x8, __m256i x0, __m256i x2, __m256i x3, __m256i x4,
                                __m256i x5, __m256i x6, __m256i x7, __m256i out[8]) {
  static constexpr Vec8 k128 = splat(128);
  __m256i x1 = _mm256_add_epi32(x4, x6);
  x4 = _mm256_sub_epi32(x4, x6);
  x6 = _mm256_add_epi32(x5, x7);
  x5 = _mm256_sub_epi32(x5, x7);

  x7 = _mm256_add_epi32(x8, x3);
  x8 = _mm256_sub_epi32(x8, x3);
  x3 = _mm256_add_epi32(x0, x2);
  x0 = _mm256_sub_epi32(x0, x2);
  const __m256i r128 = ld(k128);
  x2 = _mm256_srai_epi32(_mm256_add_epi32(mul181_8(_mm256_add_epi32(x4, x5)), r128), 8);
  x4 = _mm256_srai_epi32(_mm256_add_epi32(mul181_8(_mm256_sub_epi32(x4, x5)), r128), 8);

  out[0] = _mm256_add_epi32(x7, x1);
  out[1] = _mm256_add_epi32(x3, x2);
  out[2] = _mm256_add_epi32(x0, x4);
  out[3] = _mm256_add_epi32(x8, x6);
  out[4] = _mm256_sub_epi32(x8, x6);
  out[5] = _mm256_sub_epi32(x0, x4);
  out[6] = _mm256_sub_epi32(x3, x2);
  out[7] = _mm256_sub_epi32(x7, x1);
  if (SHIFT)
    for (int k = 0; k < 8; k++) out[k] = _mm256_srai_epi32(out[k], COL ? 14 : 8);
}

// One pass over eight lanes (rows, then columns).  The inputs come as
// 16-bit pairs in each 32-bit lane, ready for pmaddwd: p17 = (b1, b7),
// p53 = (b5, b3), p26 = (b2, b6), p04 = (b0, b4) (whose products are
// multiples of 256, exact for 16-bit inputs).  COL selects the column
// pass (rounding 4, shifts 3 and 14); BIAS is the constant added to the
// scaled b0 (128 for rows, 8192 and any offset of the results, scaled by
// 2^14, for columns).  out[k]: output k of every lane as 32-bit values
// (SHIFT), or the same before the final shift.
template <bool COL, int BIAS, bool SHIFT = true>
QV_AVX2 inline void pass_avx2(__m256i p17, __m256i p53, __m256i p26, __m256i p04, __m256i out[8]) {
  static constexpr Vec8 krnd = splat(COL ? 4 : 0), kbias = splat(BIAS);
  const __m256i rnd = ld(krnd);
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
  // (b0 + b4) and (b0 - b4) times 2048 (rows) or 256 (columns), plus the
  // bias: the sum and difference of the second stage.
  constexpr short S = COL ? 256 : 2048;
  const __m256i x8 = _mm256_add_epi32(_mm256_madd_epi16(p04, pair8(S, S)), ld(kbias));
  const __m256i x0 = _mm256_add_epi32(_mm256_madd_epi16(p04, pair8(S, -S)), ld(kbias));
  butterflies<COL, SHIFT>(x8, x0, x2, x3, x4, x5, x6, x7, out);
}

// From four registers S0..S3 whose 32-bit elements are, in each 128-bit
// half, the pairs (b1, b7), (b5, b3), (b2, b6), (b0, b4) of one lane: the
// pass inputs with one lane per 32-bit element (S_j giving lanes j and
// j + 4).
QV_AVX2 inline void gather_pairs(const __m256i S[4], __m256i &p17, __m256i &p53, __m256i &p26,
                                 __m256i &p04) {
  const __m256i t0 = _mm256_unpacklo_epi32(S[0], S[1]), t1 = _mm256_unpackhi_epi32(S[0], S[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(S[2], S[3]), t3 = _mm256_unpackhi_epi32(S[2], S[3]);
  p17 = _mm256_unpacklo_epi64(t0, t2);
  p53 = _mm256_unpackhi_epi64(t0, t2);
  p26 = _mm256_unpacklo_epi64(t1, t3);
  p04 = _mm256_unpackhi_epi64(t1, t3);
}

QV_AVX2 inline __m256i load2(const short *lo, const short *hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

// The whole transform of the block blk: out[k] is result row k, one
// column per 32-bit element in order, before the clipping to -256..255
// (every value well inside the 16-bit range), plus (BIAS - 8192) / 2^14.
//
// The rows run in the lanes in the order 1 7 5 3 | 2 6 0 4, so that the
// row results paired in the column pass, (1, 7) (5, 3) and (2, 6) (0, 4),
// are in one half: taking their low 16 bits by pshufb pairs them, and one
// exchange of halves and unpacks of 64-bit halves give the column inputs
// in column order.
template <int BIAS>
QV_AVX2 inline void transform_avx2(const short *blk, __m256i out[8]) {
  // Each row reordered to b1 b7 b5 b3 b2 b6 b0 b4.
  const __m256i order = _mm256_setr_epi8(2, 3, 14, 15, 10, 11, 6, 7, 4, 5, 12, 13, 0, 1, 8, 9,
                                         2, 3, 14, 15, 10, 11, 6, 7, 4, 5, 12, 13, 0, 1, 8, 9);
  __m256i S[4] = {load2(blk + 8, blk + 16), load2(blk + 56, blk + 48), load2(blk + 40, blk),
                  load2(blk + 24, blk + 32)};
  for (int j = 0; j < 4; j++) S[j] = _mm256_shuffle_epi8(S[j], order);
  __m256i p17, p53, p26, p04, rows[8];
  gather_pairs(S, p17, p53, p26, p04);
  pass_avx2<false, 128, false>(p17, p53, p26, p04, rows);

  // rows[c]: output c of every row before its shift by 8.  Q_m: the low 16
  // bits of the results of columns 2m and 2m + 1 (bytes 1 and 2 of those
  // sums) as pairs: in the lower half (1, 7) of both columns, then (5, 3);
  // in the upper half (2, 6), then (0, 4).
  static constexpr Vec8 first = {{0x06050201, -1, 0x0e0d0a09, -1, 0x06050201, -1, 0x0e0d0a09, -1}};
  static constexpr Vec8 second = {{-1, 0x06050201, -1, 0x0e0d0a09, -1, 0x06050201, -1, 0x0e0d0a09}};
  __m256i Q[4];
  for (int m = 0; m < 4; m++)
    Q[m] = _mm256_or_si256(_mm256_shuffle_epi8(rows[2 * m], ld(first)),
                           _mm256_shuffle_epi8(rows[2 * m + 1], ld(second)));
  const __m256i v0 = _mm256_permute2x128_si256(Q[0], Q[2], 0x20);  // columns 0 1 | 4 5, (1 7) (5 3)
  const __m256i v1 = _mm256_permute2x128_si256(Q[0], Q[2], 0x31);  // columns 0 1 | 4 5, (2 6) (0 4)
  const __m256i v2 = _mm256_permute2x128_si256(Q[1], Q[3], 0x20);  // columns 2 3 | 6 7
  const __m256i v3 = _mm256_permute2x128_si256(Q[1], Q[3], 0x31);
  pass_avx2<true, BIAS>(_mm256_unpacklo_epi64(v0, v2), _mm256_unpackhi_epi64(v0, v2),
                        _mm256_unpacklo_epi64(v1, v3), _mm256_unpackhi_epi64(v1, v3), out);
}

// Result rows r[0..7] (32 bits, columns in order, already offset) clipped to
// 0..255 and stored, with ADD the samples at dst added first.
template <bool ADD>
QV_AVX2 inline void store_rows_avx2(__m256i r[8], unsigned char *dst, int stride) {
  // Rows 4h .. 4h + 3 in bytes, their halves (columns 0..3, 4..7) in the
  // two halves of the register, then in order.  The samples added come in
  // the layout of the 16-bit rows packed in pairs: for rows k, k + 1,
  // columns 0..3 of both, then columns 4..7; the sums stay far inside the
  // 16-bit range.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto samples = [dst, stride](int k) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst + k * stride));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst + (k + 1) * stride));
    return _mm_unpacklo_epi32(a, b);
  };
  for (int h = 0; h < 2; h++) {
    __m256i a = _mm256_packs_epi32(r[4 * h], r[4 * h + 1]);
    __m256i b = _mm256_packs_epi32(r[4 * h + 2], r[4 * h + 3]);
    if (ADD) {
      a = _mm256_add_epi16(a, _mm256_cvtepu8_epi16(samples(4 * h)));
      b = _mm256_add_epi16(b, _mm256_cvtepu8_epi16(samples(4 * h + 2)));
    }
    const __m256i v = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    unsigned char *d = dst + 4 * h * stride;
    // The upper halves by pextrq: an unaligned store of a double through
    // _mm_storeh_pd would be undefined.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), lo);
    store8(d + stride, _mm_extract_epi64(lo, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 2 * stride), hi);
    store8(d + 3 * stride, _mm_extract_epi64(hi, 1));
  }
}

// ---- Blocks holding only a first row (and the mismatch bit) -------------
//
// Rows 1..7 all zero but for the last coefficient, which is 0, 1 or -1 (the
// mismatch control of MPEG-2 sets it in about half the blocks that hold
// only low frequencies): the row pass leaves rows 1..6 zero and row 7 a
// fixed vector (or zero), so that every column holds its first-row result
// R[c] and, in place 7, a known constant.  The column pass then adds to
// 256 * R[c] + 8192 terms that depend on the last coefficient alone: the
// tables below, computed here in the portable version's arithmetic.

// With a last row holding only 1 (s = 0) or -1 (s = 1): delta[s][k][c],
// what the column pass adds to 256 * R[c] + 8192 before the final shift
// of result row k, column c, when rows 1..6 are zero; x4[t], x5[t]: the
// terms of that row's results in the column pass's first stage (W7 and
// -W1 times them) with its rounding 4, for the last coefficient t - 1.
struct alignas(32) LastTables {
  int delta[2][8][8];
  int x4[3][8], x5[3][8];
};
constexpr LastTables last_tables() {
  LastTables t{};
  for (int si = 0; si < 2; si++) {
    const int s = si ? -1 : 1;
    // The row pass of (0, ..., 0, s): x4 = W7 * s, x5 = -W1 * s, x0 = 128
    // (the rounding), every other term zero.
    const int x4 = W7 * s, x5 = -W1 * s;
    const int a = (181 * (x4 + x5) + 128) >> 8, b = (181 * (x4 - x5) + 128) >> 8;
    const int row7[8] = {(128 + x4) >> 8, (128 + a) >> 8, (128 + b) >> 8, (128 + x5) >> 8,
                         (128 - x5) >> 8, (128 - b) >> 8, (128 - a) >> 8, (128 - x4) >> 8};
    for (int c = 0; c < 8; c++) {
      // The column pass with b0 (its part left out) and b7 = row7[c].
      const int b7 = row7[c];
      const int y4 = (W7 * b7 + 4) >> 3, y5 = (4 - W1 * b7) >> 3;
      const int ya = (181 * (y4 + y5) + 128) >> 8, yb = (181 * (y4 - y5) + 128) >> 8;
      const int d[8] = {y4, ya, yb, y5, -y5, -yb, -ya, -y4};
      for (int k = 0; k < 8; k++) t.delta[si][k][c] = d[k];
      t.x4[si ? 0 : 2][c] = W7 * b7 + 4;
      t.x5[si ? 0 : 2][c] = 4 - W1 * b7;
      t.x4[1][c] = t.x5[1][c] = 4;
    }
  }
  return t;
}
constexpr LastTables kLast = last_tables();

// The row pass of one row, all eight results in one register (columns in
// order): with the row in both halves, the lower half forms results 0..3
// and the upper half 7..4 from the same sums.  Result k is
// (even[k] +- odd[k]) >> 8, where the even parts come from b0 b4 b2 b6 and
// the odd parts from b1 b7 b5 b3, all linear (the exact values as pmaddwd
// forms them) but for the odd parts of results 1, 2, 5, 6, which are
// (181 * s + 128) >> 8 of linear sums s, wrapped to 32 bits.
QV_AVX2 inline __m256i row_results(const short *row) {
  static constexpr Vec8 m04 = bytes4(0, 1, 8, 9), m26 = bytes4(4, 5, 12, 13),
                        m17 = bytes4(2, 3, 14, 15), m53 = bytes4(10, 11, 6, 7);
  // even[k]: x0 + x1 + x3, x0 - x1 + x2, x0 - x1 - x2, x0 + x1 - x3 (and
  // back); odd[k]: x4 + x6, the sums whose product by 181 gives x2 and x4 of
  // the third stage, x5 + x7 (and back).
  constexpr short A = 2048;
  static constexpr Vec8 k04 = pairs({A, A, A, A, A, A, A, A}, {A, -A, -A, A, A, -A, -A, A});
  static constexpr Vec8 k26 =
      pairs({W2, W6, -W6, -W2, -W2, -W6, W6, W2}, {W6, -W2, W2, -W6, -W6, W2, -W2, W6});
  static constexpr Vec8 k17 = pairs({W1, W1 + W7, W1 - W7, W7, W7, W1 - W7, W1 + W7, W1},
                                    {W7, W7 - W1, W7 + W1, -W1, -W1, W7 + W1, W7 - W1, W7});
  static constexpr Vec8 k53 = pairs({W5, -W5 - W3, W3 - W5, W3, W3, W3 - W5, -W5 - W3, W5},
                                    {W3, W5 - W3, -W3 - W5, -W5, -W5, -W3 - W5, W5 - W3, W3});
  static constexpr Vec8 sign = {{1, 1, 1, 1, -1, -1, -1, -1}};
  const __m256i r = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
  const __m256i even = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(r, ld(m04)), ld(k04)),
                       _mm256_madd_epi16(_mm256_shuffle_epi8(r, ld(m26)), ld(k26))),
      _mm256_set1_epi32(128));
  __m256i odd = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(r, ld(m17)), ld(k17)),
                                 _mm256_madd_epi16(_mm256_shuffle_epi8(r, ld(m53)), ld(k53)));
  const __m256i t =
      _mm256_srai_epi32(_mm256_add_epi32(mul181_8(odd), _mm256_set1_epi32(128)), 8);
  odd = _mm256_blend_epi32(odd, t, 0x66);
  return _mm256_srai_epi32(_mm256_add_epi32(even, _mm256_sign_epi32(odd, ld(sign))), 8);
}

// The same result row in all eight rows of dst (16-bit, already offset for
// the intra placement, or added to the samples).
template <bool ADD>
QV_AVX2 inline void store_same_rows(__m128i row, unsigned char *dst, int stride) {
  if (!ADD) {
    const __m128i b = _mm_packus_epi16(row, row);
    for (int i = 0; i < 8; i++) _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i * stride), b);
    return;
  }
  const __m128i z = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) {
    __m128i *d = reinterpret_cast<__m128i *>(dst + i * stride);
    const __m128i s = _mm_adds_epi16(row, _mm_unpacklo_epi8(_mm_loadl_epi64(d), z));
    _mm_storel_epi64(d, _mm_packus_epi16(s, s));
  }
}

// The reconstruction of such a block (last: its last coefficient, 0, 1 or
// -1); bias as in transform_avx2.
template <bool ADD>
QV_AVX2 inline void first_row_store(const short *in, int last, int bias, unsigned char *dst,
                                    int stride) {
  static constexpr Vec8 ac = {{(int)0xffff0000u, -1, -1, -1, 0, 0, 0, 0}};
  const __m256i row0 = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
  // 256 * R[c] + bias, R[c] the low 16 bits of the row results: a DC term
  // alone gives 8 * DC everywhere.
  __m256i x;
  if (_mm256_testz_si256(row0, ld(ac)))
    x = _mm256_set1_epi32(256 * (short)(in[0] * 8) + bias);
  else
    x = _mm256_add_epi32(_mm256_srai_epi32(_mm256_slli_epi32(row_results(in), 16), 8),
                         _mm256_set1_epi32(bias));
  if (last == 0) {
    // Every column constant: one result row for all eight.
    const __m256i r = _mm256_srai_epi32(x, 14);
    store_same_rows<ADD>(
        _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)), dst, stride);
    return;
  }
  const int(*delta)[8] = kLast.delta[last < 0];
  __m256i r[8];
  for (int k = 0; k < 8; k++)
    r[k] = _mm256_srai_epi32(
        _mm256_add_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i *>(delta[k]))), 14);
  store_rows_avx2<ADD>(r, dst, stride);
}

// ---- Blocks holding only a top-left corner (and the mismatch bit) -------
//
// Rows 0..3 with b4..b7 zero, rows 4..6 zero and row 7 holding only the
// last coefficient, 0, 1 or -1: the row pass runs on four rows with half
// its inputs, one row per 32-bit lane, forming the sums of its third stage
// and its odd terms directly from the pairs (b0, b2) and (b1, b3); the
// column pass knows rows 4..6 zero and row 7 (kLast), and takes rows 0..3
// as the pairs (0, 1) and (2, 3).

QV_AVX2 inline __m128i pair4(short a, short b) {
  return _mm_set1_epi32((int)(((unsigned)(unsigned short)b << 16) | (unsigned short)a));
}

// v0..v3: rows 0..3.
template <int BIAS>
QV_AVX2 inline void corner_avx2(__m128i v0, __m128i v1, __m128i v2, __m128i v3, int last,
                                __m256i out[8]) {
  const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 0, 1, 4, 5, 2, 3, 6, 7);
  const __m128i x = _mm_unpacklo_epi32(_mm_shuffle_epi8(v0, order), _mm_shuffle_epi8(v1, order));
  const __m128i y = _mm_unpacklo_epi32(_mm_shuffle_epi8(v2, order), _mm_shuffle_epi8(v3, order));
  const __m128i p02 = _mm_unpacklo_epi64(x, y), p13 = _mm_unpackhi_epi64(x, y);
  const __m128i r128 = _mm_set1_epi32(128), k181 = _mm_set1_epi32(181);
  const __m128i e0 = _mm_add_epi32(_mm_madd_epi16(p02, pair4(2048, W2)), r128);
  const __m128i e1 = _mm_add_epi32(_mm_madd_epi16(p02, pair4(2048, W6)), r128);
  const __m128i e2 = _mm_add_epi32(_mm_madd_epi16(p02, pair4(2048, -W6)), r128);
  const __m128i e3 = _mm_add_epi32(_mm_madd_epi16(p02, pair4(2048, -W2)), r128);
  const __m128i u0 = _mm_madd_epi16(p13, pair4(W1, W3)), u1 = _mm_madd_epi16(p13, pair4(W7, -W5));
  const __m128i a = _mm_srai_epi32(
      _mm_add_epi32(_mm_mullo_epi32(_mm_madd_epi16(p13, pair4(W1 + W7, W5 - W3)), k181), r128), 8);
  const __m128i b = _mm_srai_epi32(
      _mm_add_epi32(_mm_mullo_epi32(_mm_madd_epi16(p13, pair4(W1 - W7, -W3 - W5)), k181), r128), 8);
  const __m128i sum[8] = {_mm_add_epi32(e0, u0), _mm_add_epi32(e1, a), _mm_add_epi32(e2, b),
                          _mm_add_epi32(e3, u1), _mm_sub_epi32(e3, u1), _mm_sub_epi32(e2, b),
                          _mm_sub_epi32(e1, a),  _mm_sub_epi32(e0, u0)};
  // The row results' low 16 bits (bytes 1 and 2 of the sums) as pairs:
  // q[m] holds rows (0, 1) of columns 2m and 2m + 1, then rows (2, 3).
  const __m128i first = _mm_setr_epi8(1, 2, 5, 6, -1, -1, -1, -1, 9, 10, 13, 14, -1, -1, -1, -1);
  const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, 1, 2, 5, 6, -1, -1, -1, -1, 9, 10, 13, 14);
  __m128i q[4];
  for (int m = 0; m < 4; m++)
    q[m] = _mm_or_si128(_mm_shuffle_epi8(sum[2 * m], first), _mm_shuffle_epi8(sum[2 * m + 1], second));
  const __m256i y0 = _mm256_set_m128i(q[2], q[0]), y1 = _mm256_set_m128i(q[3], q[1]);
  const __m256i p01 = _mm256_unpacklo_epi64(y0, y1), p23 = _mm256_unpackhi_epi64(y0, y1);

  static constexpr Vec8 krnd = splat(4), kbias = splat(BIAS);
  const __m256i rnd = ld(krnd);
  const __m256i x4 = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(p01, pair8(0, W1)),
                       _mm256_load_si256(reinterpret_cast<const __m256i *>(kLast.x4[last + 1]))), 3);
  const __m256i x5 = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(p01, pair8(0, W7)),
                       _mm256_load_si256(reinterpret_cast<const __m256i *>(kLast.x5[last + 1]))), 3);
  const __m256i x6 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(p23, pair8(0, W3)), rnd), 3);
  const __m256i x7 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(p23, pair8(0, -W5)), rnd), 3);
  const __m256i x2 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(p23, pair8(W6, 0)), rnd), 3);
  const __m256i x3 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(p23, pair8(W2, 0)), rnd), 3);
  const __m256i x8 = _mm256_add_epi32(_mm256_madd_epi16(p01, pair8(256, 0)), ld(kbias));
  butterflies<true, true>(x8, x8, x2, x3, x4, x5, x6, x7, out);
}

QV_AVX2 void idct_avx2(short *blk) {
  __m128i v[8];
  load_rows(blk, v);
  short dc;
  if (flat(v, &dc)) {
    fill_rows(v, dc);
    store_rows(v, blk);
    return;
  }
  __m256i r[8];
  transform_avx2<8192>(blk, r);
  const __m256i lo = _mm256_set1_epi16(-256), hi = _mm256_set1_epi16(255);
  for (int k = 0; k < 8; k += 2) {
    // Saturating to 16 bits first keeps the order against the bounds.
    __m256i x = _mm256_permute4x64_epi64(_mm256_packs_epi32(r[k], r[k + 1]), 0xd8);
    x = _mm256_min_epi16(_mm256_max_epi16(x, lo), hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(blk + 8 * k), x);
  }
}

// The decoder's reconstruction of one block in one pass over registers:
// with SAT, saturation to -2048..2047 and the mismatch control (an even
// coefficient sum toggles the lowest bit of the last coefficient), then the
// transform above, then the result added to the 8 x 8 samples at dst (ADD)
// or placed around mid-grey 128, with the sums clipped to 0..255.  The same
// as saturating the block, transforming it in place and storing it; the
// coefficient block is left as it was.
//
// Clipping the transform's results to -256..255 and then the sums to
// 0..255 is the same as clipping the sums alone, since every sample added
// is within 0..255: so the results go unclipped into the sums, and the 128
// of intra blocks into the transform's rounding constant.
template <bool SAT, bool ADD>
QV_AVX2 inline __attribute__((always_inline)) void idct_store_avx2(short *blk, unsigned char *dst,
                                                                   int stride) {
  alignas(16) short saturated[SAT ? 64 : 1];
  const short *in = blk;
  if constexpr (SAT) {
    __m128i v[8];
    load_rows(blk, v);
    qv_x86::saturate_rows(v);
    store_rows(v, saturated);
    in = saturated;
  }
  auto row = [in](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in) + i); };
  constexpr int bias = 8192 + (ADD ? 0 : 128 << 14);
  // The shortcuts, for a last coefficient 0, 1 or -1: rows 1..7 zero but
  // for it; rows 4..7 zero but for it and columns 4..7 of rows 0..3 zero.
  const int last = in[63];
  if ((unsigned)(last + 1) <= 2u) {
    const __m128i upper = _mm_or_si128(_mm_or_si128(row(1), row(2)), row(3));
    const __m128i lower = _mm_or_si128(
        _mm_or_si128(row(4), row(5)),
        _mm_or_si128(row(6), _mm_and_si128(row(7), _mm_set_epi16(0, -1, -1, -1, -1, -1, -1, -1))));
    if (_mm_testz_si128(_mm_or_si128(upper, lower), _mm_or_si128(upper, lower))) {
      first_row_store<ADD>(in, last, bias, dst, stride);
      return;
    }
    const __m128i right = _mm_and_si128(_mm_or_si128(upper, row(0)), _mm_set_epi16(-1, -1, -1, -1, 0, 0, 0, 0));
    if (_mm_testz_si128(_mm_or_si128(right, lower), _mm_or_si128(right, lower))) {
      __m256i r[8];
      corner_avx2<bias>(row(0), row(1), row(2), row(3), last, r);
      store_rows_avx2<ADD>(r, dst, stride);
      return;
    }
  }
  __m256i r[8];
  transform_avx2<bias>(in, r);
  store_rows_avx2<ADD>(r, dst, stride);
}

// The same reconstructions without saturation, leaving the coefficient
// block cleared (the decoder's next block starts from zeros).
template <bool ADD>
void idct_store_clear_sse2(short *blk, unsigned char *dst, int stride) {
  idct_store_sse2<false, ADD>(blk, dst, stride);
  const __m128i z = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) _mm_storeu_si128(reinterpret_cast<__m128i *>(blk) + i, z);
}

template <bool ADD>
QV_AVX2 void idct_store_clear_avx2(short *blk, unsigned char *dst, int stride) {
  idct_store_avx2<false, ADD>(blk, dst, stride);
  const __m256i z = _mm256_setzero_si256();
  for (int i = 0; i < 4; i++) _mm256_storeu_si256(reinterpret_cast<__m256i *>(blk) + i, z);
}

}  // namespace

int idct_store_clear_fast_versions(bool add, idct_store_fn out[2]) {
  int n = 0;
  out[n++] = add ? idct_store_clear_sse2<true> : idct_store_clear_sse2<false>;
  if (__builtin_cpu_supports("avx2"))
    out[n++] = add ? idct_store_clear_avx2<true> : idct_store_clear_avx2<false>;
  return n;
}

idct_store_fn idct_store_clear_fast_version(bool add) {
  idct_store_fn v[2];
  return v[idct_store_clear_fast_versions(add, v) - 1];
}

int idct_store_fast_versions(bool saturate, bool add, idct_store_fn out[2]) {
  int n = 0;
  if (saturate)
    out[n++] = add ? idct_store_sse2<true, true> : idct_store_sse2<true, false>;
  else
    out[n++] = add ? idct_store_sse2<false, true> : idct_store_sse2<false, false>;
  if (__builtin_cpu_supports("avx2")) {
    if (saturate)
      out[n++] = add ? idct_store_avx2<true, true> : idct_store_avx2<true, false>;
    else
      out[n++] = add ? idct_store_avx2<false, true> : idct_store_avx2<false, false>;
  }
  return n;
}

idct_store_fn idct_store_fast_version(bool saturate, bool add) {
  idct_store_fn v[2];
  return v[idct_store_fast_versions(saturate, add, v) - 1];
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
idct_store_fn idct_store_clear_fast_version(bool) { return nullptr; }
int idct_store_clear_fast_versions(bool, idct_store_fn[2]) { return 0; }
int idct_store_fast_versions(bool, bool, idct_store_fn[2]) { return 0; }

#endif
