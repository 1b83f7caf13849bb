// Fast integer inverse DCT shared by both programs, under each program's
// names: init_idct/idct in the encoder, Initialize_Fast_IDCT/Fast_IDCT in
// the decoder.  Blocks are 64 coefficients in raster order, transformed in
// place.
#pragma once

// idct runs the fastest version of the transform for this machine (chosen
// at its first use); init_idct and Initialize_Fast_IDCT only make that
// choice early.  idct_c is the portable reference version, which every
// faster one matches exactly.
void init_idct();
void idct(short *block);
void idct_c(short *block);

using idct_fn = void (*)(short *block);
// The SSE2 / AVX2 version for this machine (idct_x86.cpp), or nullptr.
idct_fn idct_fast_version();
// Every fast version this machine can run, for the kernel checker; returns
// their number.
int idct_fast_versions(idct_fn out[2]);

// The decoder's whole reconstruction of a block in one kernel: with
// saturate, the saturation to -2048..2047 and mismatch control of MPEG-2
// coefficients; then the transform; then the result added to the 8 x 8
// samples at dst (add) or placed around 128, clipped to 0..255.  Equal to
// those steps one after the other with the reference versions.  nullptr
// in a build with the portable versions only.
using idct_store_fn = void (*)(short *block, unsigned char *dst, int stride);
idct_store_fn idct_store_fast_version(bool saturate, bool add);
// Every fast version of that kernel this machine runs (SSE2, AVX2), for the
// kernel checker and the benchmark; returns their number.
int idct_store_fast_versions(bool saturate, bool add, idct_store_fn out[2]);
// The same without saturation, leaving the block's 64 coefficients zero.
idct_store_fn idct_store_clear_fast_version(bool add);
int idct_store_clear_fast_versions(bool add, idct_store_fn out[2]);

// The kernels of one choice, built once and constant afterwards: the
// portable reference versions (store entries nullptr: the steps one by
// one), or the fastest this machine runs.
struct idct_kernels {
  idct_fn idct;
  idct_store_fn store[2][2];  // [saturate][add]
  idct_store_fn store_clear[2];  // [add]: store[0][add], then the block cleared
};
const idct_kernels &idct_kernels_for(bool portable);

void Initialize_Fast_IDCT();
void Fast_IDCT(short *block);
