#include "encoder/fdctref.h"

namespace enc {

// Placeholder until the transform lands.
void init_fdct() {}
void fdct(short *) {}

}  // namespace enc
