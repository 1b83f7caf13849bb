#include "encoder/motion.h"

namespace enc {

motion_kernels me_kernels = {dist1_c, dist2_c, bdist1_c, bdist2_c, variance_c};

void motion_kernels_init() { me_kernels = {dist1_c, dist2_c, bdist1_c, bdist2_c, variance_c}; }

int dist1_c(const unsigned char *, const unsigned char *, int, int, int, int, int) { return 0; }
int dist2_c(const unsigned char *, const unsigned char *, int, int, int, int) { return 0; }
int bdist1_c(const unsigned char *, const unsigned char *, const unsigned char *, int, int, int,
             int, int, int) {
  return 0;
}
int bdist2_c(const unsigned char *, const unsigned char *, const unsigned char *, int, int, int,
             int, int, int) {
  return 0;
}
int variance_c(const unsigned char *, int) { return 0; }

void motion_estimation(const unsigned char *, const unsigned char *, const unsigned char *,
                       const unsigned char *, const unsigned char *, const unsigned char *, int,
                       int, int, int, struct mbinfo *, int, int) {}

}  // namespace enc
