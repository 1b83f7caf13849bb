// Checker of the SNR measurement and of the block variance of rate control:
// the fast versions against the portable reference versions, bit for bit in
// the doubles, for many area sizes (also widths that are no multiple of 16,
// and empty areas), random and extreme samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "encoder/ratectl.h"
#include "encoder/stats.h"
#include "tests/testutil.h"

using namespace enc;

namespace {

using qvtest::Rng;

TEST(StatsKernels, CalcSnrSameDoubles) {
  calcsnr1_fn fast = calcSNR1_fast_version();
  if (!fast) GTEST_SKIP() << "no fast version in this build";
  Rng r{31};
  struct Area {
    int w, h;
  };
  const Area areas[] = {{0, 0}, {0, 5}, {5, 0}, {1, 1},   {15, 3},   {16, 16}, {17, 9},
                        {31, 2}, {33, 7}, {352, 288}, {360, 144}, {720, 6}, {16400, 2}};
  for (const Area &a : areas)
    for (int fill = 0; fill < 4; fill++) {
      const int lx = a.w + 3;
      std::vector<unsigned char> org((size_t)lx * (a.h + 1) + 1), rec(org.size());
      for (size_t i = 0; i < org.size(); i++) {
        org[i] = fill == 1 ? (unsigned char)((r.next() & 1) * 255) : (unsigned char)r.next();
        rec[i] = fill == 2 ? org[i] : fill == 1 ? (unsigned char)(255 - org[i]) : (unsigned char)r.next();
      }
      if (fill == 3)
        for (auto &v : org) v = 255;
      double v1, e1, v2, e2;
      calcSNR1_c(org.data() + 1, rec.data() + 1, lx, a.w, a.h, &v1, &e1);
      fast(org.data() + 1, rec.data() + 1, lx, a.w, a.h, &v2, &e2);
      EXPECT_EQ(0, std::memcmp(&v1, &v2, sizeof v1)) << a.w << "x" << a.h << " fill " << fill;
      EXPECT_EQ(0, std::memcmp(&e1, &e2, sizeof e1)) << a.w << "x" << a.h << " fill " << fill;
    }
}

// The activity measure of rate control: variance of an 8 x 8 block.
TEST(StatsKernels, BlockVarianceSameDoubles) {
  var_sblk_fn fast = var_sblk_fast_version();
  if (!fast) GTEST_SKIP() << "no fast version in this build";
  Rng r{32};
  for (int lx : {8, 16, 720, 1440})
    for (int fill = 0; fill < 4; fill++)
      for (int off = 0; off < 16; off++) {
        std::vector<unsigned char> p((size_t)lx * 8 + 16);
        for (auto &v : p)
          v = fill == 0 ? (unsigned char)r.next() : fill == 1 ? (unsigned char)((r.next() & 1) * 255)
                                                              : fill == 2 ? 255 : 0;
        double a = var_sblk_c(p.data() + off, lx), b = fast(p.data() + off, lx);
        ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "lx " << lx << " fill " << fill;
      }
}

}  // namespace
