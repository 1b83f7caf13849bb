#include "encoder/fdctref.h"

#include <cmath>

namespace enc {

// c[u][x] = s(u) * cos((pi/8) * u * (x + 0.5))
double fdct_basis[8][8];

namespace {

double (&c)[8][8] = fdct_basis;
fdct_fn fdct_selected = fdct_c;

}  // namespace

void init_fdct() {
  for (int u = 0; u < 8; u++) {
    double s = (u == 0) ? std::sqrt(0.125) : 0.5;
    for (int x = 0; x < 8; x++) c[u][x] = s * std::cos((0.39269908169872414 * u) * (x + 0.5));
  }
  fdct_fn fast = fdct_fast_version();
  fdct_selected = fast ? fast : fdct_c;
}

void fdct(short *block) { fdct_selected(block); }

// Plain reference kernel; a faster version must give the same results.
void fdct_c(short *block) {
  double tmp[64];
  for (int r = 0; r < 8; r++)
    for (int u = 0; u < 8; u++) {
      double s = 0.0;
      for (int x = 0; x < 8; x++) s += c[u][x] * block[8 * r + x];
      tmp[8 * r + u] = s;
    }
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0.0;
      for (int y = 0; y < 8; y++) s += c[u][y] * tmp[8 * y + v];
      // 0.499999 rather than 0.5: an exact half rounds down
      block[8 * u + v] = (short)(int)std::floor(s + 0.499999);
    }
}

}  // namespace enc
