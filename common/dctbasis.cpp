/*
 * Fills the table inside a static's initialiser, so concurrent first callers share one finished
 * copy; row 0 is flat, about 0.354.
 */
#include "common/dctbasis.h"

#include <cmath>

namespace qv {

const DctBasis &dct_basis() {
  static const DctBasis basis = [] {
    DctBasis b{};
    for (int u = 0; u < 8; u++) {
      double s = (u == 0) ? std::sqrt(0.125) : 0.5;
      for (int x = 0; x < 8; x++) b.c[u][x] = s * std::cos((0.39269908169872414 * u) * (x + 0.5));
    }
    return b;
  }();
  return basis;
}

}  // namespace qv
