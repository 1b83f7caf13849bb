#include "encoder/puthdr.h"

namespace enc {

void putseqhdr() {}
void putseqext() {}
void putseqdispext() {}
void putuserdata(const char *) {}
void putgophdr(int, int) {}
int frametotc(int) { return 0; }
void putpicthdr() {}
void putpictcodext() {}
void putseqend() {}

}  // namespace enc
