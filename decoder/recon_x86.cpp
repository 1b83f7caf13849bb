// SSE2 versions of the decoder's inner loops (see dsp.h): prediction copies
// of blocks 16 or 8 samples wide, block addition into the picture and the
// saturation with mismatch control.
#include "decoder/dsp.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include "common/pixel_x86.h"

namespace dec {

namespace {

using u8 = unsigned char;

using qv_x86::predict_row;
using qv_x86::load_row;
using qv_x86::store_row;

template <int W, int XH, int YH, bool AVG>
void copy_sse2(const u8 *s, u8 *d, int lx, int lx2, int h) {
  for (int j = 0; j < h; j++) {
    __m128i p = predict_row<W, XH, YH>(s, lx);
    if constexpr (AVG) p = _mm_avg_epu8(p, load_row<W>(d));
    store_row<W>(d, p);
    s += lx2;
    d += lx2;
  }
}

// Blocks 16 or 8 samples wide, and strips of several (a run of skipped
// macroblocks), as columns 16 and 8 samples wide; other widths take the
// reference version.
template <int XH, int YH, bool AVG>
void pred_sse2(const u8 *s, u8 *d, int lx, int lx2, int w, int h) {
  if (w == 16) {
    copy_sse2<16, XH, YH, AVG>(s, d, lx, lx2, h);
  } else if (w == 8) {
    copy_sse2<8, XH, YH, AVG>(s, d, lx, lx2, h);
  } else if (w > 16 && (w & 7) == 0) {
    int x = 0;
    for (; x + 16 <= w; x += 16) copy_sse2<16, XH, YH, AVG>(s + x, d + x, lx, lx2, h);
    if (x < w) copy_sse2<8, XH, YH, AVG>(s + x, d + x, lx, lx2, h);
  } else {
    pred_copy_c[XH][YH][AVG](s, d, lx, lx2, w, h);
  }
}

// Clip[bp + p] for the residual bp (-256..255) and the samples p: the
// clip table covers -384..639, where it equals the clamp to 0..255.
void add_block_sse2(const short *bp, u8 *rfp, int iincr) {
  const __m128i *b = reinterpret_cast<const __m128i *>(bp);
  __m128i r[8], any = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) any = _mm_or_si128(any, r[i] = _mm_loadu_si128(b + i));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff) return;
  const __m128i z = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) {
    __m128i s = _mm_adds_epi16(r[i], _mm_unpacklo_epi8(load_row<8>(rfp), z));
    store_row<8>(rfp, _mm_packus_epi16(s, s));
    rfp += iincr;
  }
}

void put_block_sse2(const short *bp, u8 *rfp, int iincr) {
  const __m128i *b = reinterpret_cast<const __m128i *>(bp);
  const __m128i mid = _mm_set1_epi16(128);
  for (int i = 0; i < 8; i++) {
    __m128i s = _mm_adds_epi16(_mm_loadu_si128(b + i), mid);
    store_row<8>(rfp, _mm_packus_epi16(s, s));
    rfp += iincr;
  }
}

void saturate_sse2(short *bp) {
  __m128i v[8];
  __m128i *b = reinterpret_cast<__m128i *>(bp);
  for (int i = 0; i < 8; i++) v[i] = _mm_loadu_si128(b + i);
  qv_x86::saturate_rows(v);
  for (int i = 0; i < 8; i++) _mm_storeu_si128(b + i, v[i]);
}

bool zero_block_sse2(const short *bp) {
  const __m128i *b = reinterpret_cast<const __m128i *>(bp);
  __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(b), _mm_loadu_si128(b + 1)),
                             _mm_or_si128(_mm_loadu_si128(b + 2), _mm_loadu_si128(b + 3)));
  any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(b + 4), _mm_loadu_si128(b + 5)),
                                       _mm_or_si128(_mm_loadu_si128(b + 6), _mm_loadu_si128(b + 7))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff;
}

// Eight vector stores, written out: as a loop (or a memset) the compiler
// makes a string store of it, whose start-up costs more than the clearing.
void clear_block_sse2(short *bp) {
  __m128i *b = reinterpret_cast<__m128i *>(bp);
  const __m128i z = _mm_setzero_si128();
  _mm_storeu_si128(b, z);
  _mm_storeu_si128(b + 1, z);
  _mm_storeu_si128(b + 2, z);
  _mm_storeu_si128(b + 3, z);
  _mm_storeu_si128(b + 4, z);
  _mm_storeu_si128(b + 5, z);
  _mm_storeu_si128(b + 6, z);
  _mm_storeu_si128(b + 7, z);
}

}  // namespace

void dsp_kernels_fast(dsp_kernels &k) {
  k.pred[0][0][0] = pred_sse2<0, 0, false>;
  k.pred[0][0][1] = pred_sse2<0, 0, true>;
  k.pred[0][1][0] = pred_sse2<0, 1, false>;
  k.pred[0][1][1] = pred_sse2<0, 1, true>;
  k.pred[1][0][0] = pred_sse2<1, 0, false>;
  k.pred[1][0][1] = pred_sse2<1, 0, true>;
  k.pred[1][1][0] = pred_sse2<1, 1, false>;
  k.pred[1][1][1] = pred_sse2<1, 1, true>;
  k.add_block = add_block_sse2;
  k.put_block = put_block_sse2;
  k.saturate = saturate_sse2;
  k.zero_block = zero_block_sse2;
  k.clear_block = clear_block_sse2;
}

}  // namespace dec

#else

namespace dec {
void dsp_kernels_fast(dsp_kernels &) {}
}  // namespace dec

#endif
