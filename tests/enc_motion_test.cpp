// Motion estimation: distortion kernels, the block-matching search and the
// macroblock mode decision, on small generated pictures.
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/motion.h"
#include "encoder/predict.h"

namespace {

using namespace enc;

// A luminance plane with exactly w x h bytes, so that the sanitised build
// reports any read outside it.
struct Plane {
  int w, h;
  std::vector<unsigned char> v;
  Plane(int w_, int h_, int fill = 0) : w(w_), h(h_), v(static_cast<size_t>(w_) * h_, fill) {}
  unsigned char &at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
  int get(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
  unsigned char *p() { return v.data(); }
  const unsigned char *p() const { return v.data(); }
  // Line k of field f (0 top, 1 bottom).
  unsigned char &fat(int f, int x, int k) { return at(x, 2 * k + f); }
  int fget(int f, int x, int k) const { return get(x, 2 * k + f); }
};

unsigned hash3(unsigned x, unsigned y, unsigned seed) {
  uint32_t h = x * 73856093u ^ y * 19349663u ^ (seed + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

// Texture of independent samples in lo .. hi.
Plane noise(int w, int h, unsigned seed, int lo = 16, int hi = 239) {
  Plane p(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) p.at(x, y) = lo + hash3(x, y, seed) % (hi - lo + 1);
  return p;
}

Plane plus(const Plane &src, int c) {
  Plane p = src;
  for (auto &s : p.v) s = static_cast<unsigned char>(s + c);
  return p;
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Picture whose sample (x, y) is src at (x + dx, y + dy), edges repeated.
Plane shifted(const Plane &src, int dx, int dy) {
  Plane p(src.w, src.h);
  for (int y = 0; y < src.h; y++)
    for (int x = 0; x < src.w; x++)
      p.at(x, y) = src.get(clampi(x + dx, 0, src.w - 1), clampi(y + dy, 0, src.h - 1));
  return p;
}

// Reference value at half-sample position (X, Y) of a plane with line
// distance lx, from the interpolation table (independent of the kernels'
// four-sample form).
int interp(const unsigned char *base, int lx, int X, int Y) {
  const unsigned char *s = base + (X >> 1) + lx * (Y >> 1);
  const bool xo = X & 1, yo = Y & 1;
  if (!xo && !yo) return s[0];
  if (xo && !yo) return (s[0] + s[1] + 1) >> 1;
  if (!xo && yo) return (s[0] + s[lx] + 1) >> 1;
  return (s[0] + s[1] + s[lx] + s[lx + 1] + 2) >> 2;
}

// ---- Distortion kernels ----------------------------------------------------

using Gen = int (*)(int x, int y);

struct KernelCase {
  const char *name;
  Gen ref, blk;
  int hx, hy, h;
  int sad, sqe;
};

class KernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelTest, Dist1AndDist2) {
  const KernelCase &c = GetParam();
  constexpr int lx = 20;  // 16 columns plus the one read at half steps, plus slack
  Plane ref(lx, c.h + 1), blk(lx, c.h);
  for (int y = 0; y <= c.h; y++)
    for (int x = 0; x < lx; x++) ref.at(x, y) = c.ref(x, y);
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < lx; x++) blk.at(x, y) = c.blk(x, y);
  EXPECT_EQ(qvtest::E().dist1(ref.p(), blk.p(), lx, c.hx, c.hy, c.h, 65536), c.sad);
  EXPECT_EQ(qvtest::E().dist2(ref.p(), blk.p(), lx, c.hx, c.hy, c.h), c.sqe);
}

int flat10(int, int) { return 10; }
int flat7(int, int) { return 7; }
int hramp(int x, int) { return 3 * x; }
int vramp(int, int y) { return 5 * y; }
int zero(int, int) { return 0; }
// A 1 at odd column and odd line only: the four-sample mean (1 + 2) >> 2 is
// 0, while averaging two rounded two-sample means would give 1.
int sparse(int x, int y) { return (x & 1) && (y & 1) ? 1 : 0; }

INSTANTIATE_TEST_SUITE_P(
    HandMade, KernelTest,
    ::testing::Values(
        KernelCase{"flat_full", flat10, flat7, 0, 0, 16, 768, 2304},
        KernelCase{"flat_h8", flat10, flat7, 0, 0, 8, 384, 1152},
        KernelCase{"flat_half_xy", flat10, flat7, 1, 1, 16, 768, 2304},
        KernelCase{"hramp_int", hramp, hramp, 0, 0, 16, 0, 0},
        KernelCase{"hramp_hx", hramp, hramp, 1, 0, 16, 2 * 256, 4 * 256},
        KernelCase{"hramp_hy", hramp, hramp, 0, 1, 8, 0, 0},
        KernelCase{"hramp_hxhy", hramp, hramp, 1, 1, 8, 2 * 128, 4 * 128},
        KernelCase{"vramp_hy", vramp, vramp, 0, 1, 16, 3 * 256, 9 * 256},
        KernelCase{"vramp_hx", vramp, vramp, 1, 0, 16, 0, 0},
        KernelCase{"vramp_hxhy", vramp, vramp, 1, 1, 8, 3 * 128, 9 * 128},
        KernelCase{"sparse_int", sparse, zero, 0, 0, 16, 64, 64},
        KernelCase{"sparse_hx", sparse, zero, 1, 0, 16, 128, 128},
        KernelCase{"sparse_hy", sparse, zero, 0, 1, 8, 64, 64},
        KernelCase{"sparse_hxhy", sparse, zero, 1, 1, 16, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Kernels, Dist1EarlyExitReturnsPartialSumAtLimit) {
  // 10 against 7: 48 per line.
  Plane ref(17, 17, 10), blk(17, 16, 7);
  struct Row {
    int hx, hy, h, limit, expect;
  } rows[] = {
      {0, 0, 16, 100, 144},     // stops after the third line, sum above the limit
      {0, 0, 16, 96, 96},       // reaching the limit exactly stops too
      {0, 0, 16, 1, 48},        // at least one line is always summed
      {0, 0, 8, 1000, 384},     // limit never reached
      {0, 0, 16, 65536, 768},
      {1, 0, 16, 100, 768},     // with a half flag every line is summed
      {0, 1, 16, 1, 768},
      {1, 1, 8, 1, 384},
  };
  for (const Row &r : rows)
    EXPECT_EQ(qvtest::E().dist1(ref.p(), blk.p(), 17, r.hx, r.hy, r.h, r.limit), r.expect)
        << r.hx << r.hy << " h" << r.h << " limit " << r.limit;

  // The largest 16 x 16 SAD stays below 65536: no early exit at that limit.
  Plane white(16, 16, 255), black(16, 16, 0);
  EXPECT_EQ(qvtest::E().dist1(white.p(), black.p(), 16, 0, 0, 16, 65536), 65280);
}

TEST(Kernels, BidirectionalMeasuresAverageBothPredictions) {
  // (10 + 13 + 1) >> 1 = 12.
  Plane f(17, 17, 10), b(17, 17, 13), m12(17, 16, 12), m0(17, 16, 0);
  EXPECT_EQ(qvtest::E().bdist1(f.p(), b.p(), m12.p(), 17, 0, 0, 0, 0, 16), 0);
  EXPECT_EQ(qvtest::E().bdist1(f.p(), b.p(), m0.p(), 17, 1, 1, 0, 1, 8), 12 * 128);
  EXPECT_EQ(qvtest::E().bdist2(f.p(), b.p(), m0.p(), 17, 0, 1, 1, 0, 16), 144 * 256);

  // Every combination of half flags against the interpolation table, each
  // direction with its own flags.
  constexpr int lx = 19;
  Plane fw = noise(lx, 17, 1), bw = noise(lx, 17, 2), mb = noise(lx, 16, 3);
  for (int flags = 0; flags < 16; flags++) {
    const int hxf = flags & 1, hyf = (flags >> 1) & 1, hxb = (flags >> 2) & 1,
              hyb = (flags >> 3) & 1;
    for (int h : {8, 16}) {
      int sad = 0, sqe = 0;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < 16; x++) {
          int pf = interp(fw.p(), lx, 2 * x + hxf, 2 * y + hyf);
          int pb = interp(bw.p(), lx, 2 * x + hxb, 2 * y + hyb);
          int d = ((pf + pb + 1) >> 1) - mb.get(x, y);
          sad += d < 0 ? -d : d;
          sqe += d * d;
        }
      EXPECT_EQ(qvtest::E().bdist1(fw.p(), bw.p(), mb.p(), lx, hxf, hyf, hxb, hyb, h), sad) << flags;
      EXPECT_EQ(qvtest::E().bdist2(fw.p(), bw.p(), mb.p(), lx, hxf, hyf, hxb, hyb, h), sqe) << flags;
    }
  }
}

// Whatever versions the kernel table holds must return what the reference
// versions return, the early exit of dist1 included.
TEST(Kernels, TableMatchesReferenceVersions) {
  const motion_kernels &me_kernels = encoder_kernels(false).me;
  constexpr int lx = 40;
  for (unsigned seed = 0; seed < 8; seed++) {
    Plane a = noise(lx, 18, 100 + seed, 0, 255), b = noise(lx, 18, 200 + seed, 0, 255),
          m = noise(lx, 17, 300 + seed, 0, 255);
    for (int off : {0, 1, 7, 19})
      for (int h : {8, 16})
        for (int flags = 0; flags < 16; flags++) {
          const int hx = flags & 1, hy = (flags >> 1) & 1, hxb = (flags >> 2) & 1,
                    hyb = (flags >> 3) & 1;
          const unsigned char *pa = a.p() + off, *pb = b.p() + off, *pm = m.p() + off;
          for (int limit : {0, 500, 3000, 20000, 65536})
            ASSERT_EQ(me_kernels.dist1(pa, pm, lx, hx, hy, h, limit),
                      dist1_c(pa, pm, lx, hx, hy, h, limit));
          ASSERT_EQ(me_kernels.dist2(pa, pm, lx, hx, hy, h), dist2_c(pa, pm, lx, hx, hy, h));
          ASSERT_EQ(me_kernels.bdist1(pa, pb, pm, lx, hx, hy, hxb, hyb, h),
                    bdist1_c(pa, pb, pm, lx, hx, hy, hxb, hyb, h));
          ASSERT_EQ(me_kernels.bdist2(pa, pb, pm, lx, hx, hy, hxb, hyb, h),
                    bdist2_c(pa, pb, pm, lx, hx, hy, hxb, hyb, h));
        }
    ASSERT_EQ(me_kernels.variance(m.p() + seed, lx), variance_c(m.p() + seed, lx));
  }
}

TEST(Kernels, Variance) {
  Plane flat(16, 16, 255);  // (sum)^2 = 65280^2 exceeds a signed 32-bit int
  EXPECT_EQ(qvtest::E().variance(flat.p(), 16), 0);
  Plane check(32, 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) check.at(x, y) = (x + y) & 1 ? 96 : 104;
  EXPECT_EQ(qvtest::E().variance(check.p(), 32), 16 * 256);
  // Line distance 64 over the same plane: every other line, all one phase.
  EXPECT_EQ(qvtest::E().variance(check.p(), 64), 16 * 256);
  // Mean 100.5 of 100/101 halves: 256 * 0.25, the remainder of /256 dropped.
  Plane halves(16, 16);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) halves.at(x, y) = x < 8 ? 100 : 101;
  EXPECT_EQ(qvtest::E().variance(halves.p(), 16), 64);
}

TEST(Kernels, DecisionThresholds) {
  // Zero vector against a best prediction of SQE 1000 and 2000.
  EXPECT_FALSE(me_prefers_mc(1249, 1000));  // 4996 is not above 5000
  EXPECT_FALSE(me_prefers_mc(1251, 1000));  // ratio passes, but below 2304
  EXPECT_TRUE(me_prefers_mc(2600, 2000));
  EXPECT_FALSE(me_prefers_mc(2500, 2000));  // 10000 is not above 10000
  EXPECT_TRUE(me_prefers_mc(2304, 0));
  EXPECT_FALSE(me_prefers_mc(2303, 0));
  // Intra: above the variance and at least 2304.
  EXPECT_TRUE(me_prefers_intra(2304, 0));
  EXPECT_FALSE(me_prefers_intra(2303, 0));
  EXPECT_FALSE(me_prefers_intra(5000, 5000));
  EXPECT_TRUE(me_prefers_intra(5001, 5000));
}

// ---- Full search -----------------------------------------------------------

class FullSearch : public ::testing::Test {
 protected:
  static constexpr int W = 80, H = 64, X0 = 32, Y0 = 24;
};

TEST_F(FullSearch, FindsIntegerDisplacement) {
  Plane ref = noise(W, H, 7);
  struct Row {
    int dx, dy, rx, ry, h;
  } rows[] = {{3, -2, 7, 7, 16}, {-7, 5, 7, 7, 16}, {0, 0, 3, 3, 16}, {6, 1, 7, 1, 16},
              {-4, -6, 4, 6, 8},  {5, 3, 6, 4, 8}};
  for (const Row &r : rows) {
    Plane cur = shifted(ref, r.dx, r.dy);
    int bx = -1, by = -1;
    int sad = qvtest::E().fullsearch(ref.p(), ref.p(), cur.p() + X0 + W * Y0, W, X0, Y0, r.rx, r.ry, r.h, W,
                         H, &bx, &by);
    EXPECT_EQ(sad, 0) << r.dx << "," << r.dy;
    EXPECT_EQ(bx, 2 * (X0 + r.dx));
    EXPECT_EQ(by, 2 * (Y0 + r.dy));
  }
}

TEST_F(FullSearch, FindsHalfSampleDisplacement) {
  Plane ref = noise(W, H, 11);
  struct Row {
    int vx, vy;
  } rows[] = {{1, 0}, {0, 1}, {1, 1}, {-1, -1}, {-3, 5}, {5, -1}, {7, 3}};
  for (const Row &r : rows) {
    // The block is the reference interpolated at (2 * X0 + vx, 2 * Y0 + vy).
    Plane cur(W, H);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        cur.at(X0 + x, Y0 + y) = interp(ref.p(), W, 2 * (X0 + x) + r.vx, 2 * (Y0 + y) + r.vy);
    int bx, by;
    int sad = qvtest::E().fullsearch(ref.p(), ref.p(), cur.p() + X0 + W * Y0, W, X0, Y0, 5, 5, 16, W, H,
                         &bx, &by);
    EXPECT_EQ(sad, 0) << r.vx << "," << r.vy;
    EXPECT_EQ(bx, 2 * X0 + r.vx);
    EXPECT_EQ(by, 2 * Y0 + r.vy);
  }
}

TEST_F(FullSearch, RefinesOnReconstruction) {
  // The source picture holds the block exactly; the reconstruction is
  // brighter.  The integer search finds the centre on the source, the
  // refinement measures on the reconstruction only.
  Plane org = noise(W, H, 5);
  Plane ref = org;
  for (auto &s : ref.v) s = static_cast<unsigned char>(s + 12);
  int bx, by;
  int sad = qvtest::E().fullsearch(org.p(), ref.p(), org.p() + X0 + W * Y0, W, X0, Y0, 6, 6, 16, W, H, &bx,
                       &by);
  EXPECT_GT(sad, 0);
  EXPECT_LE(sad, 12 * 256);
  EXPECT_LE(std::abs(bx - 2 * X0), 1);
  EXPECT_LE(std::abs(by - 2 * Y0), 1);
  EXPECT_EQ(sad, qvtest::E().dist1(ref.p() + (bx >> 1) + W * (by >> 1), org.p() + X0 + W * Y0, W, bx & 1,
                       by & 1, 16, 65536));
}

TEST_F(FullSearch, SpiralOrderDecidesTies) {
  // The source is constant along each line, so every position of one line
  // offset matches equally; the reconstruction holds the block only at the
  // position expected to win, so the refinement confirms it.
  Plane org(W, H);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) org.at(x, y) = 16 + hash3(0, y, 3) % 224;
  struct Row {
    int s;           // line offset of the block in the source
    int wx, wy;      // expected winner relative to (X0, Y0)
  } rows[] = {
      {0, 0, 0},     // the centre before any ring; equal ring SADs never replace it
      {-1, -1, -1},  // ring 1 starts at its upper-left corner
      {1, 1, 1},     // bottom line of ring 1 is walked right to left: (+1, +1) first
      {-2, -2, -2},  // inner ring offsets do not match; ring 2 upper-left corner
      {2, 2, 2},     // ring 2: down the right side reaches (+2, +2) first
  };
  for (const Row &r : rows) {
    Plane blk(W, H);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) blk.at(X0 + x, Y0 + y) = org.get(0, Y0 + r.s + y);
    Plane ref = noise(W, H, 9);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ref.at(X0 + r.wx + x, Y0 + r.wy + y) = blk.get(X0 + x, Y0 + y);
    int bx, by;
    int sad = qvtest::E().fullsearch(org.p(), ref.p(), blk.p() + X0 + W * Y0, W, X0, Y0, 3, 3, 16, W, H, &bx,
                         &by);
    EXPECT_EQ(sad, 0) << "line offset " << r.s;
    EXPECT_EQ(bx, 2 * (X0 + r.wx)) << "line offset " << r.s;
    EXPECT_EQ(by, 2 * (Y0 + r.wy)) << "line offset " << r.s;
  }
}

TEST_F(FullSearch, StaysInsideFrameAndFieldAtEdges) {
  // Exactly sized planes: any read past an edge shows in the checked build.
  constexpr int w = 48, h = 32;
  Plane org = noise(w, h, 21), ref = noise(w, h, 22);
  struct Mode {
    int lx, field, bh, ymax;
  } modes[] = {{w, 0, 16, h}, {2 * w, 0, 8, h / 2}, {2 * w, 1, 8, h / 2}, {2 * w, 1, 16, h / 2}};
  for (const Mode &m : modes)
    for (int shift : {-9, 0, 9})
      for (int range : {0, 1, 20}) {
        Plane cur = shifted(org, shift, shift);
        const int off = m.field ? w : 0;
        for (int y0 = 0; y0 + m.bh <= m.ymax; y0 += 8)
          for (int x0 = 0; x0 + 16 <= w; x0 += 16) {
            const unsigned char *blk = cur.p() + off + x0 + m.lx * y0;
            int bx = -1, by = -1;
            int sad = qvtest::E().fullsearch(org.p() + off, ref.p() + off, blk, m.lx, x0, y0, range, range,
                                 m.bh, w, m.ymax, &bx, &by);
            ASSERT_GE(bx, 0);
            ASSERT_LE(bx, 2 * (w - 16));
            ASSERT_GE(by, 0);
            ASSERT_LE(by, 2 * (m.ymax - m.bh));
            ASSERT_LE(std::abs(bx - 2 * x0), 2 * range + 1);
            ASSERT_LE(std::abs(by - 2 * y0), 2 * range + 1);
            ASSERT_EQ(sad, qvtest::E().dist1(ref.p() + off + (bx >> 1) + m.lx * (by >> 1), blk, m.lx, bx & 1,
                                 by & 1, m.bh, 65536));
          }
      }
}

// ---- Mode decision ---------------------------------------------------------

// Geometry and per-picture state for decision tests on small pictures.
class Decision : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::fresh_encoder();
    qvtest::E().quiet = 1;
  }
  void TearDown() override { qvtest::fresh_encoder(); }
  static void geometry(int w, int h, int field) {
    qvtest::E().width = w;
    qvtest::E().height = h;
    qvtest::E().mb_width = w / 16;
    qvtest::E().mb_height = h / 16;
    qvtest::E().mb_height2 = field ? qvtest::E().mb_height / 2 : qvtest::E().mb_height;
    qvtest::E().height2 = field ? h / 2 : h;
    qvtest::E().width2 = field ? 2 * w : w;
    qvtest::E().fieldpic = field;
    qvtest::E().chroma_format = CHROMA420;
    qvtest::E().chrom_width = w / 2;
    qvtest::E().chrom_height = h / 2;
    qvtest::E().chrom_width2 = field ? w : w / 2;
  }
  static void picture(int type, int structure, int fpd, int m, int tff = 1) {
    qvtest::E().pict_type = type;
    qvtest::E().pict_struct = structure;
    qvtest::E().frame_pred_dct = fpd;
    qvtest::E().M = m;
    qvtest::E().topfirst = tff;
  }
  static struct mbinfo fresh() {
    struct mbinfo mb = {};
    mb.mb_type = -1;
    mb.motion_type = -1;
    for (auto &r : mb.MV)
      for (auto &sv : r)
        for (auto &t : sv) t = 999;
    for (auto &r : mb.mv_field_sel)
      for (auto &sv : r) sv = 9;
    mb.dmvector[0] = mb.dmvector[1] = 9;
    return mb;
  }
};

// Write a 16 x 16 pattern into the macroblock at (i, j) of a frame (field
// -1) or of field 0 / 1.
void put_mb(Plane &p, int field, int i, int j, const std::function<int(int, int)> &f) {
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      if (field < 0)
        p.at(i + x, j + y) = f(x, y);
      else
        p.fat(field, i + x, j + y) = f(x, y);
    }
}

// Luma SQE between the macroblock at (i, j) of cur and the prediction that
// predict_mb forms from the record (the given luma references, blank
// chroma).  Zero when motion estimation and prediction agree on what the
// stored vectors mean.
int prediction_error(struct mbinfo mb, int i, int j, const Plane &fwd, const Plane &bwd,
                     const Plane &cur, int second_field = 0) {
  const size_t cs = static_cast<size_t>(qvtest::E().chrom_width) * qvtest::E().chrom_height;
  std::vector<unsigned char> c[6];
  for (auto &v : c) v.assign(cs, 128);
  Plane pr(qvtest::E().width, qvtest::E().height);
  unsigned char *f[3] = {const_cast<unsigned char *>(fwd.v.data()), c[0].data(), c[1].data()};
  unsigned char *b[3] = {const_cast<unsigned char *>(bwd.v.data()), c[2].data(), c[3].data()};
  unsigned char *d[3] = {pr.p(), c[4].data(), c[5].data()};
  qvtest::E().predict_mb(f, b, d, qvtest::E().width, i, j, qvtest::E().pict_type, qvtest::E().pict_struct, mb.mb_type, mb.motion_type,
             second_field, mb.MV, mb.mv_field_sel, mb.dmvector);
  const bool frame = qvtest::E().pict_struct == FRAME_PICTURE;
  const int cf = qvtest::E().pict_struct == BOTTOM_FIELD ? 1 : 0;
  int e = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      const int a = frame ? pr.get(i + x, j + y) : pr.fget(cf, i + x, j + y);
      const int o = frame ? cur.get(i + x, j + y) : cur.fget(cf, i + x, j + y);
      e += (a - o) * (a - o);
    }
  return e;
}

// Flat references: every vector predicts the same value, so the prediction
// error equals that of the zero vector and only the intra test can change
// the outcome.
TEST_F(Decision, IntraAndZeroVectorOnFlatReference) {
  struct Pattern {
    const char *name;
    std::function<int(int, int)> f;
    bool intra;
  } patterns[] = {
      {"flat+2", [](int, int) { return 102; }, false},            // SQE 1024
      {"flat+3", [](int, int) { return 103; }, true},             // SQE 2304, v = 0
      {"sqe2303",                                                  // 253 * 9 + 25 + 1 + 0
       [](int x, int y) { return y == 0 && x < 3 ? (x == 0 ? 105 : x == 1 ? 101 : 100) : 103; },
       false},
      {"check4", [](int x, int y) { return (x + y) & 1 ? 96 : 104; }, false},  // SQE = v = 4096
      {"check4+1", [](int x, int y) { return (x + y) & 1 ? 97 : 105; }, true},  // 4352 > 4096
  };
  struct Mode {
    const char *name;
    int field, fpd;
  } modes[] = {{"frame_fpd1", 0, 1}, {"frame_fpd0", 0, 0}, {"top_field", 1, 0}};

  for (const Mode &m : modes)
    for (const Pattern &pt : patterns) {
      geometry(48, 64, m.field);
      picture(P_TYPE, m.field ? TOP_FIELD : FRAME_PICTURE, m.fpd, 3);
      Plane ref(48, 64, 100), cur(48, 64, 100);
      put_mb(cur, m.field ? 0 : -1, 16, 16, pt.f);
      struct mbinfo mb = fresh();
      if (m.field)
        qvtest::E().field_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), cur.p(), 16, 16, 4, 4, 4, 4, &mb, 0,
                 0);
      else
        qvtest::E().frame_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), 16, 16, 4, 4, 4, 4, &mb);
      SCOPED_TRACE(std::string(m.name) + " " + pt.name);
      if (pt.intra) {
        EXPECT_EQ(mb.mb_type, MB_INTRA);
      } else {
        EXPECT_EQ(mb.mb_type, 0);
        EXPECT_EQ(mb.motion_type, m.field ? MC_FIELD : MC_FRAME);
        EXPECT_EQ(mb.MV[0][0][0], 0);
        EXPECT_EQ(mb.MV[0][0][1], 0);
        if (m.field) {
          EXPECT_EQ(mb.mv_field_sel[0][0], 0);
        }
      }
    }
}

TEST_F(Decision, ZeroVectorUnlessMotionPaysEnough) {
  // Flat reference, 100 on the left, b from column 32 on; a flat macroblock
  // c at (16, 16).  The best match lies in the right half (SQE 256 (c-b)^2),
  // the zero vector gives 256 (c-100)^2.
  struct Row {
    int b, c, expect_type;
  } rows[] = {
      {105, 103, MB_FORWARD},  // 1024 against 2304: motion compensated
      {101, 102, 0},           // 256 against 1024: gain enough, error too small
  };
  for (const Row &r : rows) {
    geometry(64, 48, 0);
    picture(P_TYPE, FRAME_PICTURE, 1, 3);
    Plane ref(64, 48, 100), cur(64, 48, 0);
    for (int y = 0; y < 48; y++)
      for (int x = 32; x < 64; x++) ref.at(x, y) = r.b;
    put_mb(cur, -1, 16, 16, [&](int, int) { return r.c; });
    struct mbinfo mb = fresh();
    qvtest::E().frame_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), 16, 16, 16, 4, 0, 0, &mb);
    EXPECT_EQ(mb.mb_type, r.expect_type) << r.b << " " << r.c;
    EXPECT_EQ(mb.motion_type, MC_FRAME);
    // Into the right half; a half step onto its edge column is as good.
    if (r.expect_type) {
      EXPECT_GE(mb.MV[0][0][0], 31);
    } else {
      EXPECT_EQ(mb.MV[0][0][0], 0);
    }
  }
}

// Frame picture whose two fields move independently: field k of cur takes
// reference field sel[k] shifted by (dx[k], dy[k]) field lines.
Plane fields_from(const Plane &ref, const int sel[2], const int dx[2], const int dy[2]) {
  Plane cur(ref.w, ref.h);
  for (int f = 0; f < 2; f++)
    for (int k = 0; k < ref.h / 2; k++)
      for (int x = 0; x < ref.w; x++)
        cur.fat(f, x, k) =
            ref.fget(sel[f], clampi(x + dx[f], 0, ref.w - 1), clampi(k + dy[f], 0, ref.h / 2 - 1));
  return cur;
}

TEST_F(Decision, FramePictureFrameOrFieldPrediction) {
  geometry(64, 64, 0);
  Plane ref = noise(64, 64, 31);
  const int i = 16, j = 32;
  struct Row {
    const char *name;
    Plane cur;
    int motion_type;
    int mv[2][2];  // MV[r][0] expected
    int sel[2];
  };
  const int s01[2] = {0, 1}, s10[2] = {1, 0};
  const int dx1[2] = {1, -2}, dy1[2] = {1, 0};
  const int dx2[2] = {0, 3}, dy2[2] = {0, -1};
  Row rows[] = {
      // Equal frame and field SADs (both exact): frame prediction.
      {"frame_even", shifted(ref, 2, 2), MC_FRAME, {{4, 4}, {0, 0}}, {0, 0}},
      {"frame_odd_line", shifted(ref, -3, 1), MC_FRAME, {{-6, 2}, {0, 0}}, {0, 0}},
      // Field vertical components in frame units: twice the field vector.
      {"fields_own_parity", fields_from(ref, s01, dx1, dy1), MC_FIELD, {{2, 4}, {-4, 0}}, {0, 1}},
      {"fields_swapped", fields_from(ref, s10, dx2, dy2), MC_FIELD, {{0, 0}, {6, -4}}, {1, 0}},
  };
  for (int fpd = 0; fpd < 2; fpd++)
    for (const Row &r : rows) {
      if (fpd && r.motion_type != MC_FRAME) continue;
      picture(P_TYPE, FRAME_PICTURE, fpd, 3);
      struct mbinfo mb = fresh();
      qvtest::E().frame_ME(ref.p(), ref.p(), ref.p(), ref.p(), r.cur.p(), i, j, 7, 7, 0, 0, &mb);
      SCOPED_TRACE(std::string(r.name) + (fpd ? " fpd1" : " fpd0"));
      EXPECT_EQ(mb.mb_type, MB_FORWARD);
      EXPECT_EQ(mb.motion_type, r.motion_type);
      EXPECT_EQ(mb.MV[0][0][0], r.mv[0][0]);
      EXPECT_EQ(mb.MV[0][0][1], r.mv[0][1]);
      EXPECT_EQ(prediction_error(mb, i, j, ref, ref, r.cur), 0);
      if (r.motion_type == MC_FIELD) {
        EXPECT_EQ(mb.MV[1][0][0], r.mv[1][0]);
        EXPECT_EQ(mb.MV[1][0][1], r.mv[1][1]);
        EXPECT_EQ(mb.mv_field_sel[0][0], r.sel[0]);
        EXPECT_EQ(mb.mv_field_sel[1][0], r.sel[1]);
      }
    }
}

TEST_F(Decision, FieldPictureFieldOr16x8Prediction) {
  geometry(64, 96, 1);
  Plane ref = noise(64, 96, 41);
  const int i = 16, j = 16;  // field lines
  struct Row {
    const char *name;
    int field;                 // current field
    int sel_u, dx_u, dy_u;     // upper half source
    int sel_l, dx_l, dy_l;     // lower half source
    int motion_type;
  } rows[] = {
      {"same_vector_top", 0, 0, 1, 2, 0, 1, 2, MC_FIELD},  // equal SADs: field
      {"from_bottom_ref", 0, 1, 0, 0, 1, 0, 0, MC_FIELD},
      {"halves_differ", 0, 0, 2, 1, 1, -1, 0, MC_16X8},
      {"bottom_field", 1, 0, -2, -1, 0, -2, -1, MC_FIELD},
  };
  for (const Row &r : rows) {
    picture(P_TYPE, r.field ? BOTTOM_FIELD : TOP_FIELD, 0, 3);
    Plane cur(64, 96);
    for (int k = 0; k < 48; k++)
      for (int x = 0; x < 64; x++) {
        const bool upper = k < j + 8;
        const int sel = upper ? r.sel_u : r.sel_l;
        const int dx = upper ? r.dx_u : r.dx_l, dy = upper ? r.dy_u : r.dy_l;
        cur.fat(r.field, x, k) = ref.fget(sel, clampi(x + dx, 0, 63), clampi(k + dy, 0, 47));
        cur.fat(1 - r.field, x, k) = 0;
      }
    struct mbinfo mb = fresh();
    qvtest::E().field_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), cur.p(), i, j, 7, 7, 0, 0, &mb, 0, 0);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mb.mb_type, MB_FORWARD);
    EXPECT_EQ(mb.motion_type, r.motion_type);
    EXPECT_EQ(mb.MV[0][0][0], 2 * r.dx_u);
    EXPECT_EQ(mb.MV[0][0][1], 2 * r.dy_u);
    EXPECT_EQ(mb.mv_field_sel[0][0], r.sel_u);
    EXPECT_EQ(prediction_error(mb, i, j, ref, ref, cur), 0);
    if (r.motion_type == MC_16X8) {
      EXPECT_EQ(mb.MV[1][0][0], 2 * r.dx_l);
      EXPECT_EQ(mb.MV[1][0][1], 2 * r.dy_l);
      EXPECT_EQ(mb.mv_field_sel[1][0], r.sel_l);
    }
  }
}

TEST_F(Decision, ReferenceFieldSelectsOnEqualSads) {
  // Flat reference, flat macroblock one brighter: every search ties.
  Plane ref(64, 64, 100), cur(64, 64, 101);
  {
    geometry(64, 64, 0);
    int x, y, xt, yt, xb, yb, dframe, dfield, tsel = -1, bsel = -1, fx[2][2], fy[2][2];
    qvtest::E().frame_estimate(ref.p(), ref.p(), cur.p() + 16 + 64 * 32, 16, 32, 3, 3, &x, &y, &xt, &yt,
                   &xb, &yb, &dframe, &dfield, &tsel, &bsel, fx, fy);
    EXPECT_EQ(tsel, 0);  // each field keeps its own parity
    EXPECT_EQ(bsel, 1);
    EXPECT_EQ(dframe, 256);
    EXPECT_EQ(dfield, 256);
  }
  geometry(64, 64, 1);
  struct Row {
    int structure, intra_first, sel, same_sad;
  } rows[] = {
      {TOP_FIELD, 0, 0, 256},          // the top field wins ties
      {BOTTOM_FIELD, 0, 0, 256},
      {BOTTOM_FIELD, 1, 0, 65536},     // only the top (first) field is searched
      {TOP_FIELD, 1, 1, 65536},        // only the bottom (first) field is searched
  };
  for (const Row &r : rows) {
    picture(P_TYPE, r.structure, 0, 3);
    const int off = r.structure == BOTTOM_FIELD ? 64 : 0;
    int x, y, xu, yu, xl, yl, dfield, d8, sel = -1, selu = -1, sell = -1, xs, ys, ds;
    qvtest::E().field_estimate(ref.p(), ref.p(), ref.p() + 64, ref.p() + 64, cur.p() + off + 16 + 128 * 16,
                   16, 16, 3, 3, r.intra_first, &x, &y, &xu, &yu, &xl, &yl, &dfield, &d8, &sel,
                   &selu, &sell, &xs, &ys, &ds);
    SCOPED_TRACE(testing::Message() << "structure " << r.structure << " intra_first "
                                    << r.intra_first);
    EXPECT_EQ(sel, r.sel);
    EXPECT_EQ(selu, r.sel);
    EXPECT_EQ(sell, r.sel);
    EXPECT_EQ(dfield, 256);
    EXPECT_EQ(d8, 256);
    EXPECT_EQ(ds, r.same_sad);
  }
}

TEST_F(Decision, BPictureSixWayChoice) {
  geometry(64, 64, 0);
  Plane old_ref = noise(64, 64, 51), new_ref = noise(64, 64, 52);
  Plane flat100(64, 64, 100);

  // Backward reference interpolated half a frame line down: only the frame
  // prediction is exact.
  Plane half_down(64, 64);
  for (int y = 0; y < 63; y++)
    for (int x = 0; x < 64; x++) half_down.at(x, y) = interp(new_ref.p(), 64, 2 * x, 2 * y + 1);
  // References differing by a constant 20, the current picture half way:
  // only the interpolated predictions are exact, by frame and by field.
  Plane dark = noise(64, 64, 53, 16, 215), bright = plus(dark, 20), middle = plus(dark, 10);

  struct Row {
    const char *name;
    int fpd;
    const Plane *oldp, *newp;
    Plane cur;
    int mb_type, motion_type;
    bool exact;
  } rows[] = {
      // All six SADs equal: the last rule, backward field.
      {"all_equal", 0, &flat100, &flat100, Plane(64, 64, 101), MB_BACKWARD, MC_FIELD, false},
      // frame_pred_dct: equal SQEs go forward.
      {"all_equal_fpd", 1, &flat100, &flat100, Plane(64, 64, 101), MB_FORWARD, MC_FRAME, false},
      // Exact backward match by frame and by field vectors: the strict
      // comparisons pass over the frame prediction.
      {"backward_exact", 0, &old_ref, &new_ref, shifted(new_ref, 3, -2), MB_BACKWARD, MC_FIELD,
       true},
      {"backward_frame_half", 0, &old_ref, &new_ref, half_down, MB_BACKWARD, MC_FRAME, true},
      {"forward_fpd", 1, &old_ref, &new_ref, shifted(old_ref, -1, 2), MB_FORWARD, MC_FRAME, true},
      {"backward_fpd", 1, &old_ref, &new_ref, shifted(new_ref, 2, 1), MB_BACKWARD, MC_FRAME, true},
      // Interpolated frame and field both exact: interpolated field.
      {"interpolated", 0, &dark, &bright, middle, MB_FORWARD | MB_BACKWARD, MC_FIELD, true},
      {"interpolated_fpd", 1, &dark, &bright, middle, MB_FORWARD | MB_BACKWARD, MC_FRAME, true},
      {"intra", 0, &flat100, &flat100, Plane(64, 64, 104), MB_INTRA, -1, false},
  };
  for (const Row &r : rows) {
    picture(B_TYPE, FRAME_PICTURE, r.fpd, 3);
    struct mbinfo mb = fresh();
    qvtest::E().frame_ME(r.oldp->v.data(), r.newp->v.data(), r.oldp->v.data(), r.newp->v.data(),
             r.cur.v.data(), 16, 16, 5, 5, 5, 5, &mb);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mb.mb_type, r.mb_type);
    if (r.mb_type != MB_INTRA) {
      EXPECT_EQ(mb.motion_type, r.motion_type);
    }
    if (r.exact) {
      EXPECT_EQ(prediction_error(mb, 16, 16, *r.oldp, *r.newp, r.cur), 0);
    }
  }

  // Vectors of both directions are stored whatever the choice.
  picture(B_TYPE, FRAME_PICTURE, 0, 3);
  Plane cur = shifted(new_ref, 3, -2);
  struct mbinfo mb = fresh();
  qvtest::E().frame_ME(old_ref.p(), new_ref.p(), old_ref.p(), new_ref.p(), cur.p(), 16, 32, 5, 5, 5, 5, &mb);
  ASSERT_EQ(mb.motion_type, MC_FIELD);
  EXPECT_EQ(mb.MV[0][1][0], 6);
  EXPECT_EQ(mb.MV[0][1][1], -4);
  EXPECT_EQ(mb.mv_field_sel[0][1], 0);
  EXPECT_EQ(mb.MV[1][1][0], 6);
  EXPECT_EQ(mb.MV[1][1][1], -4);
  EXPECT_EQ(mb.mv_field_sel[1][1], 1);
  // The forward field vectors are stored too.
  EXPECT_LE(mb.mv_field_sel[0][0], 1);
  EXPECT_LE(mb.mv_field_sel[1][0], 1);
  EXPECT_NE(mb.MV[0][0][0], 999);
  EXPECT_NE(mb.MV[1][0][1], 999);

  // Field picture: all SADs equal gives backward 16x8.
  geometry(64, 64, 1);
  picture(B_TYPE, TOP_FIELD, 0, 3);
  Plane c101(64, 64, 101);
  mb = fresh();
  qvtest::E().field_ME(flat100.p(), flat100.p(), flat100.p(), flat100.p(), c101.p(), c101.p(), 16, 0, 3, 3, 3,
           3, &mb, 0, 0);
  EXPECT_EQ(mb.mb_type, MB_BACKWARD);
  EXPECT_EQ(mb.motion_type, MC_16X8);
}

TEST_F(Decision, SecondFieldOfIntraFrameUsesFirstFieldOnly) {
  // The old reference holds the current field exactly at the zero vector;
  // the second field of an I frame must not use it, and is motion
  // compensated even with a zero vector.
  geometry(64, 64, 1);
  Plane first = noise(64, 64, 61);
  struct Row {
    int structure;  // second field
    int dx;         // horizontal shift of the second field against the first
  } rows[] = {{BOTTOM_FIELD, 1}, {BOTTOM_FIELD, 0}, {TOP_FIELD, -2}, {TOP_FIELD, 0}};
  for (const Row &r : rows) {
    const int cf = r.structure == BOTTOM_FIELD ? 1 : 0;
    picture(P_TYPE, r.structure, 0, 1, cf ? 1 : 0);
    Plane cur(64, 64);
    for (int k = 0; k < 32; k++)
      for (int x = 0; x < 64; x++) {
        cur.fat(1 - cf, x, k) = first.fget(0, x, k);
        cur.fat(cf, x, k) = first.fget(0, clampi(x + r.dx, 0, 63), k);
      }
    Plane old = noise(64, 64, 62);
    for (int k = 0; k < 32; k++)
      for (int x = 0; x < 64; x++) old.fat(cf, x, k) = cur.fget(cf, x, k);
    struct mbinfo mb = fresh();
    qvtest::E().field_ME(old.p(), old.p(), old.p(), old.p(), cur.p(), cur.p(), 16, 16, 4, 4, 0, 0, &mb, 1, 1);
    SCOPED_TRACE(testing::Message() << "field " << cf << " dx " << r.dx);
    EXPECT_EQ(mb.mb_type, MB_FORWARD);
    EXPECT_EQ(mb.motion_type, MC_FIELD);
    EXPECT_EQ(mb.mv_field_sel[0][0], 1 - cf);
    EXPECT_EQ(mb.MV[0][0][0], 2 * r.dx);
    EXPECT_EQ(mb.MV[0][0][1], 0);
    // The other parity is predicted from the first field, held with the
    // reconstruction of the current frame.
    EXPECT_EQ(prediction_error(mb, 16, 16, old, cur, cur, 1), 0);
  }
}

// ---- Dual prime ------------------------------------------------------------

int half(int v) { return v > 0 ? (v + 1) >> 1 : v >> 1; }
int half3(int v) { return v > 0 ? (3 * v + 1) >> 1 : (3 * v) >> 1; }
int mean(int a, int b) { return (a + b + 1) >> 1; }

// Dual-prime searches given the same-parity vector find the differential
// vector of a macroblock built from that very prediction, with zero error,
// and the prediction formed from the stored record reproduces it.
TEST_F(Decision, DualPrimeSearchesFindConstructedDifferential) {
  Plane ref = noise(64, 64, 71);
  const unsigned char *top = ref.p(), *bot = ref.p() + 64;
  const int i = 16;

  struct FrameRow {
    int tff, vx, vy, dx, dy;  // vy in half field lines
  } frame_rows[] = {{1, 0, 0, 0, 0}, {1, 4, 4, 1, -1}, {0, 4, 4, 1, -1}, {1, -3, 2, -1, 1},
                    {0, 5, -3, 0, 1}, {0, -2, -5, 1, 0}};
  for (const FrameRow &r : frame_rows) {
    geometry(64, 64, 0);
    picture(P_TYPE, FRAME_PICTURE, 0, 1, r.tff);
    const int j = 32, jf = 16;
    // Opposite-parity vectors: top from bottom, bottom from top.
    const int tbx = (r.tff ? half(r.vx) : half3(r.vx)) + r.dx;
    const int tby = (r.tff ? half(r.vy) : half3(r.vy)) - 1 + r.dy;
    const int btx = (r.tff ? half3(r.vx) : half(r.vx)) + r.dx;
    const int bty = (r.tff ? half3(r.vy) : half(r.vy)) + 1 + r.dy;
    Plane cur(64, 64);
    for (int k = 0; k < 8; k++)
      for (int x = 0; x < 16; x++) {
        const int X = 2 * (i + x), Y = 2 * (jf + k);
        cur.fat(0, i + x, jf + k) =
            mean(interp(top, 128, X + r.vx, Y + r.vy), interp(bot, 128, X + tbx, Y + tby));
        cur.fat(1, i + x, jf + k) =
            mean(interp(bot, 128, X + r.vx, Y + r.vy), interp(top, 128, X + btx, Y + bty));
      }
    int fx[2][2], fy[2][2];
    for (auto &a : fx) a[0] = a[1] = 2 * i + r.vx;
    for (auto &a : fy) a[0] = a[1] = 2 * jf + r.vy;
    int x = -1, y = -1, dx = 9, dy = 9, sad = -1, sqe = -1;
    qvtest::E().dpframe_estimate(ref.p(), cur.p() + i + 64 * j, i, jf, fx, fy, &x, &y, &dx, &dy, &sad, &sqe);
    SCOPED_TRACE(testing::Message() << "frame tff " << r.tff << " v " << r.vx << "," << r.vy
                                    << " dmv " << r.dx << "," << r.dy);
    EXPECT_EQ(x, 2 * i + r.vx);
    EXPECT_EQ(y, 2 * jf + r.vy);
    EXPECT_EQ(dx, r.dx);
    EXPECT_EQ(dy, r.dy);
    EXPECT_EQ(sad, 0);
    EXPECT_EQ(sqe, 0);

    struct mbinfo mb = fresh();
    mb.mb_type = MB_FORWARD;
    mb.motion_type = MC_DMV;
    mb.MV[0][0][0] = x - 2 * i;
    mb.MV[0][0][1] = 2 * (y - j);  // frame units, as motion estimation stores it
    mb.dmvector[0] = dx;
    mb.dmvector[1] = dy;
    EXPECT_EQ(prediction_error(mb, i, j, ref, ref, cur), 0);
  }

  struct FieldRow {
    int structure, vx, vy, dx, dy;
  } field_rows[] = {{TOP_FIELD, 0, 0, 0, 0},     {TOP_FIELD, 3, -4, 1, 1},
                    {BOTTOM_FIELD, 0, 0, -1, 0}, {BOTTOM_FIELD, -5, 3, 0, -1},
                    {TOP_FIELD, 6, 7, -1, -1}};
  for (const FieldRow &r : field_rows) {
    geometry(64, 64, 1);
    picture(P_TYPE, r.structure, 0, 1, 1);
    const int j = 8;  // field lines
    const int cf = r.structure == BOTTOM_FIELD ? 1 : 0, e = cf ? 1 : -1;
    const unsigned char *same = cf ? bot : top, *opp = cf ? top : bot;
    Plane cur(64, 64);
    for (int k = 0; k < 16; k++)
      for (int x = 0; x < 16; x++) {
        const int X = 2 * (i + x), Y = 2 * (j + k);
        cur.fat(cf, i + x, j + k) =
            mean(interp(same, 128, X + r.vx, Y + r.vy),
                 interp(opp, 128, X + half(r.vx) + r.dx, Y + half(r.vy) + e + r.dy));
      }
    int dx = 9, dy = 9, sad = -1, sqe = -1;
    qvtest::E().dpfield_estimate(top, bot, cur.p() + cf * 64 + i + 128 * j, i, j, 2 * i + r.vx, 2 * j + r.vy,
                     &dx, &dy, &sad, &sqe);
    SCOPED_TRACE(testing::Message() << "field " << cf << " v " << r.vx << "," << r.vy << " dmv "
                                    << r.dx << "," << r.dy);
    EXPECT_EQ(dx, r.dx);
    EXPECT_EQ(dy, r.dy);
    EXPECT_EQ(sad, 0);
    EXPECT_EQ(sqe, 0);

    struct mbinfo mb = fresh();
    mb.mb_type = MB_FORWARD;
    mb.motion_type = MC_DMV;
    mb.MV[0][0][0] = r.vx;
    mb.MV[0][0][1] = r.vy;
    mb.dmvector[0] = dx;
    mb.dmvector[1] = dy;
    EXPECT_EQ(prediction_error(mb, i, j, ref, ref, cur), 0);
  }
}

TEST_F(Decision, DualPrimeChosenOnlyWhenStrictlyBest) {
  // Field picture: the bottom reference field is the top one brightened by
  // 20 and the current top field lies half way between them.  Field and
  // 16x8 predictions miss by 10 per sample; dual prime with the zero vector
  // and differential (0, 1) averages both fields exactly.
  {
    geometry(64, 64, 1);
    picture(P_TYPE, TOP_FIELD, 0, 1, 1);
    Plane ref(64, 64);
    Plane t = noise(64, 32, 72, 16, 215);
    for (int k = 0; k < 32; k++)
      for (int x = 0; x < 64; x++) {
        ref.fat(0, x, k) = t.get(x, k);
        ref.fat(1, x, k) = t.get(x, k) + 20;
      }
    Plane cur(64, 64);
    for (int k = 0; k < 32; k++)
      for (int x = 0; x < 64; x++) cur.fat(0, x, k) = t.get(x, k) + 10;
    struct mbinfo mb = fresh();
    qvtest::E().field_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), cur.p(), 16, 16, 4, 4, 0, 0, &mb, 0, 0);
    EXPECT_EQ(mb.mb_type, MB_FORWARD);
    EXPECT_EQ(mb.motion_type, MC_DMV);
    EXPECT_EQ(mb.MV[0][0][0], 0);
    EXPECT_EQ(mb.MV[0][0][1], 0);
    EXPECT_EQ(mb.dmvector[0], 0);
    EXPECT_EQ(mb.dmvector[1], 1);
    EXPECT_EQ(prediction_error(mb, 16, 16, ref, ref, cur), 0);

    // With B pictures in the sequence dual prime is not considered.
    picture(P_TYPE, TOP_FIELD, 0, 3, 1);
    mb = fresh();
    qvtest::E().field_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), cur.p(), 16, 16, 4, 4, 0, 0, &mb, 0, 0);
    EXPECT_EQ(mb.motion_type, MC_FIELD);
    EXPECT_EQ(mb.mv_field_sel[0][0], 0);  // equal SADs of both fields: the top one
  }

  // Frame picture, top field first, macroblock at (0, 32): the bottom
  // reference field is flat from the macroblock's field line down, so its
  // own search ties everywhere and keeps the zero vector; the current frame
  // is the dual-prime prediction with that vector and differential (0, 0).
  {
    geometry(64, 64, 0);
    picture(P_TYPE, FRAME_PICTURE, 0, 1, 1);
    const int i = 0, j = 32, jf = 16;
    Plane ref = noise(64, 64, 73);
    for (int k = jf; k < 32; k++)
      for (int x = 0; x < 64; x++) ref.fat(1, x, k) = 128;
    const unsigned char *top = ref.p(), *bot = ref.p() + 64;
    Plane cur(64, 64);
    for (int k = 0; k < 8; k++)
      for (int x = 0; x < 16; x++) {
        const int X = 2 * (i + x), Y = 2 * (jf + k);
        cur.fat(0, i + x, jf + k) = mean(interp(top, 128, X, Y), interp(bot, 128, X, Y - 1));
        cur.fat(1, i + x, jf + k) = mean(interp(bot, 128, X, Y), interp(top, 128, X, Y + 1));
      }
    struct mbinfo mb = fresh();
    qvtest::E().frame_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), i, j, 4, 4, 0, 0, &mb);
    EXPECT_EQ(mb.mb_type, MB_FORWARD);
    EXPECT_EQ(mb.motion_type, MC_DMV);
    EXPECT_EQ(mb.MV[0][0][0], 0);
    EXPECT_EQ(mb.MV[0][0][1], 0);
    EXPECT_EQ(mb.dmvector[0], 0);
    EXPECT_EQ(mb.dmvector[1], 0);
    EXPECT_EQ(prediction_error(mb, i, j, ref, ref, cur), 0);

    picture(P_TYPE, FRAME_PICTURE, 0, 3, 1);
    mb = fresh();
    qvtest::E().frame_ME(ref.p(), ref.p(), ref.p(), ref.p(), cur.p(), i, j, 4, 4, 0, 0, &mb);
    EXPECT_NE(mb.motion_type, MC_DMV);
  }

  // Static scene: frame prediction is exact, dual prime at best equal, so
  // frame prediction stays.
  {
    geometry(64, 64, 0);
    picture(P_TYPE, FRAME_PICTURE, 0, 1, 1);
    Plane ref = noise(64, 64, 74);
    struct mbinfo mb = fresh();
    qvtest::E().frame_ME(ref.p(), ref.p(), ref.p(), ref.p(), ref.p(), 16, 16, 4, 4, 0, 0, &mb);
    EXPECT_EQ(mb.motion_type, MC_FRAME);
  }
}

TEST_F(Decision, DualPrimeFrameSearchWithoutCandidate) {
  // Macroblock on the top line of a 32 x 32 frame, top field first.  Both
  // same-parity vectors point to the lowest field position; scaled by 3/2
  // for the bottom-from-top prediction they leave the picture.  The one
  // cross-parity candidate comes from a zero vector, and its parity
  // correction moves it above the picture.
  geometry(32, 32, 0);
  picture(P_TYPE, FRAME_PICTURE, 0, 1, 1);
  Plane ref = noise(32, 32, 81), cur = noise(32, 32, 82);
  int fx[2][2] = {{0, 0}, {0, 0}};
  int fy[2][2] = {{16, 0}, {16, 16}};  // [ref parity][mb parity]
  int x = -1, y = -1, dx = 9, dy = 9, sad = 0, sqe = 0;
  qvtest::E().dpframe_estimate(ref.p(), cur.p(), 0, 0, fx, fy, &x, &y, &dx, &dy, &sad, &sqe);
  EXPECT_GE(sad, 1 << 30);
  EXPECT_GE(sqe, 1 << 30);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);

  // Moving the cross-parity vector down one field line gives it a place.
  fy[0][1] = 2;
  qvtest::E().dpframe_estimate(ref.p(), cur.p(), 0, 0, fx, fy, &x, &y, &dx, &dy, &sad, &sqe);
  EXPECT_LT(sqe, 1 << 30);
  EXPECT_LT(sad, 1 << 30);
}

// ---- Whole pictures --------------------------------------------------------

TEST_F(Decision, ProgressDotsPerMacroblockRow) {
  geometry(16, 288, 0);
  picture(I_TYPE, FRAME_PICTURE, 1, 3);
  Plane p(16, 288, 128);
  std::vector<struct mbinfo> mbs(18);
  qvtest::E().quiet = 0;
  testing::internal::CaptureStderr();
  qvtest::E().motion_estimation(p.p(), p.p(), p.p(), p.p(), p.p(), p.p(), 0, 0, 0, 0, mbs.data(), 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(18, '.') + "\n");
  for (const auto &mb : mbs) { EXPECT_EQ(mb.mb_type, MB_INTRA); }

  qvtest::E().quiet = 1;
  testing::internal::CaptureStderr();
  qvtest::E().motion_estimation(p.p(), p.p(), p.p(), p.p(), p.p(), p.p(), 0, 0, 0, 0, mbs.data(), 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every mode on moving texture with search ranges beyond the picture: the
// searches read only inside the exactly sized planes (checked build), and
// every vector stored for the prediction addresses a reference area inside
// the picture, the extra column and line of half-sample positions included.
TEST_F(Decision, VectorsStayInsideThePicture) {
  constexpr int w = 64, h = 64;
  // Smooth texture (so that the two fields of a frame resemble each other),
  // moving by different vectors, with some noise on the current picture.
  Plane rough = noise(w, h, 91), oldp(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int s = 0;
      for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++)
          s += rough.get(clampi(x + dx, 0, w - 1), clampi(y + dy, 0, h - 1));
      oldp.at(x, y) = static_cast<unsigned char>((s + 12) / 25);
    }
  Plane newp = shifted(oldp, -5, 6);
  Plane moving = shifted(oldp, 4, -3);
  for (int k = 0; k < w * h; k += 7) moving.v[k] = static_cast<unsigned char>(moving.v[k] ^ 0x3);
  // Each line the mean of two reference lines of opposite parity at
  // different horizontal offsets, which favours dual prime.
  Plane mixed(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int y1 = clampi(y + 1, 0, h - 1);
      const int x1 = clampi(x + (y & 1 ? 3 : 1), 0, w - 1), x2 = clampi(x + 2, 0, w - 1);
      mixed.at(x, y) = static_cast<unsigned char>((oldp.get(x2, y) + oldp.get(x1, y1) + 1) >> 1);
    }
  Plane *scenes[] = {&moving, &mixed};
  const size_t cs = static_cast<size_t>(w / 2) * (h / 2);
  std::vector<unsigned char> chroma[6];
  for (auto &c : chroma) c.assign(cs, 128);
  Plane pred(w, h);

  struct Mode {
    int field, type, structure, fpd, m, tff, second, intra_first;
  } modes[] = {
      {0, P_TYPE, FRAME_PICTURE, 1, 3, 1, 0, 0}, {0, P_TYPE, FRAME_PICTURE, 0, 3, 1, 0, 0},
      {0, P_TYPE, FRAME_PICTURE, 0, 1, 1, 0, 0}, {0, P_TYPE, FRAME_PICTURE, 0, 1, 0, 0, 0},
      {0, B_TYPE, FRAME_PICTURE, 1, 3, 1, 0, 0}, {0, B_TYPE, FRAME_PICTURE, 0, 3, 1, 0, 0},
      {1, P_TYPE, TOP_FIELD, 0, 3, 1, 0, 0},     {1, P_TYPE, BOTTOM_FIELD, 0, 1, 1, 1, 0},
      {1, P_TYPE, BOTTOM_FIELD, 0, 1, 1, 1, 1},  {1, P_TYPE, TOP_FIELD, 0, 1, 0, 1, 1},
      {1, P_TYPE, TOP_FIELD, 0, 1, 1, 0, 0},     {1, B_TYPE, BOTTOM_FIELD, 0, 3, 1, 0, 0},
  };
  for (Plane *scene : scenes)
  for (const Mode &md : modes)
    for (int range : {7, 15, 40}) {
      Plane &cur = *scene;
      geometry(w, h, md.field);
      picture(md.type, md.structure, md.fpd, md.m, md.tff);
      std::vector<struct mbinfo> mbs(qvtest::E().mb_width * qvtest::E().mb_height2, fresh());
      qvtest::E().motion_estimation(oldp.p(), newp.p(), oldp.p(), newp.p(), cur.p(), cur.p(), range, range,
                        range, range, mbs.data(), md.second, md.intra_first);
      SCOPED_TRACE(testing::Message() << "mode field=" << md.field << " type=" << md.type
                                      << " struct=" << md.structure << " fpd=" << md.fpd
                                      << " M=" << md.m << " second=" << md.second
                                      << " intra_first=" << md.intra_first << " range=" << range);
      const int xlim = 2 * (w - 16);
      auto inside = [&](int X, int Y, int ylim) {
        return X >= 0 && X <= xlim && Y >= 0 && Y <= ylim;
      };
      int k = 0, predicted = 0;
      for (int j = 0; j < qvtest::E().height2; j += 16)
        for (int i = 0; i < w; i += 16, k++) {
          const struct mbinfo &mb = mbs[k];
          ASSERT_NE(mb.mb_type, -1);
          if (mb.mb_type & MB_INTRA) continue;
          predicted++;
          for (int s = 0; s < 2; s++) {
            if (s == 0 ? !(mb.mb_type & MB_FORWARD) && md.type == B_TYPE
                       : !(mb.mb_type & MB_BACKWARD))
              continue;
            const int(*mv)[2][2] = mb.MV;
            if (!md.field) {
              if (mb.motion_type == MC_FRAME) {
                EXPECT_TRUE(inside(2 * i + mv[0][s][0], 2 * j + mv[0][s][1], 2 * (h - 16)));
              } else {
                // Field vectors: vertical in frame units, fields of h/2 lines.
                for (int r = 0; r < (mb.motion_type == MC_DMV ? 1 : 2); r++)
                  EXPECT_TRUE(inside(2 * i + mv[r][s][0], j + (mv[r][s][1] >> 1), h - 16)) << r;
                if (mb.motion_type == MC_DMV) {
                  const int vx = mv[0][0][0], vy = mv[0][0][1] >> 1;
                  const int dx = mb.dmvector[0], dy = mb.dmvector[1];
                  const bool tf = qvtest::E().topfirst;
                  EXPECT_TRUE(inside(2 * i + (tf ? half(vx) : half3(vx)) + dx,
                                     j + (tf ? half(vy) : half3(vy)) + dy - 1, h - 16));
                  EXPECT_TRUE(inside(2 * i + (tf ? half3(vx) : half(vx)) + dx,
                                     j + (tf ? half3(vy) : half(vy)) + dy + 1, h - 16));
                }
              }
            } else {
              const int fh = h / 2;
              if (mb.motion_type == MC_16X8) {
                EXPECT_TRUE(inside(2 * i + mv[0][s][0], 2 * j + mv[0][s][1], 2 * (fh - 8)));
                EXPECT_TRUE(inside(2 * i + mv[1][s][0], 2 * (j + 8) + mv[1][s][1], 2 * (fh - 8)));
              } else {
                EXPECT_TRUE(inside(2 * i + mv[0][s][0], 2 * j + mv[0][s][1], 2 * (fh - 16)));
                if (mb.motion_type == MC_DMV) {
                  const int e = qvtest::E().pict_struct == BOTTOM_FIELD ? 1 : -1;
                  EXPECT_TRUE(inside(2 * i + half(mv[0][0][0]) + mb.dmvector[0],
                                     2 * j + half(mv[0][0][1]) + mb.dmvector[1] + e,
                                     2 * (fh - 16)));
                }
              }
              if (md.intra_first && (mb.mb_type & MB_FORWARD)) {
                // Only the first field of the frame is referred to.
                const int cf = qvtest::E().pict_struct == BOTTOM_FIELD ? 1 : 0;
                EXPECT_EQ(mb.mv_field_sel[0][0], 1 - cf);
                if (mb.motion_type == MC_16X8) {
                  EXPECT_EQ(mb.mv_field_sel[1][0], 1 - cf);
                }
              }
            }
          }
        }
      EXPECT_GT(predicted, 0);

      // The prediction of the whole picture, chrominance included, reads
      // inside the planes (checked build).
      unsigned char *fw[3] = {oldp.p(), chroma[0].data(), chroma[1].data()};
      unsigned char *bw[3] = {md.type == B_TYPE ? newp.p() : cur.p(), chroma[2].data(),
                              chroma[3].data()};
      unsigned char *pr[3] = {pred.p(), chroma[4].data(), chroma[5].data()};
      qvtest::E().predict(fw, bw, pr, md.second, mbs.data());
    }
}

}  // namespace
