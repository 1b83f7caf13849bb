// Block coefficient coding: DC differential and run/level codes of one
// quantised 8x8 block (raster order), scanned by altscan.
#pragma once

namespace enc {

// DC predictors per colour component (0 Y, 1 Cb, 2 Cr); the picture coder
// resets them, putintrablk updates the one it uses.
extern int dc_dct_pred[3];

// Intra block of colour component cc; Table B-15 for the AC codes when
// intravlc is set.
void putintrablk(short *blk, int cc);
// Non-intra block (at least one non-zero coefficient), always Table B-14.
void putnonintrablk(short *blk);

}  // namespace enc
