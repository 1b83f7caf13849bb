// Forward and inverse transform of whole pictures: frame/field DCT
// decision, residual forming, and reconstruction from the dequantised
// blocks.
//
// Block n of macroblock k is blocks[k * block_count + n]; luminance blocks
// 0..3, then chrominance alternating Cb (even n) and Cr (odd n).
#pragma once

#include "encoder/types.h"

namespace enc {

// transform, itransform and dct_type_estimation are members of Encoder
// (encoder.h); the kernels below are pure functions of their arguments.

// Kernel table of sub_pred (blk[8r+x] = cur[r*lx+x] - pred[r*lx+x] for an
// 8x8 area) and add_pred (cur[r*lx+x] = clp[blk[8r+x] + pred[r*lx+x]]): the portable reference versions
// (*_c) and the fast ones of transfrm_x86.cpp, which return exactly the
// same.
using pred_block_fn = void (*)(unsigned char *pred, unsigned char *cur, int lx, short *blk);
struct transfrm_kernels {
  pred_block_fn sub_pred;
  pred_block_fn add_pred;
  // sub_pred followed by fdct of the block (transform's inner step).
  pred_block_fn sub_fdct;
};
void transfrm_kernels_fast(transfrm_kernels &k);
void sub_pred_c(unsigned char *pred, unsigned char *cur, int lx, short *blk);
void add_pred_c(unsigned char *pred, unsigned char *cur, int lx, short *blk);
void sub_fdct_c(unsigned char *pred, unsigned char *cur, int lx, short *blk);

}  // namespace enc
