#include "encoder/putbits.h"

#include "encoder/encoder.h"

namespace enc {


void Encoder::initbits() {
  outcnt = 8;
  bytecnt = 0;
}

// Equivalent to shifting the n bits in one at a time, but moves as many bits
// per step as fit into the free part of outbfr.
void Encoder::putbits(int val, int n) {
  if (n <= 0) return;
  if (n > 32) n = 32;
  unsigned int v = (unsigned int)val;
  while (n > 0) {
    int k = n < outcnt ? n : outcnt;
    n -= k;
    unsigned int bits = (v >> n) & ((1u << k) - 1u);
    outbfr = (unsigned char)(((unsigned int)outbfr << k) | bits);
    outcnt -= k;
    if (outcnt == 0) {
      env.check_break();
      outbuf[outpos++] = outbfr;
      if (outpos == OUTBUF_SIZE) flush_stream();
      outcnt = 8;
      bytecnt++;
    }
  }
}

void Encoder::alignbits() {
  if (outcnt != 8) putbits(0, outcnt);
}

// Computed modulo 2^32 so that a stream beyond 2^31 bits wraps instead of
// overflowing.
int Encoder::bitcount() { return (int)(8u * (unsigned int)bytecnt + (unsigned int)(8 - outcnt)); }

}  // namespace enc
