// Motion-compensated prediction of the encoder.
//
// Builds predframe from the reconstructed reference pictures exactly as a
// decoder forms its prediction: full- and half-sample interpolation, frame,
// field, 16x8 and dual-prime prediction, averaging for bidirectional
// macroblocks, and the constant 128 for intra macroblocks.
#pragma once

#include "encoder/types.h"

namespace enc {

// predict, predict_mb, pred, pred_comp and clearblock are members of
// Encoder (encoder.h):
//   predict(reff, refb, cur, secondfield, mbi)  whole prediction picture (or
//     field) for the current pict_type and pict_struct.  reff = forward
//     reference (oldrefframe), refb = backward reference (newrefframe; while
//     the second field of an I or P frame is coded it holds the first field
//     of the same frame), cur = predframe; secondfield is 1 while the second
//     field of a field-coded frame is coded.
//   predict_mb(...)  one macroblock at luminance position (bx, by); by counts
//     lines of the picture being coded (field lines in a field picture).
//   pred(src, sfield, dst, dfield, lx, w, h, x, y, dx, dy, average)  a w x h
//     luminance area (and the matching chrominance areas) of dst from src;
//     sfield / dfield select odd (1) or even (0) lines when lx is twice the
//     plane width; (x, y) destination position, (dx, dy) vector in half
//     samples; average 0 stores, 1 averages into what is already there.
//   pred_comp(...)  the same for one plane, all values in that plane's units.
//   clearblock(cur, x0, y0, structure)  sets the macroblock at (x0, y0) to 128.
//   calc_DMV(DMV, dmvector, mvx, mvy)  dual-prime vectors DMV[p][t] from the
//     differential vector and the same-parity vector (mvx, mvy); mvy in
//     field units.

// pred_comp computes the block addresses and copies through the shared
// half-sample prediction kernels (common/predict.h) of the kernel table.


}  // namespace enc
