// Forward and inverse transform of whole pictures: frame/field DCT
// decision, residual forming, and reconstruction from the dequantised
// blocks.
//
// Block n of macroblock k is blocks[k * block_count + n]; luminance blocks
// 0..3, then chrominance alternating Cb (even n) and Cr (odd n).
#pragma once

#include "encoder/global.h"

namespace enc {

// Fills every coefficient block of the picture (or field) with the DCT of
// cur - pred, in frame or field organisation as mbi[k].dct_type says.
void transform(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
               short blocks[][64]);

// Inverse DCT of every block and addition of the prediction into cur.
void itransform(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                short blocks[][64]);

// Sets dct_type of every macroblock (luminance planes of the prediction
// and of the source picture).
void dct_type_estimation(unsigned char *pred, unsigned char *cur, struct mbinfo *mbi);

// blk[8r+x] = cur[r*lx+x] - pred[r*lx+x] for an 8x8 area.
void sub_pred(unsigned char *pred, unsigned char *cur, int lx, short *blk);

// cur[r*lx+x] = clp[blk[8r+x] + pred[r*lx+x]] for an 8x8 area.
void add_pred(unsigned char *pred, unsigned char *cur, int lx, short *blk);

// Kernel table of sub_pred / add_pred: the portable reference versions
// (*_c) until transfrm_kernels_init selects the fast ones of
// transfrm_x86.cpp, which return exactly the same.
using pred_block_fn = void (*)(unsigned char *pred, unsigned char *cur, int lx, short *blk);
struct transfrm_kernels {
  pred_block_fn sub_pred;
  pred_block_fn add_pred;
  // sub_pred followed by fdct of the block (transform's inner step).
  pred_block_fn sub_fdct;
};
extern transfrm_kernels tr_kernels;
void transfrm_kernels_init();
void transfrm_kernels_fast(transfrm_kernels &k);
void sub_pred_c(unsigned char *pred, unsigned char *cur, int lx, short *blk);
void add_pred_c(unsigned char *pred, unsigned char *cur, int lx, short *blk);
void sub_fdct_c(unsigned char *pred, unsigned char *cur, int lx, short *blk);

}  // namespace enc
