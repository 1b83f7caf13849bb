// Per-picture quality and macroblock statistics on statout.
#pragma once

namespace enc {

// calcSNR(org, rec) (the Y/U/V variance, MSE and SNR lines of the picture
// just coded: a frame, or the field given by pict_struct), calcSNR1 (one
// plane area of h lines of w samples, lines lx bytes apart: variance of the
// source and mean squared error, 0.00001 when exact) and stats() (the
// macroblock counts, the macroblock_type map and the mquant map) are
// members of Encoder (encoder.h).

// The portable reference version of calcSNR1 and the version in use; the
// fast one (stats_x86.cpp) sums in integers, which gives the same doubles,
// since every partial sum of the reference is an exactly representable
// integer.
using calcsnr1_fn = void (*)(const unsigned char *org, const unsigned char *rec, int lx, int w,
                             int h, double *pv, double *pe);
void calcSNR1_c(const unsigned char *org, const unsigned char *rec, int lx, int w, int h,
                double *pv, double *pe);
calcsnr1_fn calcSNR1_fast_version();  // nullptr when not built

}  // namespace enc
