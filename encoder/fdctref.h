// Forward DCT of the encoder: separable 8x8 DCT in double precision,
// rounded with floor(s + 0.499999), no clamping.
#pragma once

namespace enc {

// Fills the basis table and selects the version of the transform for this
// machine; once at start-up.
void init_fdct();
// Forward DCT of one block of 64 values in raster order, in place.
void fdct(short *block);
// The portable reference version; every faster one matches it exactly.
void fdct_c(short *block);

// Basis table: fdct_basis[u][x] = s(u) * cos((pi/8) * u * (x + 0.5)).
extern double fdct_basis[8][8];

using fdct_fn = void (*)(short *block);
// The SSE2 / AVX2 version for this machine (transfrm_x86.cpp), or nullptr;
// called by init_fdct after the basis is filled.
fdct_fn fdct_fast_version();
// Every fast version this machine can run, for the kernel checker (after
// init_fdct); returns their number.
int fdct_fast_versions(fdct_fn out[2]);

}  // namespace enc
