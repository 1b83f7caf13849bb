// Fast integer inverse DCT shared by both programs, under each program's
// names: init_idct/idct in the encoder, Initialize_Fast_IDCT/Fast_IDCT in
// the decoder.  Blocks are 64 coefficients in raster order, transformed in
// place.
#pragma once

void init_idct();
void idct(short *block);
void Initialize_Fast_IDCT();
void Fast_IDCT(short *block);
