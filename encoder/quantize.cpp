#include "encoder/quantize.h"

namespace enc {

int quant_intra(short *, short *, int, const unsigned char *, int) { return 1; }
int quant_non_intra(short *, short *, const unsigned char *, int) { return 0; }
void iquant_intra(short *, short *, int, const unsigned char *, int) {}
void iquant_non_intra(short *, short *, const unsigned char *, int) {}
void iquant1_intra(short *, short *, int, const unsigned char *, int) {}
void iquant1_non_intra(short *, short *, const unsigned char *, int) {}

}  // namespace enc
