// The prediction copies of both programs: every fast version this machine
// runs (SSE2, AVX2) gives the reference's samples, for every interpolation
// case, averaging or not, on blocks and strips of the widths the programs
// use, at the heights with kernels of their own and at others, with frame
// and field line distances, at every alignment, and on widths the fast
// versions leave to the reference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/predict.h"
#include "tests/testutil.h"

namespace {

struct Shape {
  int w, h, lx, lx2;
};

// Every fast version this machine runs, by name (none where the build has
// none); the programs get the last (StartUpChoiceIsTheLastVersion).
std::vector<std::pair<std::string, qv::pred_copy_kernels>> fast_tables() {
  std::vector<std::pair<std::string, qv::pred_copy_kernels>> t;
  qv::pred_copy_kernels v[2];
  const int n = qv::pred_copy_fast_versions(v);
  for (int i = 0; i < n; i++) t.push_back({i == 0 ? "sse2" : "avx2", v[i]});
  return t;
}

TEST(PredictKernels, FastMatchesReference) {
  const qv::pred_copy_kernels &ref = qv::pred_copy_kernels_for(true);
  const Shape shapes[] = {
      // Luminance blocks: frame and field lines, narrow and picture-wide lines.
      {16, 16, 64, 64}, {16, 16, 720, 720}, {16, 8, 64, 128}, {16, 8, 37, 37},
      // Field prediction of frame pictures as two passes: rows two lines
      // apart, interpolation over frame lines.
      {16, 8, 48, 96}, {16, 16, 40, 80}, {8, 4, 24, 48}, {8, 8, 24, 48},
      // Chrominance blocks (4:2:0, 4:2:2 / 4:4:4).
      {8, 8, 48, 48}, {8, 4, 48, 96}, {8, 4, 19, 19}, {8, 16, 32, 32}, {16, 16, 33, 33},
      // Heights without a kernel of their own.
      {16, 4, 32, 32}, {16, 1, 32, 32}, {16, 12, 40, 40}, {8, 1, 16, 16}, {8, 2, 24, 24},
      {8, 5, 24, 24}, {16, 0, 32, 32},
      // Strips of skipped macroblocks, 16 wide columns and an 8 wide one.
      {32, 16, 80, 80}, {48, 16, 80, 80}, {40, 16, 64, 64}, {64, 16, 96, 96},
      {48, 8, 56, 56}, {40, 8, 64, 64}, {24, 8, 40, 40}, {32, 4, 64, 64}, {24, 12, 40, 40},
      {48, 8, 80, 160}, {40, 8, 64, 128},
      // Widths left to the reference.
      {7, 5, 32, 32}, {1, 3, 16, 16}, {12, 8, 32, 32}, {20, 4, 32, 32}, {4, 4, 16, 16},
  };
  qvtest::Rng rng{11};
  for (const auto &[name, fast] : fast_tables())
    for (const Shape &sh : shapes)
      for (int xh = 0; xh < 2; xh++)
        for (int yh = 0; yh < 2; yh++)
          for (int avg = 0; avg < 2; avg++)
            for (int off = 0; off < 16; off += (off < 3 ? 1 : 5)) {
              // Exactly the samples the reference reads, the block at the end
              // of both buffers: a fast version reading or writing past them
              // is caught by the address checker.
              const int rows = sh.h > 0 ? sh.h : 1;
              const std::size_t sn = (std::size_t)off + (std::size_t)(rows - 1) * sh.lx2 +
                                     (yh ? sh.lx : 0) + sh.w + xh;
              const std::size_t dn = (std::size_t)(off / 2) + (std::size_t)(rows - 1) * sh.lx2 + sh.w;
              std::vector<unsigned char> src(sn), d0(dn), d1;
              // Random samples, or the extremes 0 and 255 (rounding of the
              // largest sums, carries) in every third block.
              const bool extremes = rng.next() % 3 == 0;
              for (auto &v : src) v = (unsigned char)(extremes ? (rng.next() & 1) * 255 : rng.next());
              for (auto &v : d0) v = (unsigned char)(extremes ? (rng.next() & 1) * 255 : rng.next());
              d1 = d0;
              ref.copy[xh][yh][avg](src.data() + off, d0.data() + off / 2, sh.lx, sh.lx2, sh.w, sh.h);
              fast.copy[xh][yh][avg](src.data() + off, d1.data() + off / 2, sh.lx, sh.lx2, sh.w,
                                     sh.h);
              ASSERT_EQ(d0, d1) << name << " w " << sh.w << " h " << sh.h << " lx " << sh.lx
                                << " lx2 " << sh.lx2 << " xh " << xh << " yh " << yh << " avg "
                                << avg << " offset " << off;
            }
}

// (a + b + c + d + 2) >> 2, and the byte arithmetic of the fast versions
// (rounded-up means of the pairs (a, b) and (c, d), and the parities of
// their sums), depend on the four samples only through the sums a + b and
// c + d: every pair of sums 0..510 stands for all 2^32 neighbourhoods.  Each
// block of the kernels with code of their own takes some of them, a pair of
// sums in the even lanes (one column of sample pairs) alternating down the
// rows, so that every row meets both orders.
// The macroblock kernels (whole and 16 x 8): each of the 32 cases of every
// fast version gives the three reference copies, at picture-wide and narrow line distances and
// at several positions.
TEST(PredictKernels, MacroblockKernelsMatchThreeCopies) {
  const qv::pred_mb_kernels &ref = qv::pred_mb_kernels_for(true);
  qv::pred_mb_kernels v[2];
  const int n = qv::pred_mb_fast_versions(v);
  qvtest::Rng rng{5};
  for (int version = 0; version < n; version++) {
    for (int lx : {48, 720}) {
      for (int k = 0; k < 32; k++) {
        const int xh = k >> 4 & 1, yh = k >> 3 & 1, cxh = k >> 2 & 1, cyh = k >> 1 & 1,
                  avg = k & 1;
        SCOPED_TRACE("version " + std::to_string(version) + ", lx " + std::to_string(lx) +
                     ", case " + std::to_string(k));
        // Source planes with one spare line and sample for the interpolation.
        std::vector<unsigned char> src[3], want[3], got[3];
        const size_t size[3] = {(size_t)lx * 17 + 1, (size_t)lx / 2 * 9 + 1,
                                (size_t)lx / 2 * 9 + 1};
        for (int c = 0; c < 3; c++) {
          src[c].resize(size[c]);
          want[c].resize(size[c]);
          for (auto &b : src[c]) b = (unsigned char)rng.next();
          for (auto &b : want[c]) b = (unsigned char)rng.next();
          got[c] = want[c];
        }
        const unsigned char *const s[3] = {src[0].data(), src[1].data(), src[2].data()};
        unsigned char *const dw[3] = {want[0].data(), want[1].data(), want[2].data()};
        unsigned char *const dg[3] = {got[0].data(), got[1].data(), got[2].data()};
        ref.mb420[xh][yh][cxh][cyh][avg](s, dw, lx);
        v[version].mb420[xh][yh][cxh][cyh][avg](s, dg, lx);
        for (int c = 0; c < 3; c++) EXPECT_TRUE(got[c] == want[c]) << "plane " << c;
        // The 16 x 8 half, on what the whole one left.
        ref.mb420_16x8[xh][yh][cxh][cyh][avg](s, dw, lx);
        v[version].mb420_16x8[xh][yh][cxh][cyh][avg](s, dg, lx);
        for (int c = 0; c < 3; c++) EXPECT_TRUE(got[c] == want[c]) << "16x8, plane " << c;
      }
    }
  }
}

TEST(PredictKernels, FourSampleMeanOnEverySumPair) {
  const qv::pred_copy_kernels &ref = qv::pred_copy_kernels_for(true);
  const Shape shapes[] = {
      {16, 16, 24, 24}, {16, 8, 24, 24}, {8, 8, 16, 16}, {8, 4, 16, 16}, {8, 16, 16, 16}};
  qvtest::Rng rng{12};
  for (const auto &[name, fast] : fast_tables())
    for (const Shape &sh : shapes) {
      const int lanes = sh.w / 2, L = sh.lx;
      std::vector<unsigned char> src((std::size_t)L * (sh.h + 1)), dst((std::size_t)L * sh.h);
      for (auto &v : src) v = (unsigned char)rng.next();
      int s1 = 0, s2 = 0;  // the next pair of sums, s1 <= s2 (s1 511: done)
      while (s1 <= 510) {
        for (int k = 0; k < lanes && s1 <= 510; k++) {
          for (int r = 0; r <= sh.h; r++) {
            const int sum = (r & 1) ? s2 : s1, a = sum < 255 ? sum : 255;
            src[(std::size_t)r * L + 2 * k] = (unsigned char)a;
            src[(std::size_t)r * L + 2 * k + 1] = (unsigned char)(sum - a);
          }
          if (++s2 > 510) s2 = ++s1;
        }
        for (auto &v : dst) v = (unsigned char)rng.next();
        for (int avg = 0; avg < 2; avg++) {
          std::vector<unsigned char> a = dst, b = dst;
          ref.copy[1][1][avg](src.data(), a.data(), L, L, sh.w, sh.h);
          fast.copy[1][1][avg](src.data(), b.data(), L, L, sh.w, sh.h);
          ASSERT_EQ(a, b) << name << " w " << sh.w << " h " << sh.h << " avg " << avg
                          << " sums up to " << s1 << ", " << s2;
        }
      }
    }
}

TEST(PredictKernels, StartUpChoiceIsTheLastVersion) {
  qv::pred_copy_kernels v[2];
  const int n = qv::pred_copy_fast_versions(v);
  const qv::pred_copy_kernels &best = qv::pred_copy_kernels_for(false);
  const qv::pred_copy_kernels &want = n > 0 ? v[n - 1] : qv::pred_copy_kernels_for(true);
  EXPECT_EQ(std::memcmp(&best, &want, sizeof best), 0);
#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
  EXPECT_EQ(n, __builtin_cpu_supports("avx2") ? 2 : 1);
#else
  EXPECT_EQ(n, 0);
#endif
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
