// SSE2 versions of the decoder's inner loops (see dsp.h): block addition
// into the picture, placement of intra blocks, the saturation with mismatch
// control, and clearing and testing blocks.
#include "decoder/dsp.h"

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>

#include "common/pixel_x86.h"

namespace dec {

namespace {

using u8 = unsigned char;

using qv_x86::load_row;
using qv_x86::store_row;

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

// The flat blocks of dc_block_is_flat: the constant v added with unsigned
// saturation, as its positive part added and its negative part (at most
// 255: -256 clears a sample as -255 does) subtracted.
void dc_store_clear_sse2(short *bp, u8 *rfp, int iincr) {
  const int v = dc_block_value(bp[0]);
  bp[0] = bp[63] = 0;
  const __m128i up = _mm_set1_epi8((char)(v > 0 ? v : 0));
  const __m128i down = _mm_set1_epi8((char)(v < -255 ? 255 : v < 0 ? -v : 0));
  for (int i = 0; i < 8; i++, rfp += iincr)
    store_row<8>(rfp, _mm_subs_epu8(_mm_adds_epu8(load_row<8>(rfp), up), down));
}

void dc_put_clear_sse2(short *bp, u8 *rfp, int iincr) {
  const __m128i v = _mm_set1_epi8((char)Clip[dc_block_value(bp[0]) + 128]);
  bp[0] = bp[63] = 0;
  for (int i = 0; i < 8; i++, rfp += iincr) store_row<8>(rfp, v);
}

}  // namespace

void dsp_kernels_fast(dsp_kernels &k) {
  k.dc_store_clear[0] = dc_put_clear_sse2;
  k.dc_store_clear[1] = dc_store_clear_sse2;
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
