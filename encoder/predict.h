// Motion-compensated prediction of the encoder.
//
// Builds predframe from the reconstructed reference pictures exactly as a
// decoder forms its prediction: full- and half-sample interpolation, frame,
// field, 16x8 and dual-prime prediction, averaging for bidirectional
// macroblocks, and the constant 128 for intra macroblocks.
#pragma once

#include "encoder/global.h"

namespace enc {

// Whole prediction picture (or field) for the current pict_type and
// pict_struct.  reff = forward reference (oldrefframe), refb = backward
// reference (newrefframe; while the second field of an I or P frame is coded
// it holds the first field of the same frame), cur = predframe.
// secondfield is 1 while the second field of a field-coded frame is coded.
void predict(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[],
             int secondfield, struct mbinfo *mbi);

// One macroblock at luminance position (bx, by); by counts lines of the
// picture being coded (field lines in a field picture); lx = width.
void predict_mb(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[], int lx,
                int bx, int by, int pict_type, int pict_struct, int mb_type,
                int motion_type, int secondfield, int MV[2][2][2], int mv_field_sel[2][2],
                int dmvector[2]);

// A w x h luminance area (and the matching chrominance areas) of dst from
// src.  sfield / dfield select odd (1) or even (0) lines when lx is twice
// the plane width; (x, y) destination position, (dx, dy) vector in half
// samples; average 0 stores, 1 averages into what is already there.
void pred(unsigned char *src[], int sfield, unsigned char *dst[], int dfield, int lx, int w,
          int h, int x, int y, int dx, int dy, int average);

// The same for one plane, all values in that plane's units.
void pred_comp(unsigned char *src, unsigned char *dst, int lx, int w, int h, int x, int y,
               int dx, int dy, int average);

// pred_comp goes through pred_comp_kernel: the portable pred_comp_c until
// predict_kernels_init selects the SSE2 version (predict_x86.cpp), which
// gives exactly the same prediction.
using pred_comp_fn = void (*)(unsigned char *src, unsigned char *dst, int lx, int w, int h, int x,
                              int y, int dx, int dy, int average);
void pred_comp_c(unsigned char *src, unsigned char *dst, int lx, int w, int h, int x, int y,
                 int dx, int dy, int average);
extern pred_comp_fn pred_comp_kernel;
void predict_kernels_init();
pred_comp_fn pred_comp_fast_version();  // nullptr when not built

// Dual-prime vectors DMV[p][t] from the differential vector and the
// same-parity vector (mvx, mvy); mvy in field units.
void calc_DMV(int DMV[][2], int *dmvector, int mvx, int mvy);

// Sets the macroblock at luminance position (x0, y0) to 128 in all planes.
void clearblock(unsigned char *cur[], int x0, int y0);

}  // namespace enc
