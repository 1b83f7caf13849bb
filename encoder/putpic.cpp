#include "encoder/putpic.h"

namespace enc {

// Interface placeholders; the picture layer follows.
void putpict(unsigned char *) {}
void putmvs(int[2][2][2], int[2][2][2], int[2][2], int[2], int, int, int, int) {}
void putmv(int, int) {}

}  // namespace enc
