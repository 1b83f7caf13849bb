#include "encoder/readpic.h"

namespace enc {

// Placeholders until the reader lands.
void readframe(const char *, unsigned char *[]) {}
void read_y_u_v(const char *, unsigned char *[]) {}
void read_yuv(const char *, unsigned char *[]) {}
void read_ppm(const char *, unsigned char *[]) {}
void border_extend(unsigned char *, int, int, int, int) {}
int pbm_getc(std::FILE *) { return -1; }
int pbm_getint(std::FILE *) { return 0; }
void conv444to422(unsigned char *, unsigned char *) {}
void conv422to420(unsigned char *, unsigned char *) {}

}  // namespace enc
