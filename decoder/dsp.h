// Kernel table of the decoder's inner loops: prediction block copies with
// half-sample interpolation and averaging, the addition of inverse
// transformed blocks into the picture, and the saturation with mismatch
// control of a coefficient block.
//
// Two constant tables, each built once: the portable reference versions
// (recon.cpp, getpic.cpp, store.cpp) and the best for this machine, with the
// SSE2 / AVX2 versions of recon_x86.cpp and store_x86.cpp where they are
// built.  A decoder holds a pointer to one of them.  Every version gives
// exactly the results of the reference one.
#pragma once

#include "common/idct.h"
#include "common/predict.h"
#include "common/mpeg.h"

namespace dec {

// Prediction of a w x h block from s into d, both with line distance lx2;
// lx is the distance of the lines combined by vertical interpolation.
// Table index [xh][yh][average].  The shared kernels of common/predict.h.
using pred_copy_fn = qv::pred_copy_fn;
// 8 x 8 block bp into the picture at rfp (line distance iincr): add clips
// Clip[bp + rfp], put clips Clip[bp + 128] (intra blocks).  bp holds
// inverse DCT output, -256..255.
using block_store_fn = void (*)(const short *bp, unsigned char *rfp, int iincr);

// Chroma upsampling and colour conversion of the PPM and TGA writers
// (store.cpp).  upsample_v: a w x h 4:2:0 chroma plane to w x 2h lines,
// from the frame or (progressive false) field by field; upsample_h: n lines
// of w samples to 2w, with the MPEG-2 or the MPEG-1 filter; rgb_line: n
// pixels from their Y, Cb and Cr samples to R, G, B bytes (B, G, R for
// tga) with the coefficients crv, cbu, cgu, cgv.
using upsample_v_fn = void (*)(const unsigned char *src, unsigned char *dst, int w, int h,
                               bool progressive);
using upsample_h_fn = void (*)(const unsigned char *src, unsigned char *dst, int w, int n,
                               bool mpeg2);
using rgb_line_fn = void (*)(const unsigned char *py, const unsigned char *pu,
                             const unsigned char *pv, unsigned char *out, int n,
                             const int coef[4], bool tga);

struct layer_state;
class Decoder;
// The MPEG-2 coefficient loop of one block without data partitioning, of
// one kind (index 0 non-intra, 1 intra with Table B-14, 2 intra with Table
// B-15): bits from the layer d.ld names, quantiser state of L, coefficients
// from position first_pos into blk with matrix W.  Returns -1 when the
// block is done (end of block or an error), or the position of the next
// coefficient when the loop stopped at the window's or the packet's end,
// where the reference loop of getblk.cpp goes on.
using mpeg2_block_fn = int (*)(Decoder &d, const layer_state *L, short *blk, int first_pos,
                               const int *W);
// The three kinds (nullptr: no fast version).
using mpeg2_coeff_fn = const mpeg2_block_fn *;

struct Slice;
// The macroblocks of a slice after its header, decoded from a local bit
// cache (getslice_fast.cpp) for streams where Decoder::fast_slice_applies():
// the same as the slice loop of getpic.cpp.  Returns 0 when the slice ended,
// -1 when the picture's last macroblock was decoded.
using slice_fn = int (*)(Decoder &d, Slice &sl, int MBAmax);

struct dsp_kernels {
  pred_copy_fn pred[2][2][2];
  // A 4:2:0 macroblock's three copies in one (common/predict.h), by
  // [xh][yh][chroma xh][chroma yh][average].
  qv::pred_mb_fn pred_mb420[2][2][2][2][2];
  qv::pred_mb_fn pred_mb420_16x8[2][2][2][2][2];
  block_store_fn add_block;
  block_store_fn put_block;
  void (*saturate)(short *bp);
  // True when all 64 coefficients are zero.
  bool (*zero_block)(const short *bp);
  // Sets all 64 coefficients to zero.
  void (*clear_block)(short *bp);
  // By kind (see mpeg2_block_fn); nullptr: getblk.cpp's own loop (the
  // reference).
  mpeg2_block_fn mpeg2_block[3];
  upsample_v_fn upsample_v;
  upsample_h_fn upsample_h;
  rgb_line_fn rgb_line;
  // The fast integer inverse DCT (common/idct.h, of the same choice).
  idct_fn idct;
  // Saturation (index 1: MPEG-2 saturation and mismatch control), inverse
  // DCT and addition (index 1) or placement of a block in one kernel; the
  // same as Saturate, the inverse DCT and add_block / put_block one after the
  // other.  nullptr: those steps one by one.
  idct_store_fn idct_store[2][2];
  // idct_store[0][add] leaving the coefficient block cleared (nullptr: none).
  idct_store_fn idct_store_clear[2];
  // idct_store_clear[add] for a block that dc_block_is_flat accepts: the
  // constant its transform gives added to or placed at the 8 x 8 samples,
  // the block left cleared.
  idct_store_fn dc_store_clear[2];
  // form_prediction copies a 4:2:0 macroblock that lies inside the
  // reference without going through the clamping of each component (the
  // same result); tests give a decoder a copy of a table with it off to
  // compare both ways.
  bool prediction_shortcut;
  // nullptr: the slice loop of getpic.cpp on the layer's bit reader.
  slice_fn slice;
};

// The two tables (built on first use, constant afterwards).
const dsp_kernels &dsp_kernels_portable();
const dsp_kernels &dsp_kernels_best();
// The table a decoder uses: the portable one when asked for.
inline const dsp_kernels &dsp_kernels_for(bool portable) {
  return portable ? dsp_kernels_portable() : dsp_kernels_best();
}
void dsp_kernels_fast(dsp_kernels &k);
void store_kernels_fast(dsp_kernels &k);  // store_x86.cpp

// Clip table: Clip[i] = i limited to 0..255, valid for -384 .. 639 (the one
// of common/mpeg.h).
inline constexpr const unsigned char *Clip = qv::clip;

// True when the fast inverse DCT of a block holding only dc (-2048..2047)
// at 0 and last (-1..1) at 63 is the constant dc_block_value(dc) in all 64
// places: always without last; with it (the mismatch control's lone 1 of
// an MPEG-2 block of an even sum), except where dc % 8 is 3, 4 or 5, where
// the last coefficient tips some samples' rounding
// (tests/dec_dsp_kernels_test.cpp checks every such block).
inline bool dc_block_is_flat(int dc, int last) {
  return (unsigned)(dc + 2048) < 4096u && (last == 0 || (unsigned)((dc & 7) - 3) > 2u);
}
// That constant: the row pass leaves 8 * dc, the column pass
// (8 * dc + 32) >> 6, clipped to -256..255.
inline int dc_block_value(int dc) {
  const int v = (dc + 4) >> 3;
  return v < -256 ? -256 : v > 255 ? 255 : v;
}

// Reference versions.
void dc_store_clear_c(short *bp, unsigned char *rfp, int iincr);
void dc_put_clear_c(short *bp, unsigned char *rfp, int iincr);
void add_block_c(const short *bp, unsigned char *rfp, int iincr);
void put_block_c(const short *bp, unsigned char *rfp, int iincr);
void saturate_c(short *bp);
bool zero_block_c(const short *bp);
void upsample_v_c(const unsigned char *src, unsigned char *dst, int w, int h, bool progressive);
void upsample_h_c(const unsigned char *src, unsigned char *dst, int w, int n, bool mpeg2);
void rgb_line_c(const unsigned char *py, const unsigned char *pu, const unsigned char *pv,
                unsigned char *out, int n, const int coef[4], bool tga);
void clear_block_c(short *bp);
// The cached-bit version of getblk_fast.cpp (nullptr when not built).
mpeg2_coeff_fn mpeg2_coefficients_fast_version();
// The slice loop of getslice_fast.cpp (nullptr when not built).
slice_fn fast_slice_version();

}  // namespace dec
