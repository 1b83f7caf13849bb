#include "encoder/putvlc.h"

namespace enc {

void putDClum(int) {}
void putDCchrom(int) {}
void putDC(const sVLCtable *, int) {}
void putACfirst(int, int) {}
void putAC(int, int, int) {}
void putaddrinc(int) {}
void putmbtype(int, int) {}
void putmotioncode(int) {}
void putdmv(int) {}
void putcbp(int) {}

}  // namespace enc
