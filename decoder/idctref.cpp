/*
 * Inverts the DCT in two one-dimensional passes, rows into a double-precision temporary and then
 * columns back into the block, so rounding happens once.
 */
#include "decoder/idctref.h"

#include <cmath>

#include "common/dctbasis.h"

namespace dec {

void Initialize_Reference_IDCT() { (void)qv::dct_basis(); }

void Reference_IDCT(short *block) {
  const auto &c = qv::dct_basis().c;
  double tmp[64];
  for (int r = 0; r < 8; r++)
    for (int x = 0; x < 8; x++) {
      double s = 0.0;
      for (int u = 0; u < 8; u++) s += c[u][x] * block[8 * r + u];
      tmp[8 * r + x] = s;
    }
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      double s = 0.0;
      for (int u = 0; u < 8; u++) s += c[u][y] * tmp[8 * u + x];
      // Halves round upward: 2.5 becomes 3 and -2.5 becomes -2.
      int v = (int)std::floor(s + 0.5);
      block[8 * y + x] = (short)((v < -256) ? -256 : ((v > 255) ? 255 : v));
    }
}

}  // namespace dec
