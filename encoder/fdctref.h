// Forward DCT of the encoder: separable 8x8 DCT in double precision,
// rounded with floor(s + 0.499999), no clamping.
#pragma once

namespace enc {

// Forward DCT with the version for this machine (the best kernel table).
void fdct(short *block);
// The portable reference version; every faster one matches it exactly.
void fdct_c(short *block);

// Basis table: fdct_basis()[u][x] = s(u) * cos((pi/8) * u * (x + 0.5)),
// and transposed, fdct_basis_transposed()[x][u] (32-byte aligned); built
// at the first use, constant afterwards.
using fdct_table = double[8][8];
const fdct_table &fdct_basis();
const fdct_table &fdct_basis_transposed();

using fdct_fn = void (*)(short *block);
// The SSE2 / AVX2 version for this machine (transfrm_x86.cpp), or nullptr.
fdct_fn fdct_fast_version();
// Every fast version this machine can run, for the kernel checker; returns
// their number.
int fdct_fast_versions(fdct_fn out[2]);

}  // namespace enc
