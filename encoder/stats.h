// Per-picture quality and macroblock statistics on statfile.
#pragma once

namespace enc {

// Writes the Y/U/V variance, MSE and SNR lines for the picture just coded
// (a frame, or the field given by pict_struct).
void calcSNR(unsigned char *org[3], unsigned char *rec[3]);

// Measures one plane area of h lines of w samples, lines lx bytes apart:
// variance of the source and mean squared error (0.00001 when exact).
void calcSNR1(const unsigned char *org, const unsigned char *rec, int lx,
              int w, int h, double *pv, double *pe);

// Writes the macroblock counts, the macroblock_type map and the mquant map
// of the picture just coded.
void stats();

}  // namespace enc
