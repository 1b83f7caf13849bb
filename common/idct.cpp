#include "common/idct.h"

// Placeholder until the transform lands.
void init_idct() {}
void idct(short *) {}
void Initialize_Fast_IDCT() { init_idct(); }
void Fast_IDCT(short *block) { idct(block); }
