// SSE2 and AVX2 versions of the prediction copies (see predict.h).
#include "common/predict.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include <cstddef>

#include "common/pixel_x86.h"

namespace qv {

namespace {

using u8 = unsigned char;

using qv_x86::load_row;
using qv_x86::predict_row;
using qv_x86::store_row;

// Row by row with every source row loaded for each predicted row: any lx
// and lx2 (field lines interpolated over frame lines).
template <int W, int XH, int YH, bool AVG>
__attribute__((noinline)) void copy_sse2(const u8 *s, u8 *d, int lx, int lx2, int h) {
  for (int j = 0; j < h; j++) {
    __m128i p = predict_row<W, XH, YH>(s, lx);
    if constexpr (AVG) p = _mm_avg_epu8(p, load_row<W>(d));
    store_row<W>(d, p);
    s += lx2;
    d += lx2;
  }
}

// Where the samples of one register come from and go to: a row of W
// samples (16 or 8), or (W 0) two rows of 8, the second off bytes after the
// first.
template <int W>
struct lanes {
  std::ptrdiff_t off;
  __m128i load(const u8 *p) const {
    if constexpr (W)
      return load_row<W>(p);
    else
      return _mm_unpacklo_epi64(load_row<8>(p), load_row<8>(p + off));
  }
  void store(u8 *p, __m128i v) const {
    if constexpr (W) {
      store_row<W>(p, v);
    } else {
      store_row<8>(p, v);
      store_row<8>(p + off, _mm_unpackhi_epi64(v, v));
    }
  }
  // The prediction written to d, averaged with what d holds when AVG.
  template <bool AVG>
  void put(u8 *d, __m128i p) const {
    if constexpr (AVG) p = _mm_avg_epu8(p, load(d));
    store(d, p);
  }
};

// One source row as the vertical interpolation uses it: the samples (XH 0),
// or the rounded-up means m of each sample and its right neighbour with the
// parity x (0 or 1) of their sums.
template <int W, int XH>
struct src_row {
  __m128i m, x;
  void load(const lanes<W> &l, const u8 *s) {
    if constexpr (XH) {
      const __m128i a = l.load(s), b = l.load(s + 1);
      m = _mm_avg_epu8(a, b);
      x = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    } else {
      m = l.load(s);
    }
  }
};

// The vertical interpolation of two source rows: (t + b + 1) >> 1, or with
// XH the four-sample mean (see qv_x86::avg4_rows).
template <int W, int XH>
inline __m128i vmean(const src_row<W, XH> &t, const src_row<W, XH> &b) {
  if constexpr (XH)
    return qv_x86::avg4_rows(t.m, t.x, b.m, b.x);
  else
    return _mm_avg_epu8(t.m, b.m);
}

// f() n times; UNROLL: n is a constant of the caller, and the loop is laid
// out in full.
template <bool UNROLL, class F>
inline __attribute__((always_inline)) void repeat(int n, F &&f) {
  if constexpr (UNROLL) {
#pragma GCC unroll 16
    for (int j = 0; j < n; j++) f();
  } else {
    for (int j = 0; j < n; j++) f();
  }
}

// n rows of registers laid out as l says, the rows of the source and the
// prediction lx apart.  With YH each source row is loaded once: the bottom
// of predicted row j is the top of row j + 1.  UNROLL as for repeat.
template <int W, int XH, int YH, bool AVG, bool UNROLL>
inline __attribute__((always_inline)) void rows_sse2(const lanes<W> &l, const u8 *s, u8 *d,
                                                     std::ptrdiff_t lx, int n) {
  if constexpr (YH == 0) {
    auto row = [&] {
      __m128i p = l.load(s);
      if constexpr (XH) p = _mm_avg_epu8(p, l.load(s + 1));
      l.template put<AVG>(d, p);
      s += lx;
      d += lx;
    };
    repeat<UNROLL>(n, row);
  } else {
    src_row<W, XH> t, b;
    t.load(l, s);
    auto row = [&] {
      s += lx;
      b.load(l, s);
      l.template put<AVG>(d, vmean(t, b));
      t = b;
      d += lx;
    };
    repeat<UNROLL>(n, row);
  }
}

// Where two rows in one register pay (measured): with both half-sample
// steps, whose arithmetic outweighs the extra moves; the other cases are
// bound by loads and stores.
constexpr bool rows_paired(int XH, int YH) { return XH && YH; }

// A column W samples wide of H rows (H 0: h of them).  Blocks 8 wide of a
// fixed height take rows k and k + H / 2 in one register where that pays.
template <int W, int XH, int YH, bool AVG, int H>
inline void column_sse2(const u8 *s, u8 *d, std::ptrdiff_t lx, int h) {
  if constexpr (W == 8 && H > 0 && rows_paired(XH, YH))
    rows_sse2<0, XH, YH, AVG, true>(lanes<0>{H / 2 * lx}, s, d, lx, H / 2);
  else if constexpr (H > 0)
    rows_sse2<W, XH, YH, AVG, true>(lanes<W>{0}, s, d, lx, H);
  else if (h > 0)
    rows_sse2<W, XH, YH, AVG, false>(lanes<W>{0}, s, d, lx, h);
}

// ---- AVX2 ------------------------------------------------------------------

#define QV_AVX2 __attribute__((target("avx2")))

// Two rows of 16 samples in one register: the row at p in the low half, the
// row at p + off in the high half.
QV_AVX2 inline __m256i load2(const u8 *p, std::ptrdiff_t off) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + off));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

QV_AVX2 inline void store2(u8 *p, std::ptrdiff_t off, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p + off), _mm256_extracti128_si256(v, 1));
}

// The 16-sample rows at p and p + off averaged horizontally (see src_row),
// in the low and high halves.
struct src_rows2 {
  __m256i m, x;
  QV_AVX2 void load(const u8 *p, std::ptrdiff_t off) {
    const __m256i a = load2(p, off), b = load2(p + 1, off);
    m = _mm256_avg_epu8(a, b);
    x = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
  }
};

// Both half-sample steps on a block 16 samples wide and H rows high, the
// top half of the block in the low halves of the registers and the bottom
// half in the high halves: rows k and k + H / 2 are predicted together, and
// each pair of source rows is loaded and averaged horizontally once.
template <bool AVG, int H>
QV_AVX2 inline void halves_avx2(const u8 *s, u8 *d, std::ptrdiff_t lx) {
  constexpr int K = H / 2;
  const std::ptrdiff_t half = K * lx;
  src_rows2 t, b;
  t.load(s, half);
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) {
    s += lx;
    b.load(s, half);
    const __m256i e = _mm256_and_si256(_mm256_or_si256(t.x, b.x), _mm256_xor_si256(t.m, b.m));
    __m256i p = _mm256_sub_epi8(_mm256_avg_epu8(t.m, b.m), e);
    if constexpr (AVG) p = _mm256_avg_epu8(p, load2(d, half));
    store2(d, half, p);
    t = b;
    d += lx;
  }
}

// The column kernels of each version, by width, interpolation, averaging
// and height (H 0: h rows).  Each is a function of its own,
// reached by a jump from the size dispatch, with no more set-up than it
// needs itself.
struct sse2_columns {
  template <int W, int XH, int YH, bool AVG, int H>
  __attribute__((noinline)) static void run(const u8 *s, u8 *d, std::ptrdiff_t lx, int h) {
    column_sse2<W, XH, YH, AVG, H>(s, d, lx, h);
  }
};

// The AVX2 version: the SSE2 code in VEX form (unaligned memory operands,
// three operands), and both half-sample steps at once on two rows per
// register for the fixed heights of blocks 16 wide.
struct avx2_columns {
  template <int W, int XH, int YH, bool AVG, int H>
  QV_AVX2 __attribute__((noinline)) static void run(const u8 *s, u8 *d, std::ptrdiff_t lx, int h) {
    if constexpr (W == 16 && H >= 8 && rows_paired(XH, YH))
      halves_avx2<AVG, H>(s, d, lx);
    else
      column_sse2<W, XH, YH, AVG, H>(s, d, lx, h);
  }
};

// Strips of blocks (a run of skipped macroblocks): columns 16 samples wide
// and one 8 wide for the rest, H rows (H 0: h).
template <class C, int XH, int YH, bool AVG, int H>
inline void strip_columns(const u8 *s, u8 *d, int lx2, int w, int h) {
  int x = 0;
  for (; x + 16 <= w; x += 16) C::template run<16, XH, YH, AVG, H>(s + x, d + x, lx2, h);
  if (x < w) C::template run<8, XH, YH, AVG, H>(s + x, d + x, lx2, h);
}

template <class C, int XH, int YH, bool AVG>
__attribute__((noinline)) void strip(const u8 *s, u8 *d, int lx, int lx2, int w, int h) {
  if constexpr (YH) {
    if (lx != lx2) {
      int x = 0;
      for (; x + 16 <= w; x += 16) copy_sse2<16, XH, YH, AVG>(s + x, d + x, lx, lx2, h);
      if (x < w) copy_sse2<8, XH, YH, AVG>(s + x, d + x, lx, lx2, h);
      return;
    }
  }
  if (h == 16) {  // luminance
    strip_columns<C, XH, YH, AVG, 16>(s, d, lx2, w, h);
  } else if (h == 8) {  // chrominance of 4:2:0
    strip_columns<C, XH, YH, AVG, 8>(s, d, lx2, w, h);
  } else {
    strip_columns<C, XH, YH, AVG, 0>(s, d, lx2, w, h);
  }
}

// Blocks 16 or 8 samples wide, the usual heights with their own unrolled
// kernels, and strips of them; other widths take the reference version.
// Only comparisons and a jump to the kernel: no registers to save.
template <class C, int XH, int YH, bool AVG>
inline void pred_columns(const u8 *s, u8 *d, int lx, int lx2, int w, int h) {
  if (!YH || lx == lx2) {
    if (w == 16) {
      if (h == 16) return C::template run<16, XH, YH, AVG, 16>(s, d, lx2, h);
      if (h == 8) return C::template run<16, XH, YH, AVG, 8>(s, d, lx2, h);
      return C::template run<16, XH, YH, AVG, 0>(s, d, lx2, h);
    }
    if (w == 8) {
      if (h == 8) return C::template run<8, XH, YH, AVG, 8>(s, d, lx2, h);
      if (h == 4) return C::template run<8, XH, YH, AVG, 4>(s, d, lx2, h);
      if (h == 16) return C::template run<8, XH, YH, AVG, 16>(s, d, lx2, h);  // 4:2:2
      return C::template run<8, XH, YH, AVG, 0>(s, d, lx2, h);
    }
  } else if constexpr (YH) {  // field lines interpolated over frame lines
    if (w == 16) return copy_sse2<16, XH, YH, AVG>(s, d, lx, lx2, h);
    if (w == 8) return copy_sse2<8, XH, YH, AVG>(s, d, lx, lx2, h);
  }
  if (w > 16 && (w & 7) == 0) return strip<C, XH, YH, AVG>(s, d, lx, lx2, w, h);
  pred_copy_reference.copy[XH][YH][AVG](s, d, lx, lx2, w, h);
}

template <int XH, int YH, bool AVG>
void pred_sse2(const u8 *s, u8 *d, int lx, int lx2, int w, int h) {
  pred_columns<sse2_columns, XH, YH, AVG>(s, d, lx, lx2, w, h);
}

template <int XH, int YH, bool AVG>
QV_AVX2 void pred_avx2(const u8 *s, u8 *d, int lx, int lx2, int w, int h) {
  pred_columns<avx2_columns, XH, YH, AVG>(s, d, lx, lx2, w, h);
}

template <template <int, int, bool> class F>
struct table_of {
  static constexpr pred_copy_kernels k = {
      {{{F<0, 0, false>::f, F<0, 0, true>::f}, {F<0, 1, false>::f, F<0, 1, true>::f}},
       {{F<1, 0, false>::f, F<1, 0, true>::f}, {F<1, 1, false>::f, F<1, 1, true>::f}}}};
};
template <int XH, int YH, bool AVG>
struct sse2_fn {
  static constexpr pred_copy_fn f = pred_sse2<XH, YH, AVG>;
};
template <int XH, int YH, bool AVG>
struct avx2_fn {
  static constexpr pred_copy_fn f = pred_avx2<XH, YH, AVG>;
};

// A whole 4:2:0 macroblock in one function: the three column kernels
// inlined.
template <int XH, int YH, int CXH, int CYH, bool AVG, int H>
void mb420_sse2(const u8 *const s[3], u8 *const d[3], int lx) {
  const std::ptrdiff_t l = lx, c = lx >> 1;
  column_sse2<16, XH, YH, AVG, H>(s[0], d[0], l, H);
  column_sse2<8, CXH, CYH, AVG, H / 2>(s[1], d[1], c, H / 2);
  column_sse2<8, CXH, CYH, AVG, H / 2>(s[2], d[2], c, H / 2);
}

template <int XH, int YH, int CXH, int CYH, bool AVG, int H>
QV_AVX2 void mb420_avx2(const u8 *const s[3], u8 *const d[3], int lx) {
  const std::ptrdiff_t l = lx, c = lx >> 1;
  if constexpr (rows_paired(XH, YH))
    halves_avx2<AVG, H>(s[0], d[0], l);
  else
    column_sse2<16, XH, YH, AVG, H>(s[0], d[0], l, H);
  column_sse2<8, CXH, CYH, AVG, H / 2>(s[1], d[1], c, H / 2);
  column_sse2<8, CXH, CYH, AVG, H / 2>(s[2], d[2], c, H / 2);
}

template <bool AVX2, int XH, int YH, int CXH, int CYH, bool AVG, int H>
constexpr pred_mb_fn mb_kernel() {
  if constexpr (AVX2)
    return mb420_avx2<XH, YH, CXH, CYH, AVG, H>;
  else
    return mb420_sse2<XH, YH, CXH, CYH, AVG, H>;
}

template <bool AVX2, int XH, int YH, int CXH, int CYH>
void mb_fill_avg(pred_mb_kernels &k) {
  k.mb420[XH][YH][CXH][CYH][0] = mb_kernel<AVX2, XH, YH, CXH, CYH, false, 16>();
  k.mb420[XH][YH][CXH][CYH][1] = mb_kernel<AVX2, XH, YH, CXH, CYH, true, 16>();
  k.mb420_16x8[XH][YH][CXH][CYH][0] = mb_kernel<AVX2, XH, YH, CXH, CYH, false, 8>();
  k.mb420_16x8[XH][YH][CXH][CYH][1] = mb_kernel<AVX2, XH, YH, CXH, CYH, true, 8>();
}
template <bool AVX2, int XH, int YH>
void mb_fill_chroma(pred_mb_kernels &k) {
  mb_fill_avg<AVX2, XH, YH, 0, 0>(k);
  mb_fill_avg<AVX2, XH, YH, 0, 1>(k);
  mb_fill_avg<AVX2, XH, YH, 1, 0>(k);
  mb_fill_avg<AVX2, XH, YH, 1, 1>(k);
}
template <bool AVX2>
void mb_fill(pred_mb_kernels &k) {
  mb_fill_chroma<AVX2, 0, 0>(k);
  mb_fill_chroma<AVX2, 0, 1>(k);
  mb_fill_chroma<AVX2, 1, 0>(k);
  mb_fill_chroma<AVX2, 1, 1>(k);
}

}  // namespace

int pred_mb_fast_versions(pred_mb_kernels out[2]) {
  int n = 0;
  __builtin_cpu_init();
  mb_fill<false>(out[n++]);
  if (__builtin_cpu_supports("avx2")) mb_fill<true>(out[n++]);
  return n;
}

bool pred_mb_fast(pred_mb_kernels &k) {
  pred_mb_kernels v[2];
  k = v[pred_mb_fast_versions(v) - 1];
  return true;
}

int pred_copy_fast_versions(pred_copy_kernels out[2]) {
  int n = 0;
  __builtin_cpu_init();  // also before static constructors have run
  out[n++] = table_of<sse2_fn>::k;
  if (__builtin_cpu_supports("avx2")) out[n++] = table_of<avx2_fn>::k;
  return n;
}

bool pred_copy_fast(pred_copy_kernels &k) {
  pred_copy_kernels v[2];
  k = v[pred_copy_fast_versions(v) - 1];
  return true;
}

}  // namespace qv

#else

namespace qv {
bool pred_copy_fast(pred_copy_kernels &) { return false; }
bool pred_mb_fast(pred_mb_kernels &) { return false; }
int pred_mb_fast_versions(pred_mb_kernels[2]) { return 0; }
int pred_copy_fast_versions(pred_copy_kernels[2]) { return 0; }
}  // namespace qv

#endif
