#include "encoder/putseq.h"

namespace enc {

// Placeholder until the coding loop lands.
void putseq() {}

}  // namespace enc
