// Rate control of the encoder (targets per GOP, picture and macroblock) and
// the VBV delay model.
//
// Sequence:  rc_init_seq() once, rc_init_GOP(np, nb) per GOP.
// Picture:   rc_init_pict(frame) first, rc_start_mb() for the first slice's
//            quantiser, rc_calc_mquant(j) for every macroblock j in raster
//            order, rc_update_pict() after the last macroblock.
// VBV:       calc_vbv_delay() right after each picture start code (sets
//            vbv_delay), vbv_end_of_picture() at the end of each picture.
// Reports go to statout; warnings to the log unless quiet.  The functions
// are members of Encoder (encoder.h), the state is its RateControl part.
#pragma once

namespace enc {

// Quantiser value 0..112 -> non-linear quantiser_scale_code 0..31.
extern const unsigned char map_non_linear_mquant[113];

// var_sblk (the variance of an 8x8 block, a member of Encoder) goes
// through the kernel table: the portable var_sblk_c or the SSE2 version
// (ratectl_x86.cpp), which returns exactly the same.
using var_sblk_fn = double (*)(unsigned char *p, int lx);
double var_sblk_c(unsigned char *p, int lx);
var_sblk_fn var_sblk_fast_version();  // nullptr when not built

}  // namespace enc
