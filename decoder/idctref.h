// Double-precision reference inverse DCT of the decoder (option -r).
#pragma once

namespace dec {

// Fills the basis table.
void Initialize_Reference_IDCT();
// Inverse DCT of one block of 64 coefficients (raster order) in place,
// rounded with floor(s + 0.5) and clipped to -256..255.
void Reference_IDCT(short *block);

}  // namespace dec
