// AVX2 versions of the PPM and TGA writers' chroma upsampling and colour
// conversion (see dsp.h): eight samples at a time in 32-bit lanes, where the
// filters' products and sums are exact; results clamped to 0..255, which is
// what the reference's Clip table does over the ranges these filters reach
// (-103..359).  Samples whose taps would fall outside the plane or line take
// the same formulas one by one with the clamped positions of the reference.
#include "decoder/dsp.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include <cstddef>

namespace dec {

namespace {

using u8 = unsigned char;

#define QV_AVX2 __attribute__((target("avx2")))

// A six-tap filter output: coefficient k applies to the sample at the k-th
// pointer (vector form) or position (scalar form).
struct taps {
  int coef[6];
};

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

QV_AVX2 inline __m256i widen(const u8 *p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// (sum of coef[k] * p[k][0..7] + 128) >> 8 for eight samples, clamped, as
// the low eight bytes.
QV_AVX2 inline __m128i filter8(const taps &t, const u8 *const p[6]) {
  __m256i s = _mm256_set1_epi32(128);
  for (int k = 0; k < 6; k++)
    s = _mm256_add_epi32(s, _mm256_mullo_epi32(widen(p[k]), _mm256_set1_epi32(t.coef[k])));
  s = _mm256_srai_epi32(s, 8);
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return _mm_packus_epi16(w, w);
}

inline int filter1(const taps &t, const u8 *const p[6], std::ptrdiff_t i) {
  int s = 128;
  for (int k = 0; k < 6; k++) s += t.coef[k] * p[k][i];
  return clamp255(s >> 8);
}

// One output line of the vertical filter from six source lines.
QV_AVX2 void filter_line(const taps &t, const u8 *const rows[6], u8 *d, int w) {
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const u8 *p[6];
    for (int k = 0; k < 6; k++) p[k] = rows[k] + x;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + x), filter8(t, p));
  }
  for (; x < w; x++) d[x] = static_cast<u8>(filter1(t, rows, x));
}

QV_AVX2 void upsample_v_avx2(const u8 *src, u8 *dst, int w, int h, bool progressive) {
  auto line = [src, w](int j) { return src + static_cast<std::size_t>(j) * w; };
  auto out = [dst, w](int r) { return dst + static_cast<std::size_t>(r) * w; };
  if (progressive) {
    auto c = [h](int j) { return j < 0 ? 0 : (j > h - 1 ? h - 1 : j); };
    const taps upper = {{3, -16, 67, 227, -32, 7}};
    for (int j = 0; j < h; j++) {
      const u8 *a[6] = {line(c(j - 3)), line(c(j - 2)), line(c(j - 1)),
                        line(j),        line(c(j + 1)), line(c(j + 2))};
      filter_line(upper, a, out(2 * j), w);
      const u8 *b[6] = {line(c(j + 3)), line(c(j + 2)), line(c(j + 1)),
                        line(j),        line(c(j - 1)), line(c(j - 2))};
      filter_line(upper, b, out(2 * j + 1), w);
    }
    return;
  }
  // Field by field: even lines clamp to 0 .. h-2, odd lines to 1 .. h-1.
  auto te = [h](int j) { return j < 0 ? 0 : (j > h - 2 ? h - 2 : j); };
  auto bo = [h](int j) { return j < 1 ? 1 : (j > h - 1 ? h - 1 : j); };
  const taps t0 = {{1, -7, 30, 248, -21, 5}}, t2 = {{7, -35, 194, 110, -24, 4}},
             t1 = {{4, -24, 110, 194, -35, 7}}, t3 = {{5, -21, 248, 30, -7, 1}};
  for (int j = 0; j < h; j += 2) {
    const u8 *r0[6] = {line(te(j - 6)), line(te(j - 4)), line(te(j - 2)),
                       line(te(j)),     line(te(j + 2)), line(te(j + 4))};
    filter_line(t0, r0, out(2 * j), w);
    const u8 *r2[6] = {line(te(j - 4)), line(te(j - 2)), line(te(j)),
                       line(te(j + 2)), line(te(j + 4)), line(te(j + 6))};
    filter_line(t2, r2, out(2 * j + 2), w);
    const u8 *r1[6] = {line(bo(j - 5)), line(bo(j - 3)), line(bo(j - 1)),
                       line(bo(j + 1)), line(bo(j + 3)), line(bo(j + 5))};
    filter_line(t1, r1, out(2 * j + 1), w);
    const u8 *r3[6] = {line(bo(j - 3)), line(bo(j - 1)), line(bo(j + 1)),
                       line(bo(j + 3)), line(bo(j + 5)), line(bo(j + 7))};
    filter_line(t3, r3, out(2 * j + 3), w);
  }
}

// Horizontal filter taps by sample offset -3 .. 2 (even outputs of MPEG-1)
// and -2 .. 3 (odd outputs); MPEG-2 keeps the even outputs.
QV_AVX2 void upsample_h_avx2(const u8 *src, u8 *dst, int w, int n, bool mpeg2) {
  const taps even1 = {{5, -21, 70, 228, -37, 11}};  // offsets -3 .. 2
  const taps odd1 = {{11, -37, 228, 70, -21, 5}};   // offsets -2 .. 3
  const taps odd2 = {{21, -52, 159, 159, -52, 21}};  // offsets -2 .. 3
  auto at = [w](const u8 *s, int i) {
    return static_cast<int>(s[i < 0 ? 0 : (i > w - 1 ? w - 1 : i)]);
  };
  for (int line = 0; line < n; line++) {
    const u8 *s = src + static_cast<std::size_t>(line) * w;
    u8 *d = dst + static_cast<std::size_t>(line) * 2 * w;
    auto one = [&](int i) {
      auto f = [&](const taps &t, int first) {
        int v = 128;
        for (int k = 0; k < 6; k++) v += t.coef[k] * at(s, i + first + k);
        return static_cast<u8>(clamp255(v >> 8));
      };
      d[2 * i] = mpeg2 ? s[i] : f(even1, -3);
      d[2 * i + 1] = f(mpeg2 ? odd2 : odd1, -2);
    };
    // Samples 3 .. w - 4 have all their taps inside the line.
    int i = 0;
    for (; i < 3 && i < w; i++) one(i);
    for (; i + 8 <= w - 3; i += 8) {
      const u8 *po[6] = {s + i - 2, s + i - 1, s + i, s + i + 1, s + i + 2, s + i + 3};
      const __m128i odd = filter8(mpeg2 ? odd2 : odd1, po);
      __m128i even;
      if (mpeg2) {
        even = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + i));
      } else {
        const u8 *pe[6] = {s + i - 3, s + i - 2, s + i - 1, s + i, s + i + 1, s + i + 2};
        even = filter8(even1, pe);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 2 * i), _mm_unpacklo_epi8(even, odd));
    }
    for (; i < w; i++) one(i);
  }
}

// Eight pixels per step; R, G and B interleaved by byte shuffles.
QV_AVX2 void rgb_line_avx2(const u8 *py, const u8 *pu, const u8 *pv, u8 *out, int n,
                           const int coef[4], bool tga) {
  const __m256i crv = _mm256_set1_epi32(coef[0]), cbu = _mm256_set1_epi32(coef[1]),
                cgu = _mm256_set1_epi32(coef[2]), cgv = _mm256_set1_epi32(coef[3]);
  const __m256i k16 = _mm256_set1_epi32(16), k128 = _mm256_set1_epi32(128),
                ky = _mm256_set1_epi32(76309), half = _mm256_set1_epi32(32768);
  auto bytes = [](__m256i v) QV_AVX2 {
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  };
  // Bytes 0..15 and 16..23 of eight pixels from f = first channel (bytes
  // 0-7) | green (8-15) and l = last channel (bytes 0-7).
  const __m128i m0f = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
  const __m128i m0l = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i m1f = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m1l = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i y = _mm256_mullo_epi32(_mm256_sub_epi32(widen(py + j), k16), ky);
    const __m256i u = _mm256_sub_epi32(widen(pu + j), k128);
    const __m256i v = _mm256_sub_epi32(widen(pv + j), k128);
    const __m256i r = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(y, _mm256_mullo_epi32(crv, v)), half), 16);
    const __m256i g = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(y, _mm256_mullo_epi32(cgu, u)),
                                          _mm256_mullo_epi32(cgv, v)),
                         half),
        16);
    const __m256i b = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(y, _mm256_mullo_epi32(cbu, u)), half), 16);
    const __m128i first = bytes(tga ? b : r), last = bytes(tga ? r : b);
    const __m128i fg = _mm_packus_epi16(first, bytes(g)), l8 = _mm_packus_epi16(last, last);
    u8 *o = out + 3 * j;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                     _mm_or_si128(_mm_shuffle_epi8(fg, m0f), _mm_shuffle_epi8(l8, m0l)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 16),
                     _mm_or_si128(_mm_shuffle_epi8(fg, m1f), _mm_shuffle_epi8(l8, m1l)));
  }
  if (j < n) rgb_line_c(py + j, pu + j, pv + j, out + 3 * j, n - j, coef, tga);
}

}  // namespace

void store_kernels_fast(dsp_kernels &k) {
  if (!__builtin_cpu_supports("avx2")) return;
  k.upsample_v = upsample_v_avx2;
  k.upsample_h = upsample_h_avx2;
  k.rgb_line = rgb_line_avx2;
}

}  // namespace dec

#else

namespace dec {
void store_kernels_fast(dsp_kernels &) {}
}  // namespace dec

#endif
