#include "encoder/writepic.h"

namespace enc {

// Placeholder until the writer lands.
void writeframe(const char *, unsigned char *[]) {}

}  // namespace enc
