// The prediction copies of both programs: every fast version gives the
// reference's samples, for every interpolation case, averaging or not, on
// blocks and strips of the widths the programs use and on widths the fast
// versions leave to the reference.
#include <gtest/gtest.h>

#include <vector>

#include "common/predict.h"
#include "tests/testutil.h"

namespace {

struct Shape {
  int w, h, lx, lx2;
};

TEST(PredictKernels, FastMatchesReference) {
  const qv::pred_copy_kernels &ref = qv::pred_copy_kernels_for(true);
  const qv::pred_copy_kernels &best = qv::pred_copy_kernels_for(false);
  const Shape shapes[] = {
      {16, 16, 64, 64}, {16, 8, 64, 128}, {8, 8, 48, 48},  {8, 4, 48, 96},
      {8, 16, 32, 32},  {48, 16, 80, 80}, {40, 8, 64, 128}, {7, 5, 32, 32}, {1, 3, 16, 16},
  };
  qvtest::Rng rng{11};
  for (const Shape &sh : shapes) {
    // Room for the source block and its interpolation neighbours.
    std::vector<unsigned char> src((std::size_t)sh.lx2 * (sh.h + 2) + sh.lx + 64);
    for (auto &v : src) v = (unsigned char)(rng.next() & 255);
    // Extremes in part of the picture: rounding of 255s and 0s.
    for (std::size_t i = 0; i < src.size() / 4; i++) src[i] = (i & 1) ? 255 : 0;
    for (int xh = 0; xh < 2; xh++)
      for (int yh = 0; yh < 2; yh++)
        for (int avg = 0; avg < 2; avg++) {
          std::vector<unsigned char> d0((std::size_t)sh.lx2 * sh.h + 64), d1;
          for (auto &v : d0) v = (unsigned char)(rng.next() & 255);
          d1 = d0;
          for (int off : {0, 3}) {
            ref.copy[xh][yh][avg](src.data() + off, d0.data(), sh.lx, sh.lx2, sh.w, sh.h);
            best.copy[xh][yh][avg](src.data() + off, d1.data(), sh.lx, sh.lx2, sh.w, sh.h);
            ASSERT_EQ(d0, d1) << "w " << sh.w << " h " << sh.h << " xh " << xh << " yh " << yh
                              << " avg " << avg << " offset " << off;
          }
        }
  }
}

TEST(PredictKernels, ReferenceRounding) {
  // One 2 x 2 neighbourhood, every case by hand.
  const unsigned char s[] = {10, 13, 0, 0, 20, 23, 0, 0};  // lx = 4
  const int lx = 4;
  struct Case {
    int xh, yh, avg;
    unsigned char start, want;
  } cases[] = {
      {0, 0, 0, 99, 10},  {1, 0, 0, 99, 12},          // (10 + 13 + 1) >> 1
      {0, 1, 0, 99, 15},                               // (10 + 20 + 1) >> 1
      {1, 1, 0, 99, 17},                               // (10 + 13 + 20 + 23 + 2) >> 2
      {1, 1, 1, 100, 59},                              // (100 + 17 + 1) >> 1
      {0, 0, 1, 11, 11},                               // (11 + 10 + 1) >> 1
  };
  for (const Case &c : cases) {
    unsigned char d = c.start;
    qv::pred_copy_kernels_for(true).copy[c.xh][c.yh][c.avg](s, &d, lx, lx, 1, 1);
    EXPECT_EQ(d, c.want) << c.xh << c.yh << c.avg;
  }
}

}  // namespace
