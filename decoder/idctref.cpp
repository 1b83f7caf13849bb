#include "decoder/idctref.h"

namespace dec {

// Placeholder until the transform lands.
void Initialize_Reference_IDCT() {}
void Reference_IDCT(short *) {}

}  // namespace dec
