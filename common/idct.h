// Fast integer inverse DCT shared by both programs, under each program's
// names: init_idct/idct in the encoder, Initialize_Fast_IDCT/Fast_IDCT in
// the decoder.  Blocks are 64 coefficients in raster order, transformed in
// place.
#pragma once

// init_idct (or Initialize_Fast_IDCT) also selects the version of the
// transform for this machine; idct_c is the portable reference version,
// which every faster one matches exactly.
void init_idct();
void idct(short *block);
void idct_c(short *block);

using idct_fn = void (*)(short *block);
// The SSE2 / AVX2 version for this machine (idct_x86.cpp), or nullptr.
idct_fn idct_fast_version();
// Every fast version this machine can run, for the kernel checker; returns
// their number.
int idct_fast_versions(idct_fn out[2]);
void Initialize_Fast_IDCT();
void Fast_IDCT(short *block);
