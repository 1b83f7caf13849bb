// Rate control of the encoder (targets per GOP, picture and macroblock) and
// the VBV delay model.
//
// Sequence:  rc_init_seq() once, rc_init_GOP(np, nb) per GOP.
// Picture:   rc_init_pict(frame) first, rc_start_mb() for the first slice's
//            quantiser, rc_calc_mquant(j) for every macroblock j in raster
//            order, rc_update_pict() after the last macroblock.
// VBV:       calc_vbv_delay() right after each picture start code (sets
//            vbv_delay), vbv_end_of_picture() at the end of each picture.
// Reports go to statfile; warnings to stderr unless quiet.
#pragma once

namespace enc {

// vbv_delay of the picture whose start code was just written (0..65535).
extern int vbv_delay;

// Quantiser value 0..112 -> non-linear quantiser_scale_code 0..31.
extern const unsigned char map_non_linear_mquant[113];

void rc_init_seq();
void rc_init_GOP(int np, int nb);
void rc_init_pict(unsigned char *frame);  // frame: luma plane of the source
int rc_start_mb();
int rc_calc_mquant(int j);
void rc_update_pict();

void calc_actj(unsigned char *frame);         // sets mbinfo[].act
double var_sblk(unsigned char *p, int lx);    // variance of an 8x8 block
// var_sblk goes through var_sblk_kernel: the portable var_sblk_c until
// ratectl_kernels_init selects the SSE2 version (ratectl_x86.cpp), which
// returns exactly the same.
using var_sblk_fn = double (*)(unsigned char *p, int lx);
double var_sblk_c(unsigned char *p, int lx);
extern var_sblk_fn var_sblk_kernel;
void ratectl_kernels_init();
var_sblk_fn var_sblk_fast_version();  // nullptr when not built

void calc_vbv_delay();
void vbv_end_of_picture();

// Puts the controller's private state and the VBV model back to their
// start-up values (for tests that run several sequences in one process).
void rc_reset_state();

}  // namespace enc
