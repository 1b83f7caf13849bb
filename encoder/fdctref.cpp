#include "encoder/fdctref.h"

#include "common/dctbasis.h"

#include <cmath>

namespace enc {

namespace {

// The shared basis, aligned for the vector kernels, and transposed.
struct Basis {
  alignas(32) double c[8][8];   // c[u][x] = s(u) * cos((pi/8) * u * (x + 0.5))
  alignas(32) double ct[8][8];  // ct[x][u] = c[u][x]
  // Out of line, so that basis() stays small enough to inline into the
  // table getters the kernels call for every block.
  __attribute__((noinline)) Basis() {
    const qv::DctBasis &b = qv::dct_basis();
    for (int u = 0; u < 8; u++)
      for (int x = 0; x < 8; x++) ct[x][u] = c[u][x] = b.c[u][x];
  }
};

const Basis &basis() {
  static const Basis b;
  return b;
}

}  // namespace

const fdct_table &fdct_basis() { return basis().c; }
const fdct_table &fdct_basis_transposed() { return basis().ct; }

void fdct(short *block) {
  static const fdct_fn f = [] {
    fdct_fn fast = fdct_fast_version();
    return fast ? fast : fdct_c;
  }();
  f(block);
}

// Plain reference kernel; a faster version must give the same results.
void fdct_c(short *block) {
  const fdct_table &c = fdct_basis();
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
