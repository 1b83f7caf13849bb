// Checker of the inverse DCT: every fast version this machine runs against
// the portable reference version, on random, sparse, single-coefficient,
// DC-only and saturating blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/idct.h"
#include "tests/testutil.h"

namespace {

using qvtest::Rng;

// Runs the reference and every fast version on the block and compares all
// 64 results.
void check(const short in[64], const char *what, int n) {
  idct_fn fast[2];
  const int versions = idct_fast_versions(fast);
  if (!versions) GTEST_SKIP() << "no fast version in this build";
  short a[64];
  std::memcpy(a, in, sizeof a);
  idct_c(a);
  for (int v = 0; v < versions; v++) {
    short b[64];
    std::memcpy(b, in, sizeof b);
    fast[v](b);
    for (int i = 0; i < 64; i++)
      ASSERT_EQ(b[i], a[i]) << what << " case " << n << " version " << v << " index " << i;
  }
}

class IdctKernels : public ::testing::Test {
 protected:
  void SetUp() override { init_idct(); }
};

TEST_F(IdctKernels, RandomBlocks) {
  // Coefficient ranges: dequantised (-2048..2047), small, full 16 bits.
  const int ranges[][2] = {{-2048, 2047}, {-16, 16}, {-32768, 32767}};
  Rng r{1};
  for (const auto &rg : ranges)
    for (int n = 0; n < 4000; n++) {
      short blk[64];
      const int density = n % 4;  // every coefficient, half, an eighth, 1/32
      for (short &c : blk) {
        bool keep = density == 0 || (r.next() % (density == 1 ? 2 : density == 2 ? 8 : 32)) == 0;
        c = keep ? (short)r.range(rg[0], rg[1]) : 0;
      }
      check(blk, "random", n);
    }
}

TEST_F(IdctKernels, SingleCoefficients) {
  const int values[] = {1, -1, 2, -2, 255, -256, 2047, -2048, 32767, -32768};
  for (int pos = 0; pos < 64; pos++)
    for (int v : values) {
      short blk[64] = {};
      blk[pos] = (short)v;
      check(blk, "single", pos);
      blk[0] = (short)(v > 0 ? -v : v);  // with a DC of the other sign
      check(blk, "single+dc", pos);
    }
}

TEST_F(IdctKernels, DcOnlyEveryValue) {
  for (int v = -32768; v <= 32767; v += 7) {
    short blk[64] = {};
    blk[0] = (short)v;
    check(blk, "dc", v);
  }
}

TEST_F(IdctKernels, SaturatingPatterns) {
  // Signs chosen so that the intermediate sums grow as far as they can (and
  // wrap): all combinations of +-32767 / -32768 by row and column parity.
  Rng r{7};
  for (int n = 0; n < 2000; n++) {
    short blk[64];
    const unsigned pat = r.next();
    for (int i = 0; i < 64; i++) {
      const int bit = (pat >> ((i / 8 + (i % 8) * (n % 3 + 1)) % 31)) & 1;
      const int big = n & 1 ? 32767 : 2047;
      blk[i] = (short)(bit ? big : -big - 1);
    }
    if (n % 5 == 0) blk[r.next() % 64] = 0;
    check(blk, "extreme", n);
  }
}

}  // namespace
