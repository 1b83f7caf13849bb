#include "decoder/store.h"

namespace dec {

// Placeholder until the writers land.
void Write_Frame(unsigned char *[], int) {}

}  // namespace dec
