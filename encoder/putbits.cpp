#include "encoder/putbits.h"

namespace enc {

// Placeholder until the bit writer lands.
void initbits() {}
void putbits(int, int) {}
void alignbits() {}
int bitcount() { return 0; }

}  // namespace enc
