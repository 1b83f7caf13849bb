// The 8-point DCT basis both programs' double-precision transforms use:
// c[u][x] = s(u) * cos((pi / 8) * u * (x + 0.5)), s(0) = sqrt(1/8),
// s(u) = 1/2 otherwise.  Computed once, constant afterwards.
#pragma once

namespace qv {

struct DctBasis {
  double c[8][8];
};
const DctBasis &dct_basis();

}  // namespace qv
