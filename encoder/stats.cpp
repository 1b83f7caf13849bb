#include "encoder/stats.h"

namespace enc {

// Interface placeholders; the statistics follow.
void calcSNR(unsigned char *[3], unsigned char *[3]) {}
void calcSNR1(const unsigned char *, const unsigned char *, int, int, int, double *pv, double *pe) {
  *pv = 0.0;
  *pe = 0.0;
}
void stats() {}

}  // namespace enc
