#include "encoder/putbits.h"

#include "encoder/encoder.h"

namespace enc {


void Encoder::initbits() {
  outcnt = 8;
  bytecnt = 0;
}

void Encoder::alignbits() {
  if (outcnt != 8) putbits(0, outcnt);
}

// Computed modulo 2^32 so that a stream beyond 2^31 bits wraps instead of
// overflowing.
int Encoder::bitcount() { return (int)(8u * (unsigned int)bytecnt + (unsigned int)(8 - outcnt)); }

}  // namespace enc
