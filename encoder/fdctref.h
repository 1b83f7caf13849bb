// Forward DCT of the encoder (double precision).
#pragma once

namespace enc {

void init_fdct();
void fdct(short *block);

}  // namespace enc
