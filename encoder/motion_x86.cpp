// SSE2 and AVX2 versions of the motion estimation kernels (see motion.h).
// Every function returns exactly what its portable version in motion.cpp
// returns; the full search finds the same position under the same tie
// rules.
#include "encoder/motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include "common/pixel_x86.h"

// The AVX2 helpers below are internal to this file; GCC's note that passing
// 256-bit vectors changes the ABI without AVX enabled does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace enc {

namespace {

using u8 = unsigned char;

inline __m128i load(const u8 *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline int hsum64(__m128i v) { return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 8))); }
inline int hsum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

using qv_x86::avg4;

// One row of the one-direction prediction at the offsets (a, b, c) of the
// right, lower and lower-right neighbours (0 where the half flag is clear).
inline __m128i pred_row(const u8 *p, int oa, int ob, int oc) {
  return avg4(load(p), load(p + oa), load(p + ob), load(p + oc));
}

// Sum of squared differences of two 16-sample rows, as four 32-bit sums.
inline __m128i sqe_row(__m128i p, __m128i b) {
  const __m128i z = _mm_setzero_si128();
  __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(p, z), _mm_unpacklo_epi8(b, z));
  __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(p, z), _mm_unpackhi_epi8(b, z));
  return _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi));
}

int dist1_sse2(const u8 *ref, const u8 *blk, int lx, int hx, int hy, int h, int limit) {
  __m128i acc = _mm_setzero_si128();
  if (!hx && !hy) {
    for (int y = 0; y < h; y++) {
      acc = _mm_add_epi32(acc, _mm_sad_epu8(load(ref), load(blk)));
      int s = hsum64(acc);
      if (s >= limit) return s;
      ref += lx;
      blk += lx;
    }
    return hsum64(acc);
  }
  if (!hy) {
    for (int y = 0; y < h; y++) {
      acc = _mm_add_epi32(acc, _mm_sad_epu8(_mm_avg_epu8(load(ref), load(ref + 1)), load(blk)));
      ref += lx;
      blk += lx;
    }
  } else if (!hx) {
    for (int y = 0; y < h; y++) {
      acc = _mm_add_epi32(acc, _mm_sad_epu8(_mm_avg_epu8(load(ref), load(ref + lx)), load(blk)));
      ref += lx;
      blk += lx;
    }
  } else {
    for (int y = 0; y < h; y++) {
      acc = _mm_add_epi32(acc, _mm_sad_epu8(pred_row(ref, 1, lx, lx + 1), load(blk)));
      ref += lx;
      blk += lx;
    }
  }
  return hsum64(acc);
}

int dist2_sse2(const u8 *ref, const u8 *blk, int lx, int hx, int hy, int h) {
  const int oa = hx, ob = lx * hy, oc = hx + lx * hy;
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < h; y++) {
    acc = _mm_add_epi32(acc, sqe_row(pred_row(ref, oa, ob, oc), load(blk)));
    ref += lx;
    blk += lx;
  }
  return hsum32(acc);
}

// Bidirectional prediction row: (f + g + 1) >> 1 of the two directions.
inline __m128i bipred_row(const u8 *f, const u8 *b, int fa, int fb, int fc, int ba, int bb,
                          int bc) {
  return _mm_avg_epu8(pred_row(f, fa, fb, fc), pred_row(b, ba, bb, bc));
}

int bdist1_sse2(const u8 *fwd, const u8 *bwd, const u8 *blk, int lx, int hxf, int hyf, int hxb,
                int hyb, int h) {
  const int fa = hxf, fb = lx * hyf, fc = fa + fb, ba = hxb, bb = lx * hyb, bc = ba + bb;
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < h; y++) {
    acc = _mm_add_epi32(acc, _mm_sad_epu8(bipred_row(fwd, bwd, fa, fb, fc, ba, bb, bc), load(blk)));
    fwd += lx;
    bwd += lx;
    blk += lx;
  }
  return hsum64(acc);
}

int bdist2_sse2(const u8 *fwd, const u8 *bwd, const u8 *blk, int lx, int hxf, int hyf, int hxb,
                int hyb, int h) {
  const int fa = hxf, fb = lx * hyf, fc = fa + fb, ba = hxb, bb = lx * hyb, bc = ba + bb;
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < h; y++) {
    acc = _mm_add_epi32(acc, sqe_row(bipred_row(fwd, bwd, fa, fb, fc, ba, bb, bc), load(blk)));
    fwd += lx;
    bwd += lx;
    blk += lx;
  }
  return hsum32(acc);
}

int variance_sse2(const u8 *p, int lx) {
  const __m128i z = _mm_setzero_si128();
  __m128i s = z, s2 = z;
  for (int y = 0; y < 16; y++) {
    __m128i v = load(p);
    s = _mm_add_epi32(s, _mm_sad_epu8(v, z));
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    s2 = _mm_add_epi32(s2, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    p += lx;
  }
  const int sum = hsum64(s), sum2 = hsum32(s2);
  unsigned sq = static_cast<unsigned>(sum) * static_cast<unsigned>(sum);
  return sum2 - static_cast<int>(sq >> 8);
}

// ---- Full search -----------------------------------------------------------

// SAD of the 16 x H block (rows in b) at p, stopping at the first check
// (every four lines) at which the partial sum has reached best.  Only
// whether the result is below best matters to the search, and a stopped sum
// is never below it.
template <int H>
inline int sad_until(const u8 *p, int lx, const __m128i *b, int best) {
  __m128i acc = _mm_sad_epu8(load(p), b[0]);
  acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p + lx), b[1]));
  acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p + 2 * lx), b[2]));
  acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p + 3 * lx), b[3]));
  for (int r = 4; r < H; r += 4) {
    if (hsum64(acc) >= best) return best;
    p += 4 * lx;
    acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p), b[r]));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p + lx), b[r + 1]));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p + 2 * lx), b[r + 2]));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(load(p + 3 * lx), b[r + 3]));
  }
  return hsum64(acc);
}

// The integer search of fullsearch: same walk, same strict comparison.
template <int H>
void integer_search(const u8 *org, const u8 *blk, int lx, int x0, int y0, int rings, int xlo,
                    int xhi, int ylo, int yhi, int *px, int *py) {
  __m128i b[H];
  for (int r = 0; r < H; r++) b[r] = load(blk + r * lx);
  int bx = x0, by = y0;
  int best = sad_until<H>(org + x0 + lx * y0, lx, b, 1 << 30);
  for (int rad = 1; rad <= rings; rad++) {
    // The four sides of the ring, each clipped to the window; the walk
    // order is kept: top left to right, right side downward, bottom right
    // to left, left side upward.
    const int top = y0 - rad, bot = y0 + rad, left = x0 - rad, right = x0 + rad;
    if (top >= ylo) {
      const int xa = std::max(left, xlo), xb = std::min(right - 1, xhi);
      const u8 *row = org + lx * top;
      for (int x = xa; x <= xb; x++) {
        int d = sad_until<H>(row + x, lx, b, best);
        if (d < best) {
          best = d;
          bx = x;
          by = top;
        }
      }
    }
    if (right <= xhi) {
      const int ya = std::max(top, ylo), yb = std::min(bot - 1, yhi);
      for (int y = ya; y <= yb; y++) {
        int d = sad_until<H>(org + right + lx * y, lx, b, best);
        if (d < best) {
          best = d;
          bx = right;
          by = y;
        }
      }
    }
    if (bot <= yhi) {
      const int xa = std::min(right, xhi), xb = std::max(left + 1, xlo);
      const u8 *row = org + lx * bot;
      for (int x = xa; x >= xb; x--) {
        int d = sad_until<H>(row + x, lx, b, best);
        if (d < best) {
          best = d;
          bx = x;
          by = bot;
        }
      }
    }
    if (left >= xlo) {
      const int ya = std::min(bot, yhi), yb = std::max(top + 1, ylo);
      for (int y = ya; y >= yb; y--) {
        int d = sad_until<H>(org + left + lx * y, lx, b, best);
        if (d < best) {
          best = d;
          bx = left;
          by = y;
        }
      }
    }
  }
  *px = bx;
  *py = by;
}

// The half-sample refinement of fullsearch: the nine SADs around (bx, by)
// from one pass over the rows, chosen in the same order with the same
// strict comparison.  The SAD of the integer position is taken in full;
// the reference's early exit there only ever stops a sum that is not
// chosen.  Positions at the picture edges go to the portable version.
inline __m128i avg4c(__m128i t1, __m128i t2, __m128i x1, __m128i x2) {
  __m128i e = _mm_and_si128(_mm_and_si128(_mm_or_si128(x1, x2), _mm_xor_si128(t1, t2)),
                            _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(t1, t2), e);
}

int refine_sse2(const u8 *ref, const u8 *blk, int lx, int bx, int by, int h, int xmax, int ymax,
                int *best_x, int *best_y) {
  if (bx <= 0 || by <= 0 || bx >= xmax - 16 || by >= ymax - h)
    return fullsearch_refine(dist1_sse2, ref, blk, lx, bx, by, h, xmax, ymax, best_x, best_y);
  const u8 *p = ref + lx * (by - 1) + bx - 1;
  // Row k of the reference around the block: left, centre, right.
  __m128i c0, hl0, xl0, hr0, xr0, c1, hl1, xl1, hr1, xr1;
  auto row = [&](const u8 *q, __m128i &c, __m128i &hl, __m128i &xl, __m128i &hr, __m128i &xr) {
    __m128i l = load(q), m = load(q + 1), r = load(q + 2);
    c = m;
    hl = _mm_avg_epu8(l, m);
    xl = _mm_xor_si128(l, m);
    hr = _mm_avg_epu8(m, r);
    xr = _mm_xor_si128(m, r);
  };
  row(p, c0, hl0, xl0, hr0, xr0);
  row(p + lx, c1, hl1, xl1, hr1, xr1);
  __m128i s[9];
  for (auto &v : s) v = _mm_setzero_si128();
  for (int r = 0; r < h; r++) {
    __m128i c2, hl2, xl2, hr2, xr2;
    row(p + (r + 2) * lx, c2, hl2, xl2, hr2, xr2);
    const __m128i b = load(blk + r * lx);
    s[0] = _mm_add_epi32(s[0], _mm_sad_epu8(avg4c(hl0, hl1, xl0, xl1), b));
    s[1] = _mm_add_epi32(s[1], _mm_sad_epu8(_mm_avg_epu8(c0, c1), b));
    s[2] = _mm_add_epi32(s[2], _mm_sad_epu8(avg4c(hr0, hr1, xr0, xr1), b));
    s[3] = _mm_add_epi32(s[3], _mm_sad_epu8(hl1, b));
    s[4] = _mm_add_epi32(s[4], _mm_sad_epu8(c1, b));
    s[5] = _mm_add_epi32(s[5], _mm_sad_epu8(hr1, b));
    s[6] = _mm_add_epi32(s[6], _mm_sad_epu8(avg4c(hl1, hl2, xl1, xl2), b));
    s[7] = _mm_add_epi32(s[7], _mm_sad_epu8(_mm_avg_epu8(c1, c2), b));
    s[8] = _mm_add_epi32(s[8], _mm_sad_epu8(avg4c(hr1, hr2, xr1, xr2), b));
    c0 = c1, hl0 = hl1, xl0 = xl1, hr0 = hr1, xr0 = xr1;
    c1 = c2, hl1 = hl2, xl1 = xl2, hr1 = hr2, xr1 = xr2;
  }
  int best2 = 1 << 30, rx = 0, ry = 0;
  for (int k = 0; k < 9; k++) {
    const int d = hsum64(s[k]);
    if (d < best2) {
      best2 = d;
      rx = 2 * bx - 1 + k % 3;
      ry = 2 * by - 1 + k / 3;
    }
  }
  *best_x = rx;
  *best_y = ry;
  return best2;
}

int fullsearch_sse2(search_cache *, const u8 *org, const u8 *ref, const u8 *blk, int lx, int x0, int y0,
                    int range_x, int range_y, int h, int xmax, int ymax, int *best_x,
                    int *best_y) {
  const int xlo = std::max(x0 - range_x, 0), xhi = std::min(x0 + range_x, xmax - 16);
  const int ylo = std::max(y0 - range_y, 0), yhi = std::min(y0 + range_y, ymax - h);
  const int rings = std::max(range_x, range_y);
  int bx, by;
  if (h == 16)
    integer_search<16>(org, blk, lx, x0, y0, rings, xlo, xhi, ylo, yhi, &bx, &by);
  else if (h == 8)
    integer_search<8>(org, blk, lx, x0, y0, rings, xlo, xhi, ylo, yhi, &bx, &by);
  else
    return fullsearch_c(nullptr, org, ref, blk, lx, x0, y0, range_x, range_y, h, xmax, ymax,
                        best_x, best_y);
  return refine_sse2(ref, blk, lx, bx, by, h, xmax, ymax, best_x, best_y);
}

// ---- AVX2 full search: two positions of the walk at a time -----------------

#define QV_AVX2 __attribute__((target("avx2")))

// Both positions' rows side by side: a in the low lane, b in the high lane.
QV_AVX2 __attribute__((always_inline)) inline __m256i load_pair(const u8 *a, const u8 *b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load(a)), load(b), 1);
}

// SADs of the 16 x H block (rows duplicated in both lanes of b2) at a and
// b.  Stops, returning best for both, at the first check (every four lines)
// at which both partial sums have reached best.
template <int H>
QV_AVX2 __attribute__((always_inline)) inline void sad_pair(const u8 *a, const u8 *b, int lx, const __m256i *b2, int best,
                             int *da, int *db) {
  __m256i acc = _mm256_sad_epu8(load_pair(a, b), b2[0]);
  acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a + lx, b + lx), b2[1]));
  acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a + 2 * lx, b + 2 * lx), b2[2]));
  acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a + 3 * lx, b + 3 * lx), b2[3]));
  const __m256i bestv = _mm256_set1_epi32(best);
  for (int r = 4; r < H; r += 4) {
    __m256i t = _mm256_add_epi32(acc, _mm256_srli_si256(acc, 8));
    if (!(_mm256_movemask_epi8(_mm256_cmpgt_epi32(bestv, t)) & 0x10001)) {
      *da = *db = best;
      return;
    }
    a += 4 * lx;
    b += 4 * lx;
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a, b), b2[r]));
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a + lx, b + lx), b2[r + 1]));
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a + 2 * lx, b + 2 * lx), b2[r + 2]));
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load_pair(a + 3 * lx, b + 3 * lx), b2[r + 3]));
  }
  __m256i t = _mm256_add_epi32(acc, _mm256_srli_si256(acc, 8));
  *da = _mm256_cvtsi256_si32(t);
  *db = _mm256_extract_epi32(t, 4);
}

// SADs of eight positions p + k * step (k = 0..7), as four pairs.  Returns
// false, without the sums, at the first check (every four lines) at which
// all eight partial sums have reached best: none of them can then improve
// on it.  One decision for eight positions is far easier to predict than
// one per pair.
template <int H>
QV_AVX2 __attribute__((always_inline)) inline bool sad_oct(const u8 *p, int step, int lx,
                                                           const __m256i *b2, int best, int d[8]) {
  __m256i acc[4];
  for (int g = 0; g < 4; g++) {
    const u8 *a = p + 2 * g * step, *b = a + step;
    __m256i s = _mm256_sad_epu8(load_pair(a, b), b2[0]);
    s = _mm256_add_epi32(s, _mm256_sad_epu8(load_pair(a + lx, b + lx), b2[1]));
    s = _mm256_add_epi32(s, _mm256_sad_epu8(load_pair(a + 2 * lx, b + 2 * lx), b2[2]));
    acc[g] = _mm256_add_epi32(s, _mm256_sad_epu8(load_pair(a + 3 * lx, b + 3 * lx), b2[3]));
  }
  const __m256i bestv = _mm256_set1_epi32(best);
  for (int r = 4; r < H; r += 4) {
    __m256i below = _mm256_setzero_si256();
    for (int g = 0; g < 4; g++)
      below = _mm256_or_si256(
          below, _mm256_cmpgt_epi32(bestv, _mm256_add_epi32(acc[g], _mm256_srli_si256(acc[g], 8))));
    if (!(_mm256_movemask_epi8(below) & 0x10001)) return false;
    for (int g = 0; g < 4; g++) {
      const u8 *a = p + 2 * g * step + r * lx, *b = a + step;
      __m256i s = _mm256_sad_epu8(load_pair(a, b), b2[r]);
      s = _mm256_add_epi32(s, _mm256_sad_epu8(load_pair(a + lx, b + lx), b2[r + 1]));
      s = _mm256_add_epi32(s, _mm256_sad_epu8(load_pair(a + 2 * lx, b + 2 * lx), b2[r + 2]));
      s = _mm256_add_epi32(s, _mm256_sad_epu8(load_pair(a + 3 * lx, b + 3 * lx), b2[r + 3]));
      acc[g] = _mm256_add_epi32(acc[g], s);
    }
  }
  for (int g = 0; g < 4; g++) {
    __m256i t = _mm256_add_epi32(acc[g], _mm256_srli_si256(acc[g], 8));
    d[2 * g] = _mm256_cvtsi256_si32(t);
    d[2 * g + 1] = _mm256_extract_epi32(t, 4);
  }
  return true;
}

// sad_oct for eight positions in a line, q .. q + 7: the lines of all eight
// come from two loads each (the pairs are cut out of them with byte
// shifts).  Reads up to q + 32 on every line.
#define QV_INLINE_AVX2 QV_AVX2 __attribute__((always_inline)) inline

// Lines r0 .. r0 + 3 of the eight positions q .. q + 7 into acc.
template <bool FIRST>
QV_INLINE_AVX2 void lines_h(const u8 *q, int lx, const __m256i *b2, int r0, __m256i acc[4]) {
  for (int r = r0; r < r0 + 4; r++) {
    const u8 *rp = q + r * lx;
    const __m256i A = load_pair(rp, rp + 1), B = load_pair(rp + 16, rp + 17);
    const __m256i s0 = _mm256_sad_epu8(A, b2[r]);
    const __m256i s1 = _mm256_sad_epu8(_mm256_alignr_epi8(B, A, 2), b2[r]);
    const __m256i s2 = _mm256_sad_epu8(_mm256_alignr_epi8(B, A, 4), b2[r]);
    const __m256i s3 = _mm256_sad_epu8(_mm256_alignr_epi8(B, A, 6), b2[r]);
    if (FIRST && r == r0) {
      acc[0] = s0, acc[1] = s1, acc[2] = s2, acc[3] = s3;
    } else {
      acc[0] = _mm256_add_epi32(acc[0], s0);
      acc[1] = _mm256_add_epi32(acc[1], s1);
      acc[2] = _mm256_add_epi32(acc[2], s2);
      acc[3] = _mm256_add_epi32(acc[3], s3);
    }
  }
}

// True while some of the eight partial sums is below best.
QV_INLINE_AVX2 bool some_below(const __m256i acc[4], __m256i bestv) {
  __m256i below = _mm256_setzero_si256();
  for (int g = 0; g < 4; g++)
    below = _mm256_or_si256(
        below, _mm256_cmpgt_epi32(bestv, _mm256_add_epi32(acc[g], _mm256_srli_si256(acc[g], 8))));
  return (_mm256_movemask_epi8(below) & 0x10001) != 0;
}

QV_INLINE_AVX2 void sums8(const __m256i acc[4], int d[8]) {
  for (int g = 0; g < 4; g++) {
    __m256i t = _mm256_add_epi32(acc[g], _mm256_srli_si256(acc[g], 8));
    d[2 * g] = _mm256_cvtsi256_si32(t);
    d[2 * g + 1] = _mm256_extract_epi32(t, 4);
  }
}

// sad_oct for eight positions in a line, q .. q + 7: the lines of all eight
// come from two loads each (the pairs are cut out of them with byte
// shifts).  Reads up to q + 32 on every line.
template <int H>
QV_INLINE_AVX2 bool sad_oct_h(const u8 *q, int lx, const __m256i *b2, int best, int d[8]) {
  __m256i acc[4];
  lines_h<true>(q, lx, b2, 0, acc);
  const __m256i bestv = _mm256_set1_epi32(best);
  for (int r = 4; r < H; r += 4) {
    if (!some_below(acc, bestv)) return false;
    lines_h<false>(q, lx, b2, r, acc);
  }
  sums8(acc, d);
  return true;
}

// sad_oct for eight positions in a column, q, q + lx, .. q + 7 lx: a
// position's line r is the next one's line r - 1, so each picture line is
// loaded once.  R, P: the picture lines and their pairs loaded so far.
template <bool FIRST>
QV_INLINE_AVX2 void lines_v(const u8 *q, int lx, const __m256i *b2, int r0, __m128i *R,
                            __m256i *P, __m256i acc[4]) {
  for (int m = (FIRST ? 0 : r0 + 7); m <= r0 + 10; m++) R[m] = load(q + m * lx);
  for (int m = (FIRST ? 0 : r0 + 6); m <= r0 + 9; m++)
    P[m] = _mm256_inserti128_si256(_mm256_castsi128_si256(R[m]), R[m + 1], 1);
  for (int g = 0; g < 4; g++) {
    __m256i s = _mm256_sad_epu8(P[2 * g + r0], b2[r0]);
    s = _mm256_add_epi32(s, _mm256_sad_epu8(P[2 * g + r0 + 1], b2[r0 + 1]));
    s = _mm256_add_epi32(s, _mm256_sad_epu8(P[2 * g + r0 + 2], b2[r0 + 2]));
    s = _mm256_add_epi32(s, _mm256_sad_epu8(P[2 * g + r0 + 3], b2[r0 + 3]));
    acc[g] = FIRST ? s : _mm256_add_epi32(acc[g], s);
  }
}

template <int H>
QV_INLINE_AVX2 bool sad_oct_v(const u8 *q, int lx, const __m256i *b2, int best, int d[8]) {
  __m128i R[H + 8];
  __m256i P[H + 7];
  __m256i acc[4];
  lines_v<true>(q, lx, b2, 0, R, P, acc);
  const __m256i bestv = _mm256_set1_epi32(best);
  for (int r = 4; r < H; r += 4) {
    if (!some_below(acc, bestv)) return false;
    lines_v<false>(q, lx, b2, r, R, P, acc);
  }
  sums8(acc, d);
  return true;
}

// State of the AVX2 integer search.
template <int H>
struct pair_search {
  const u8 *org;
  int lx, xmax;
  __m128i b[H];
  __m256i b2[H];
  int best, bx, by;

  // A side of a ring: the run of n positions (x + k * sx, y + k * sy),
  // measured in pairs and compared one after the other in walk order.
  // SADs of the eight positions k .. k + 7 of the run into d; false when
  // none of them can be below best.
  QV_AVX2 __attribute__((always_inline)) inline bool oct(int x, int y, int sx, int sy, int k,
                                                         int d[8]) {
    const int step = sx + lx * sy;
    const u8 *p = org + x + lx * y + k * step;
    if (sy == 0) {
      // Along a line: the eight positions in ascending order from xa.
      const int xa = sx > 0 ? x + k : x - k - 7;
      if (xa + 33 <= xmax) {
        int e[8];
        if (!sad_oct_h<H>(org + xa + lx * y, lx, b2, best, e)) return false;
        for (int m = 0; m < 8; m++) d[m] = sx > 0 ? e[m] : e[7 - m];
        return true;
      }
      return sad_oct<H>(p, step, lx, b2, best, d);
    }
    const int ya = sy > 0 ? y + k : y - k - 7;
    int e[8];
    if (!sad_oct_v<H>(org + x + lx * ya, lx, b2, best, e)) return false;
    for (int m = 0; m < 8; m++) d[m] = sy > 0 ? e[m] : e[7 - m];
    return true;
  }

  // A side of a ring: the run of n positions (x + k * sx, y + k * sy),
  // measured in groups of eight (the last group of a run of eight or more
  // overlapping the one before, its repeated positions not compared again)
  // and pairs, compared one after the other in walk order.
  QV_AVX2 __attribute__((always_inline)) inline void run(int x, int y, int sx, int sy, int n) {
    const int step = sx + lx * sy;
    int k = 0;
    for (; k + 7 < n; k += 8) {
      int d[8];
      if (!oct(x, y, sx, sy, k, d)) continue;
      for (int m = 0; m < 8; m++)
        if (d[m] < best) {
          best = d[m];
          bx = x + (k + m) * sx;
          by = y + (k + m) * sy;
        }
    }
    if (k < n && n >= 8) {
      const int k0 = n - 8;
      int d[8];
      if (oct(x, y, sx, sy, k0, d))
        for (int m = k - k0; m < 8; m++)
          if (d[m] < best) {
            best = d[m];
            bx = x + (k0 + m) * sx;
            by = y + (k0 + m) * sy;
          }
      return;
    }
    const u8 *p = org + x + lx * y + k * step;
    for (; k + 1 < n; k += 2, p += 2 * step) {
      int da, db;
      sad_pair<H>(p, p + step, lx, b2, best, &da, &db);
      if (da < best) {
        best = da;
        bx = x + k * sx;
        by = y + k * sy;
      }
      if (db < best) {
        best = db;
        bx = x + (k + 1) * sx;
        by = y + (k + 1) * sy;
      }
    }
    if (k < n) {
      int d = sad_until<H>(p, lx, b, best);
      if (d < best) {
        best = d;
        bx = x + k * sx;
        by = y + k * sy;
      }
    }
  }
};

// The integer search with the walk of integer_search.
template <int H>
QV_AVX2 void integer_search_avx2(const u8 *org, const u8 *blk, int lx, int x0, int y0, int rings,
                                 int xlo, int xhi, int ylo, int yhi, int xmax, int *px,
                                 int *py) {
  pair_search<H> S;
  S.org = org;
  S.lx = lx;
  S.xmax = xmax;
  for (int r = 0; r < H; r++) {
    S.b[r] = load(blk + r * lx);
    S.b2[r] = _mm256_broadcastsi128_si256(S.b[r]);
  }
  S.bx = x0;
  S.by = y0;
  S.best = sad_until<H>(org + x0 + lx * y0, lx, S.b, 1 << 30);
  for (int rad = 1; rad <= rings; rad++) {
    const int top = y0 - rad, bot = y0 + rad, left = x0 - rad, right = x0 + rad;
    if (top >= ylo) {
      const int xa = std::max(left, xlo), xb = std::min(right - 1, xhi);
      S.run(xa, top, 1, 0, xb - xa + 1);
    }
    if (right <= xhi) {
      const int ya = std::max(top, ylo), yb = std::min(bot - 1, yhi);
      S.run(right, ya, 0, 1, yb - ya + 1);
    }
    if (bot <= yhi) {
      const int xa = std::min(right, xhi), xb = std::max(left + 1, xlo);
      S.run(xa, bot, -1, 0, xa - xb + 1);
    }
    if (left >= xlo) {
      const int ya = std::min(bot, yhi), yb = std::max(top + 1, ylo);
      S.run(left, ya, 0, -1, ya - yb + 1);
    }
  }
  *px = S.bx;
  *py = S.by;
}

// ---- AVX2 full search with sum bounds ----------------------------------------
//
// The SAD of a block at a position is at least the sum over parts of the
// block of |sum of the part - sum of the picture samples under it|, for any
// division of the block into parts: here groups of lines and groups of four
// columns (for every position of the window at once), then single columns
// (for the positions those leave).  A position whose bound exceeds the best
// SAD so far cannot be the result and is skipped; every other position is
// measured.  The sums come from the pictures announced by
// motion_search_pictures, computed once per announcement, picture line and
// addressing.

// Lines per group of the line-group bound for blocks of h lines: the
// coarser the groups, the cheaper the bound of every position and the more
// positions are left to the column bound and the SAD.
constexpr int group_lines(int h) { return h == 16 ? 4 : 2; }

// Sums of an announced picture of width x height samples for the searches
// with line distance s frame lines (1 or 2) and blocks of h lines, in slot
// k = 2 (s - 1) + (h == 16), for a band of picture lines:
//   groups[p]   the group_lines(h) x 16 samples from sample p on, lines s
//               apart (where 16 columns are left);
//   columns[p]  the h samples from sample p down, lines s apart;
//   quads[p]    the columns p .. p + 3 of those (where 4 are left);
// each 0 in the lines where its samples would pass the last picture line
// (no block starts there).  The band holds the picture lines [first, end),
// line p in row p % rows of the planes: a search needs only the lines of
// its window, and the searches of a picture go down it macroblock row by
// macroblock row, so each line is summed once per announcement while the
// planes stay a few dozen lines high.
using sum_band = search_band;
// Elements after the last row of a plane: the quad bounds of a window read
// up to 12 past the end of a row (into lanes left out of the window).
constexpr int kBandPad = 16;

constexpr int kMaxAnnounced = search_cache::kMaxAnnounced;

// The 16-sample vectors of a line of width >= 16 samples: the last one
// overlaps the one before, so that no load passes the end of the line.
template <typename F>
QV_AVX2 inline void across(int width, F f) {
  for (int x0 = 0; x0 < width; x0 += 16) f(std::min(x0, width - 16));
}

QV_AVX2 inline __m256i widen(const u8 *p) { return _mm256_cvtepu8_epi16(load(p)); }
QV_AVX2 inline __m256i load16(const std::uint16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
QV_AVX2 inline void store16(std::uint16_t *p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// out[x]: the N samples from pic[x] down, d apart.
template <int N>
QV_AVX2 void down_line(const u8 *pic, int width, std::ptrdiff_t d, std::uint16_t *out) {
  across(width, [&](int x) QV_AVX2 {
    __m256i s = widen(pic + x);
    for (int r = 1; r < N; r++) s = _mm256_add_epi16(s, widen(pic + x + r * d));
    store16(out + x, s);
  });
}

// out[x]: above[x] + enter[x] - leave[x], the sums of the line below the
// one of above, one sample entering at the bottom and one leaving at the
// top.
QV_AVX2 void next_down_line(const std::uint16_t *above, const u8 *enter, const u8 *leave,
                            int width, std::uint16_t *out) {
  across(width, [&](int x) QV_AVX2 {
    const __m256i s = _mm256_add_epi16(load16(above + x), widen(enter + x));
    store16(out + x, _mm256_sub_epi16(s, widen(leave + x)));
  });
}

// out[x]: in[x] + in[x + k] + in[x + 2 k] + in[x + 3 k], 0 in the last
// 3 k columns.
template <int K>
QV_AVX2 void four_line(const std::uint16_t *in, int width, std::uint16_t *out) {
  auto at = [&](int x) QV_AVX2 {
    const __m256i a = _mm256_add_epi16(load16(in + x), load16(in + x + K)),
                  b = _mm256_add_epi16(load16(in + x + 2 * K), load16(in + x + 3 * K));
    store16(out + x, _mm256_add_epi16(a, b));
  };
  // A vector reads the values from x to x + 15 + 3 K; the last one overlaps.
  constexpr int reach = 16 + 3 * K;
  int x = 0;
  for (; x + reach <= width; x += 16) at(x);
  if (width >= reach)
    at(width - reach);
  else
    for (; x + 3 * K < width; x++)
      out[x] = static_cast<std::uint16_t>(in[x] + in[x + K] + in[x + 2 * K] + in[x + 3 * K]);
  std::fill(out + width - 3 * K, out + width, std::uint16_t{0});
}

// Makes the sums of picture line p in band b (slot of line distance s and
// blocks of h lines); the columns from those of line p - s when running is
// set (that line is in the band).
QV_AVX2 void band_line(search_cache &sc, sum_band &b, const u8 *pic, int p, int s, int h, bool running) {
  const int width = sc.announced_width, height = sc.announced_height, g = group_lines(h);
  const std::size_t w = static_cast<std::size_t>(width), at = (p % b.rows) * w;
  const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(w) * s;
  const u8 *line = pic + p * w;
  std::uint16_t *groups = b.groups.data() + at, *columns = b.columns.data() + at,
                *quads = b.quads.data() + at;
  if (p + s * (g - 1) < height) {
    // Sixteen columns of the group lines as four sums of four.
    std::uint16_t *vertical = sc.band_scratch.data(), *four = vertical + width;
    if (g == 4)
      down_line<4>(line, width, d, vertical);
    else
      down_line<2>(line, width, d, vertical);
    four_line<1>(vertical, width, four);
    four_line<4>(four, width, groups);
  } else {
    std::fill(groups, groups + w, std::uint16_t{0});
  }
  if (p + s * (h - 1) < height) {
    if (running)
      next_down_line(b.columns.data() + ((p - s) % b.rows) * w, line + (h - 1) * d, line - d,
                     width, columns);
    else if (h == 16)
      down_line<16>(line, width, d, columns);
    else
      down_line<8>(line, width, d, columns);
    four_line<1>(columns, width, quads);
  } else {
    std::fill(columns, columns + w, std::uint16_t{0});
    std::fill(quads, quads + w, std::uint16_t{0});
  }
}

// Puts the picture lines first .. last into band b (slot of line distance
// s, blocks of h lines): the lines below the band are added when the band
// reaches first, else the band starts anew at first.
QV_AVX2 void band_cover(search_cache &sc, sum_band &b, const u8 *pic, int first, int last, int s, int h) {
  if (first >= b.first && last < b.end) return;
  const int need = last - first + 1;
  if (b.rows < need) {
    // Room for the searches of a macroblock from this window on without
    // starting anew: the other field's window a line further down, and the
    // lower 16 x 8 block's window of a field picture 16 picture lines down.
    b.rows = need + 32;
    const std::size_t size = static_cast<std::size_t>(b.rows) * sc.announced_width + kBandPad;
    for (auto *plane : {&b.groups, &b.columns, &b.quads}) plane->assign(size, 0);
    b.first = b.end = 0;
  }
  if (first < b.first || first > b.end) b.first = b.end = first;
  for (int p = b.end; p <= last; p++) band_line(sc, b, pic, p, s, h, p - s >= b.first);
  b.end = last + 1;
  b.first = std::max(b.first, b.end - b.rows);
}

// The sums that belong to the search picture org (line distance lx, xmax x
// ymax positions, blocks of h lines), for the window lines ylo .. yhi:
// those of the announced picture that org is, as a frame or as one of its
// fields.  Window line y is picture line row0 + step y, in row
// (row0 + step y) % rows of the planes.
struct search_sums {
  const std::uint16_t *groups = nullptr, *columns = nullptr, *quads = nullptr;
  int rows = 0, width = 0, row0 = 0, step = 0;
};
QV_AVX2 search_sums sums_for(search_cache &sc, const u8 *org, int lx, int xmax, int ymax, int h, int ylo, int yhi) {
  const auto o = reinterpret_cast<std::uintptr_t>(org);
  const std::size_t width = static_cast<std::size_t>(sc.announced_width),
                    size = width * sc.announced_height;
  for (int k = 0; k < sc.announced_count; k++) {
    const auto b = reinterpret_cast<std::uintptr_t>(sc.announced[k]);
    if (o < b || o - b >= size) continue;
    const std::size_t off = o - b;
    // The picture itself or one of its fields, searched inside.
    if ((off != 0 && off != width) || (lx != sc.announced_width && lx != 2 * sc.announced_width) ||
        xmax > sc.announced_width || off + static_cast<std::size_t>(lx) * (ymax - 1) + xmax > size)
      continue;
    const int step = lx / sc.announced_width, c = 2 * (step - 1) + (h == 16 ? 1 : 0);
    const int row0 = off ? 1 : 0;
    sum_band &band = sc.bands[k][c];
    // The window's groups reach h - group_lines(h) lines below its last line.
    band_cover(sc, band, sc.announced[k], row0 + step * ylo, row0 + step * (yhi + h - group_lines(h)),
               step, h);
    return {band.groups.data(), band.columns.data(), band.quads.data(), band.rows,
            sc.announced_width, row0, step};
  }
  return {};
}

// Largest window (positions per line and lines) the bound search takes.
constexpr int kMaxWindow = 64;

// Bounds of the ny x (16 NV) positions from xlo on in the window lines
// whose plane offsets are row[0 ..] into lb: the larger of the line-group
// bound (bg: the block's line-group sums) and the bound of the four groups
// of four columns (bq: their sums).  A bound is at most the SAD, so below
// 65536.
template <int H, int NV>
QV_AVX2 void group_bounds(search_sums ss, const std::ptrdiff_t *row, const std::uint16_t *bg,
                          const std::uint16_t *bq, int xlo, int ny,
                          std::uint16_t (*lb)[kMaxWindow]) {
  constexpr int G = group_lines(H);
  auto term = [](const std::uint16_t *q, __m256i b) QV_AVX2 __attribute__((always_inline)) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
    return _mm256_abs_epi16(_mm256_sub_epi16(s, b));
  };
  for (int dy = 0; dy < ny; dy++) {
    __m256i lines[NV], quads[NV];
    for (int v = 0; v < NV; v++) lines[v] = quads[v] = _mm256_setzero_si256();
    for (int r = 0; r < H / G; r++) {
      const __m256i b = _mm256_set1_epi16(static_cast<short>(bg[r]));
      const std::uint16_t *g = ss.groups + row[dy + G * r] + xlo;
      for (int v = 0; v < NV; v++) lines[v] = _mm256_add_epi16(lines[v], term(g + 16 * v, b));
    }
    const std::uint16_t *q = ss.quads + row[dy] + xlo;
    for (int g = 0; g < 4; g++) {
      const __m256i b = _mm256_set1_epi16(static_cast<short>(bq[g]));
      for (int v = 0; v < NV; v++)
        quads[v] = _mm256_add_epi16(quads[v], term(q + 4 * g + 16 * v, b));
    }
    for (int v = 0; v < NV; v++)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(lb[dy] + 16 * v),
                          _mm256_max_epu16(lines[v], quads[v]));
  }
}

// Bit k set where row[k] <= best (< 65535), for k < 16 NV.
template <int NV>
QV_AVX2 std::uint64_t at_most(const std::uint16_t *row, int best) {
  const __m256i lim = _mm256_set1_epi16(static_cast<short>(best + 1)), z = _mm256_setzero_si256();
  std::uint64_t above = 0;
  for (int v = 0; v < NV; v += 2) {
    // Lanes above best, where best + 1 - value saturates to 0; the bytes of
    // two vectors' lanes back in lane order after the packing.
    auto test = [&](int k) QV_AVX2 {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 16 * k));
      return _mm256_cmpeq_epi16(_mm256_subs_epu16(lim, x), z);
    };
    const __m256i pk =
        _mm256_permute4x64_epi64(_mm256_packs_epi16(test(v), v + 1 < NV ? test(v + 1) : z), 0xd8);
    above |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(pk)))
             << (16 * v);
  }
  return ~above;
}

// Place of the position (dx, dy) from the centre in the walk: ring by ring,
// each ring from its upper-left corner clockwise.
inline int walk_index(int dx, int dy) {
  const int rad = std::max(std::abs(dx), std::abs(dy));
  int k;
  if (dy == -rad && dx < rad)
    k = rad + dx;
  else if (dx == rad && dy < rad)
    k = 3 * rad + dy;
  else if (dy == rad && dx > -rad)
    k = 5 * rad - dx;
  else
    k = 7 * rad - dy;
  return rad * 1024 + k;  // k < 8 * rad <= 1024 in a window of kMaxWindow
}

// The integer search of integer_search.  The walk keeps the position of the
// smallest SAD that comes first in walk order, so the positions may be
// measured in any order as long as equal SADs are decided by walk order:
// here the centre first, then line by line from the centre outward, each
// line from left to right.  Only the positions whose bounds do not exceed
// the best SAD so far can still be the result.  The window is at most
// kMaxWindow square, at most 16 NV positions wide.
template <int H, int NV>
QV_AVX2 void integer_search_bounds(const u8 *org, search_sums ss, const u8 *blk, int lx, int x0,
                                   int y0, int xlo, int xhi, int ylo, int yhi, int *px, int *py) {
  constexpr int G = group_lines(H);
  __m128i b[H];
  std::uint16_t bg[H / G] = {};         // the block's line-group sums
  __m256i bc = _mm256_setzero_si256();  // and column sums
  for (int r = 0; r < H; r++) {
    b[r] = load(blk + r * lx);
    bg[r / G] += static_cast<std::uint16_t>(hsum64(_mm_sad_epu8(b[r], _mm_setzero_si128())));
    bc = _mm256_add_epi16(bc, _mm256_cvtepu8_epi16(b[r]));
  }
  const int nx = xhi - xlo + 1, ny = yhi - ylo + 1, cy = y0 - ylo;
  // Offsets in the planes of the window lines ylo .. yhi and of the lines
  // below them that the line groups reach.
  std::ptrdiff_t row[kMaxWindow + H];
  for (int i = 0, r = (ss.row0 + ss.step * ylo) % ss.rows; i < ny + H - G; i++) {
    row[i] = static_cast<std::ptrdiff_t>(r) * ss.width;
    r += ss.step;
    if (r >= ss.rows) r -= ss.rows;
  }
  // The column bound of the position (x, y).
  auto column_bound = [&](int x, int y) QV_AVX2 __attribute__((always_inline)) {
    const __m256i c =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ss.columns + row[y - ylo] + x));
    const __m256i d = _mm256_abs_epi16(_mm256_sub_epi16(c, bc));
    // Sixteen differences of at most 4080: their pair sums fit 16 bits.
    __m128i t = _mm_add_epi16(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    t = _mm_madd_epi16(t, _mm_set1_epi16(1));
    return hsum32(t);
  };

  // The column sums are read only at the positions left by the line-group
  // bounds, one after the other: their lines are fetched into the cache
  // while the bounds are made.
  for (int dy = 0; dy < ny; dy++) {
    const std::uint16_t *c = ss.columns + row[dy] + xlo;
    _mm_prefetch(reinterpret_cast<const char *>(c), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(c + 32), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(c + nx + 14), _MM_HINT_T0);
  }
  int best = sad_until<H>(org + x0 + lx * y0, lx, b, 1 << 30), bx = x0, by = y0;
  alignas(32) std::uint16_t lb[kMaxWindow][kMaxWindow];
  alignas(32) std::uint16_t bcol[16];
  _mm256_store_si256(reinterpret_cast<__m256i *>(bcol), bc);
  std::uint16_t bq[4];
  for (int g = 0; g < 4; g++)
    bq[g] = static_cast<std::uint16_t>(bcol[4 * g] + bcol[4 * g + 1] + bcol[4 * g + 2] + bcol[4 * g + 3]);
  group_bounds<H, NV>(ss, row, bg, bq, xlo, ny, lb);
  const std::uint64_t cols = nx >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nx) - 1;

  // The positions of line dy whose bounds are at most the best so far.
  auto line = [&](int dy) QV_AVX2 __attribute__((always_inline)) {
    const int y = ylo + dy;
    std::uint64_t bits = cols & at_most<NV>(lb[dy], best);
    if (dy == cy) bits &= ~(std::uint64_t{1} << (x0 - xlo));  // the centre is measured
    for (; bits; bits &= bits - 1) {
      const int dx = __builtin_ctzll(bits), x = xlo + dx;
      if (lb[dy][dx] > best || column_bound(x, y) > best) continue;
      const int d = sad_until<H>(org + x + lx * y, lx, b, best + 1);
      if (d < best || (d == best && walk_index(x - x0, y - y0) < walk_index(bx - x0, by - y0))) {
        best = d;
        bx = x;
        by = y;
      }
    }
  };
  line(cy);
  for (int k = 1; cy - k >= 0 || cy + k < ny; k++) {
    if (cy - k >= 0) line(cy - k);
    if (cy + k < ny) line(cy + k);
  }
  *px = bx;
  *py = by;
}

// The refinement with two block lines per vector: lane 0 line r, lane 1
// line r + 1.
QV_AVX2 inline __m256i avg4c_8(__m256i t1, __m256i t2, __m256i x1, __m256i x2) {
  __m256i e = _mm256_and_si256(_mm256_and_si256(_mm256_or_si256(x1, x2), _mm256_xor_si256(t1, t2)),
                               _mm256_set1_epi8(1));
  return _mm256_sub_epi8(_mm256_avg_epu8(t1, t2), e);
}

QV_AVX2 int refine_avx2(const u8 *ref, const u8 *blk, int lx, int bx, int by, int h, int xmax,
                        int ymax, int *best_x, int *best_y) {
  if (bx <= 0 || by <= 0 || bx >= xmax - 16 || by >= ymax - h)
    return fullsearch_refine(dist1_sse2, ref, blk, lx, bx, by, h, xmax, ymax, best_x, best_y);
  const u8 *p = ref + lx * (by - 1) + bx - 1;
  // Lines k and k + 1 of the reference around the block.
  struct lines {
    __m256i c, hl, xl, hr, xr;
  };
  auto two = [&](const u8 *q) QV_AVX2 {
    __m256i l = load_pair(q, q + lx), m = load_pair(q + 1, q + 1 + lx),
            r = load_pair(q + 2, q + 2 + lx);
    return lines{m, _mm256_avg_epu8(l, m), _mm256_xor_si256(l, m), _mm256_avg_epu8(m, r),
                 _mm256_xor_si256(m, r)};
  };
  // Lane 0 of b and lane 1 of a: lines k + 1 and k + 2 when a holds k, k + 1
  // and b holds k + 2, k + 3.
  auto mid = [](__m256i a, __m256i b) QV_AVX2 { return _mm256_permute2x128_si256(a, b, 0x21); };
  __m256i s[9];
  for (auto &v : s) v = _mm256_setzero_si256();
  lines A = two(p);
  for (int r = 0; r < h; r += 2) {
    const lines B = two(p + (r + 2) * lx);
    const lines M = {mid(A.c, B.c), mid(A.hl, B.hl), mid(A.xl, B.xl), mid(A.hr, B.hr),
                     mid(A.xr, B.xr)};
    const __m256i b = load_pair(blk + r * lx, blk + (r + 1) * lx);
    // Block line r: lines r (A lane 0), r + 1 (M lane 0), r + 2 (B lane 0);
    // block line r + 1: the same one line further down.
    s[0] = _mm256_add_epi32(s[0], _mm256_sad_epu8(avg4c_8(A.hl, M.hl, A.xl, M.xl), b));
    s[1] = _mm256_add_epi32(s[1], _mm256_sad_epu8(_mm256_avg_epu8(A.c, M.c), b));
    s[2] = _mm256_add_epi32(s[2], _mm256_sad_epu8(avg4c_8(A.hr, M.hr, A.xr, M.xr), b));
    s[3] = _mm256_add_epi32(s[3], _mm256_sad_epu8(M.hl, b));
    s[4] = _mm256_add_epi32(s[4], _mm256_sad_epu8(M.c, b));
    s[5] = _mm256_add_epi32(s[5], _mm256_sad_epu8(M.hr, b));
    s[6] = _mm256_add_epi32(s[6], _mm256_sad_epu8(avg4c_8(M.hl, B.hl, M.xl, B.xl), b));
    s[7] = _mm256_add_epi32(s[7], _mm256_sad_epu8(_mm256_avg_epu8(M.c, B.c), b));
    s[8] = _mm256_add_epi32(s[8], _mm256_sad_epu8(avg4c_8(M.hr, B.hr, M.xr, B.xr), b));
    A = B;
  }
  int best2 = 1 << 30, rx = 0, ry = 0;
  for (int k = 0; k < 9; k++) {
    __m128i v = _mm_add_epi32(_mm256_castsi256_si128(s[k]), _mm256_extracti128_si256(s[k], 1));
    const int d = hsum64(v);
    if (d < best2) {
      best2 = d;
      rx = 2 * bx - 1 + k % 3;
      ry = 2 * by - 1 + k / 3;
    }
  }
  *best_x = rx;
  *best_y = ry;
  return best2;
}

QV_AVX2 int fullsearch_avx2(search_cache *cache, const u8 *org, const u8 *ref, const u8 *blk, int lx, int x0, int y0,
                            int range_x, int range_y, int h, int xmax, int ymax, int *best_x,
                            int *best_y) {
  const int xlo = std::max(x0 - range_x, 0), xhi = std::min(x0 + range_x, xmax - 16);
  const int ylo = std::max(y0 - range_y, 0), yhi = std::min(y0 + range_y, ymax - h);
  const int rings = std::max(range_x, range_y);
  int bx, by;
  const search_sums sums = cache && (h == 16 || h == 8) && xhi - xlo < kMaxWindow &&
                                   yhi - ylo < kMaxWindow
                               ? sums_for(*cache, org, lx, xmax, ymax, h, ylo, yhi)
                               : search_sums{};
  if (sums.groups) {
    // One version per block height and number of sum vectors across the
    // window.
    using bounds_fn = void (*)(const u8 *, search_sums, const u8 *, int, int, int, int, int, int,
                               int, int *, int *);
    static constexpr bounds_fn versions[2][4] = {
        {integer_search_bounds<8, 1>, integer_search_bounds<8, 2>, integer_search_bounds<8, 3>,
         integer_search_bounds<8, 4>},
        {integer_search_bounds<16, 1>, integer_search_bounds<16, 2>,
         integer_search_bounds<16, 3>, integer_search_bounds<16, 4>}};
    versions[h == 16][(xhi - xlo) >> 4](org, sums, blk, lx, x0, y0, xlo, xhi, ylo, yhi, &bx, &by);
  } else if (h == 16)
    integer_search_avx2<16>(org, blk, lx, x0, y0, rings, xlo, xhi, ylo, yhi, xmax, &bx, &by);
  else if (h == 8)
    integer_search_avx2<8>(org, blk, lx, x0, y0, rings, xlo, xhi, ylo, yhi, xmax, &bx, &by);
  else
    return fullsearch_c(nullptr, org, ref, blk, lx, x0, y0, range_x, range_y, h, xmax, ymax,
                        best_x, best_y);
  return refine_avx2(ref, blk, lx, bx, by, h, xmax, ymax, best_x, best_y);
}

}  // namespace

void motion_kernels_fast(motion_kernels &k) {
  k.dist1 = dist1_sse2;
  k.dist2 = dist2_sse2;
  k.bdist1 = bdist1_sse2;
  k.bdist2 = bdist2_sse2;
  k.variance = variance_sse2;
  k.fullsearch = __builtin_cpu_supports("avx2") ? fullsearch_avx2 : fullsearch_sse2;
}

int fullsearch_fast_versions(fullsearch_fn out[2]) {
  int n = 0;
  out[n++] = fullsearch_sse2;
  if (__builtin_cpu_supports("avx2")) out[n++] = fullsearch_avx2;
  return n;
}

void motion_search_pictures(search_cache &sc, const unsigned char *const *pics, int n, int width, int height) {
  sc.announced_count = 0;
  // Only the AVX2 search uses the sums.
  if (!__builtin_cpu_supports("avx2") || width < 16 || height < 1) return;
  sc.announced_width = width;
  sc.announced_height = height;
  sc.band_scratch.resize(2 * static_cast<std::size_t>(width));
  for (int k = 0; k < n && sc.announced_count < kMaxAnnounced; k++) {
    if (!pics[k]) continue;
    // The sc.bands keep their planes (the same sizes again for the next
    // pictures) but no sums.
    for (sum_band &b : sc.bands[sc.announced_count]) {
      b.first = b.end = 0;
      // Planes of another width would not fit the band's rows.
      if (b.rows && b.groups.size() != static_cast<std::size_t>(b.rows) * width + kBandPad)
        b.rows = 0;
    }
    sc.announced[sc.announced_count++] = pics[k];
  }
}

}  // namespace enc

#else

namespace enc {
void motion_kernels_fast(motion_kernels &) {}
int fullsearch_fast_versions(fullsearch_fn[2]) { return 0; }
void motion_search_pictures(search_cache &, const unsigned char *const *, int, int, int) {}
}  // namespace enc

#endif
