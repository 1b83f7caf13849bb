// Double-precision reference inverse DCT of the decoder (option -r).
#pragma once

namespace dec {

void Initialize_Reference_IDCT();
void Reference_IDCT(short *block);

}  // namespace dec
