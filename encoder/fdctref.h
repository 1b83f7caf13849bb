// Forward DCT of the encoder: separable 8x8 DCT in double precision,
// rounded with floor(s + 0.499999), no clamping.
#pragma once

namespace enc {

// Fills the basis table; once at start-up.
void init_fdct();
// Forward DCT of one block of 64 values in raster order, in place.
void fdct(short *block);

}  // namespace enc
