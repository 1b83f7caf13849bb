// Bit writer of the encoder: most significant bit first into outfile.
#pragma once

namespace enc {

void initbits();
void putbits(int val, int n);
void alignbits();
int bitcount();

}  // namespace enc
