// The decoder's double-precision reference inverse DCT against the direct
// formula, and its clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/idct.h"
#include "decoder/idctref.h"

namespace {

// Value at sample x of the orthonormal 8-point DCT cosine u. The scale is built in, so a product
// of two needs no further factor.
double basis(int u, int x) {
  return (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos(M_PI / 8.0 * u * (x + 0.5));
}

TEST(ReferenceIdct, MatchesDirectFormulaAndClips) {
  dec::Initialize_Reference_IDCT();
  std::mt19937 rng(99);
  for (int range : {5, 300, 2048}) {
    std::uniform_int_distribution<int> dist(-range, range - 1);
    for (int b = 0; b < 300; b++) {
      short blk[64], in[64];
      // Every fourth block keeps only coefficients 0 to 9 in raster order, which tests sparse
      // input. The copy in stays intact because the transform overwrites blk.
      for (int k = 0; k < 64; k++) in[k] = blk[k] = (short)(b % 4 == 0 && k > 9 ? 0 : dist(rng));
      dec::Reference_IDCT(blk);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          double s = 0;
          for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++) s += basis(v, y) * basis(u, x) * in[8 * v + u];
          if (std::fabs(s - std::floor(s) - 0.5) < 1e-9) continue;  // a tie: either side
          // floor rounds negatives to nearest too: -2.7 gives floor(-2.2) = -3, where a bare cast
          // of -2.2 would give -2.
          int want = (int)std::floor(s + 0.5);
          want = want < -256 ? -256 : (want > 255 ? 255 : want);
          ASSERT_EQ(blk[8 * y + x], want) << "range " << range << " block " << b;
        }
    }
  }
}

TEST(ReferenceIdct, ZeroAndDcBlocksAgreeWithFastIdct) {
  dec::Initialize_Reference_IDCT();
  Initialize_Fast_IDCT();
  // By the formula a DC-only block is flat at d/8: 37 gives 4.625, so 5, while 2040 and -2048 land
  // exactly on the limits 255 and -256.
  for (int d : {0, 8, 37, -37, 2040, -2048}) {
    short a[64] = {}, b[64] = {};
    a[0] = b[0] = (short)d;
    dec::Reference_IDCT(a);
    Fast_IDCT(b);
    for (int k = 0; k < 64; k++) { ASSERT_EQ(a[k], b[k]) << "d=" << d; }
  }
}

}  // namespace
