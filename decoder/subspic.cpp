#include "decoder/subspic.h"

namespace dec {

// Placeholder until picture substitution lands.
void Substitute_Frame_Buffer(int, int) {}

}  // namespace dec
