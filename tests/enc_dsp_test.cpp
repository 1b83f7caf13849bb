// Prediction, forward DCT, DCT type decision, block transforms and the fast
// integer inverse DCT, checked against direct formulas.
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/idct.h"
#include "encoder/fdctref.h"
#include "encoder/encoder.h"
#include "encoder/predict.h"
#include "encoder/transfrm.h"

namespace {

using namespace enc;

// ---------------------------------------------------------------------------
// Direct (slow) DCT formulas in double precision.

struct Basis {
  double c[8][8];
  Basis() {
    for (int u = 0; u < 8; u++)
      for (int x = 0; x < 8; x++)
        c[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos(M_PI / 8.0 * u * (x + 0.5));
  }
};
const Basis kBasis;

// The frequency comes first and the sample position second; swapping them would silently use the
// transposed matrix.
double basis(int u, int x) { return kBasis.c[u][x]; }

// Separable: 8-point transforms of the rows, then of the columns.
void direct_fdct(const int *in, double *out) {
  double t[64];
  // The row pass leaves t indexed by line and horizontal frequency, which the column pass then
  // sums over the lines.
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int x = 0; x < 8; x++) s += basis(u, x) * in[8 * y + x];
      t[8 * y + u] = s;
    }
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++) s += basis(v, y) * t[8 * y + u];
      out[8 * v + u] = s;
    }
}

// Inverse of direct_fdct, with the sums running over frequencies instead of samples. The result is
// neither rounded nor clipped, so callers do both themselves.
void direct_idct(const short *in, double *out) {
  double t[64];
  for (int v = 0; v < 8; v++)
    for (int x = 0; x < 8; x++) {
      double s = 0;
      for (int u = 0; u < 8; u++) s += basis(u, x) * in[8 * v + u];
      t[8 * v + x] = s;
    }
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      double s = 0;
      for (int v = 0; v < 8; v++) s += basis(v, y) * t[8 * v + x];
      out[8 * y + x] = s;
    }
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// IEEE 1180-1990 accuracy test of the integer inverse DCT: random blocks in
// [-L, H], exact forward DCT rounded and clipped to 12 bits, then the
// integer inverse DCT against the exact inverse rounded and clipped.
struct Ieee1180Case {
  // lo is a magnitude: samples are drawn from [-lo, hi]. A sign of -1 negates them, so 256, 255
  // then covers -255 to 256.
  int lo, hi, sign;
};

class Ieee1180 : public ::testing::TestWithParam<Ieee1180Case> {};

TEST_P(Ieee1180, MeetsAccuracyLimits) {
  const Ieee1180Case c = GetParam();
  // Done in each test that uses the inverse DCT, so that a test also works when it is run alone.
  init_idct();
  // The seed depends on hi and sign, which gives the six cases different sequences that are the
  // same on each run.
  std::mt19937 rng(1180u + (unsigned)c.hi * 7u + (c.sign < 0 ? 1u : 0u));
  std::uniform_int_distribution<int> dist(-c.lo, c.hi);
  const int blocks = 10000;
  double err_sum[64] = {}, err_sq[64] = {};
  int peak = 0;
  for (int b = 0; b < blocks; b++) {
    int in[64];
    for (int &v : in) v = c.sign * dist(rng);
    double f[64];
    direct_fdct(in, f);
    short coef[64], test[64];
    // Adding 0.5 and taking the floor rounds to the nearest integer, with halves going up: -2.5
    // becomes -2. A plain cast would round toward zero.
    for (int k = 0; k < 64; k++) coef[k] = (short)clampi((int)std::floor(f[k] + 0.5), -2048, 2047);
    double ref[64];
    direct_idct(coef, ref);
    // idct overwrites its argument, so it works on a copy of the coefficients.
    std::memcpy(test, coef, sizeof test);
    idct(test);
    for (int k = 0; k < 64; k++) {
      // The reference is clipped to the nine-bit output range as well; otherwise the 300 cases
      // would count clipping as error.
      int r = clampi((int)std::floor(ref[k] + 0.5), -256, 255);
      int e = test[k] - r;
      peak = std::max(peak, std::abs(e));
      // The signed sum lets opposite errors cancel and so measures bias, while the squares measure
      // the size of the errors. Both are kept per sample position, because a fault in one position
      // would be diluted in the overall mean.
      err_sum[k] += e;
      err_sq[k] += e * e;
    }
  }
  double total = 0, total_sq = 0, worst_mse = 0, worst_mean = 0;
  for (int k = 0; k < 64; k++) {
    total += err_sum[k];
    total_sq += err_sq[k];
    worst_mse = std::max(worst_mse, err_sq[k] / blocks);
    worst_mean = std::max(worst_mean, std::fabs(err_sum[k] / blocks));
  }
  EXPECT_LE(peak, 1);
  EXPECT_LE(worst_mse, 0.06);
  // The overall figures divide by all 640000 samples, the per-position ones above by the 10000
  // blocks.
  EXPECT_LE(total_sq / (64.0 * blocks), 0.02);
  EXPECT_LE(worst_mean, 0.015);
  EXPECT_LE(std::fabs(total / (64.0 * blocks)), 0.0015);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Ieee1180,
                         ::testing::Values(Ieee1180Case{256, 255, 1}, Ieee1180Case{256, 255, -1},
                                           Ieee1180Case{5, 5, 1}, Ieee1180Case{5, 5, -1},
                                           Ieee1180Case{300, 300, 1},
                                           Ieee1180Case{300, 300, -1}));

TEST(Idct, DcOnlyBlocksGoThroughBothShortcuts) {
  init_idct();
  Initialize_Fast_IDCT();
  // The values include the ends of the 12-bit range and small ones that round to 0. Both entry
  // points must give the same 64 samples.
  for (int d : {0, 8, 2040, -2048, 2047, 1, -1, 3, -3, 100, -37}) {
    short blk[64] = {};
    blk[0] = (short)d;
    idct(blk);
    // This is d / 8 rounded, then clipped: 100 gives 832 >> 6 = 13, -37 gives -264 >> 6 = -5, and
    // 2047 gives 256, which is clipped to 255.
    int want = clampi((8 * d + 32) >> 6, -256, 255);
    for (int k = 0; k < 64; k++) { ASSERT_EQ(blk[k], want) << "d=" << d << " k=" << k; }
    short blk2[64] = {};
    blk2[0] = (short)d;
    Fast_IDCT(blk2);
    EXPECT_EQ(0, std::memcmp(blk, blk2, sizeof blk));
  }
}

// The largest basis product for coefficient 63 is about 0.24, below one half, so a value of 1 or
// -1 must round to 0 in all samples.
TEST(Idct, HighestCoefficientAloneVanishes) {
  init_idct();
  for (int v : {1, -1}) {
    short blk[64] = {};
    blk[63] = (short)v;
    idct(blk);
    for (int k = 0; k < 64; k++) { EXPECT_EQ(blk[k], 0) << "v=" << v << " k=" << k; }
  }
}

// Extreme coefficients make the 32-bit intermediate sums wrap; the result
// must still be defined (the sanitizer build checks) and clipped.
TEST(Idct, ExtremeInputStaysInRange) {
  init_idct();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> full(-32768, 32767);
  for (int b = 0; b < 3000; b++) {
    short blk[64];
    // Every third block holds nothing but the two extreme 16-bit values, which gives the largest
    // sums; the others are spread over the whole range.
    for (short &v : blk) v = (short)(b % 3 == 0 ? (full(rng) & 1 ? 32767 : -32768) : full(rng));
    idct(blk);
    for (short v : blk) { ASSERT_TRUE(v >= -256 && v <= 255); }
  }
}

TEST(Fdct, FlatBlockGivesOnlyDc) {

  short blk[64];
  for (short &v : blk) v = 255;
  fdct(blk);
  // Eight times the mean: 8 * 255 = 2040.
  EXPECT_EQ(blk[0], 2040);
  for (int k = 1; k < 64; k++) { EXPECT_EQ(blk[k], 0) << k; }
}

TEST(Fdct, MatchesDirectFormulaAndRoundTrips) {

  init_idct();
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> dist(-255, 255);
  int peak = 0;
  double sq = 0;
  const int blocks = 2000;
  for (int b = 0; b < blocks; b++) {
    int in[64];
    short blk[64];
    // in keeps the original samples, since blk is overwritten first by the forward and then by the
    // inverse transform.
    for (int k = 0; k < 64; k++) blk[k] = (short)(in[k] = dist(rng));
    double f[64];
    direct_fdct(in, f);
    fdct(blk);
    // A correctly rounded result is at most 0.5 from the exact value; the 1e-6 absorbs
    // floating-point noise near a half.
    for (int k = 0; k < 64; k++) { ASSERT_LE(std::fabs(blk[k] - f[k]), 0.5 + 1e-6) << k; }
    idct(blk);
    for (int k = 0; k < 64; k++) {
      int e = blk[k] - in[k];
      peak = std::max(peak, std::abs(e));
      sq += e * e;
    }
  }
  // The inverse starts from rounded coefficients, so the round trip is not exact, but a sample may
  // differ by 1 at most.
  EXPECT_LE(peak, 1);
  EXPECT_LT(sq / (64.0 * blocks), 0.2);
}

// ---------------------------------------------------------------------------
// Encoder geometry and frame stores for the prediction and transform tests.

unsigned char clip_table[1024];

// plane owns the samples, and p holds the three raw pointers in the form the encoder takes. A
// copied Frame would still point into the buffers of its source, so frames are passed by
// reference.
struct Frame {
  std::vector<unsigned char> plane[3];
  unsigned char *p[3];
};

// Fixture that puts the encoder into a known geometry. setup must run before alloc, which takes
// the plane sizes from the encoder; options such as topfirst are set after it.
class Stores : public ::testing::Test {
 protected:
  // w x h frame, chroma format cf, frame (fieldpic 0) or field pictures.
  void setup(int w, int h, int cf, int fieldpic_, int ps = FRAME_PICTURE) {
    qvtest::fresh_encoder();
    // The pointer is moved 384 entries into the table, so clp can be indexed from -384 to 639.
    // Prediction plus residual, at most 255 + 255 = 510 and at least -256, fits in that.
    for (int i = -384; i < 640; i++) clip_table[i + 384] = (unsigned char)clampi(i, 0, 255);
    qvtest::E().clp = clip_table + 384;
    qvtest::E().chroma_format = cf;
    qvtest::E().width = w;
    qvtest::E().height = h;
    qvtest::E().chrom_width = cf == CHROMA444 ? w : w / 2;
    qvtest::E().chrom_height = cf == CHROMA420 ? h / 2 : h;
    // For field pictures the line step is doubled to jump over the lines of the other field, and
    // the height is halved. A 48 x 64 frame thus has 4 macroblock rows, but each of its fields has
    // 2.
    qvtest::E().width2 = fieldpic_ ? 2 * w : w;
    qvtest::E().chrom_width2 = fieldpic_ ? 2 * qvtest::E().chrom_width : qvtest::E().chrom_width;
    qvtest::E().height2 = fieldpic_ ? h / 2 : h;
    qvtest::E().mb_width = w / 16;
    qvtest::E().mb_height = h / 16;
    qvtest::E().mb_height2 = fieldpic_ ? qvtest::E().mb_height / 2 : qvtest::E().mb_height;
    // Four luminance blocks plus 2, 4 or 8 chrominance blocks.
    qvtest::E().block_count = cf == CHROMA420 ? 6 : (cf == CHROMA422 ? 8 : 12);
    qvtest::E().fieldpic = fieldpic_;
    qvtest::E().pict_struct = ps;
    qvtest::E().horizontal_size = w;
    qvtest::E().vertical_size = h;
  }
  // A negative fill asks for random samples from the given seed. Frames with different seeds
  // differ, so a prediction read from the wrong frame or place shows up.
  void alloc(Frame &f, int fill = -1, unsigned seed = 1) {
    std::mt19937 rng(seed);
    for (int cc = 0; cc < 3; cc++) {
      std::size_t n = cc ? (std::size_t)qvtest::E().chrom_width * qvtest::E().chrom_height : (std::size_t)qvtest::E().width * qvtest::E().height;
      f.plane[cc].assign(n, 0);
      for (auto &v : f.plane[cc]) v = (unsigned char)(fill >= 0 ? fill : (int)(rng() & 255));
      // Taken after assign, which may move the buffer.
      f.p[cc] = f.plane[cc].data();
    }
  }
  int pw(int cc) const { return cc ? qvtest::E().chrom_width : qvtest::E().width; }
};

// Sample at half-sample position (hx, hy) of a plane seen as lines
// parity, parity + step, ... (step 1 frame, 2 field).
int interp(const Frame &f, int cc, int parity, int step, int hx, int hy) {
  // Shift and mask split negative positions correctly: -3 becomes sample -2 plus a half, that is
  // -1.5. Division would give -1 and shift the result by a sample.
  int x = hx >> 1, y = hy >> 1, xh = hx & 1, yh = hy & 1;
  auto at = [&](int xx, int yy) { return (int)f.plane[cc][(std::size_t)(yy * step + parity) * (cc ? qvtest::E().chrom_width : qvtest::E().width) + xx]; };
  if (!xh && !yh) return at(x, y);
  if (!xh) return (at(x, y) + at(x, y + 1) + 1) >> 1;
  if (!yh) return (at(x, y) + at(x + 1, y) + 1) >> 1;
  // The sum of four gets 2 added before the shift, so the mean is rounded once; averaging two
  // rounded pairs could come out 1 higher.
  return (at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1) + 2) >> 2;
}

// Expected prediction of a w x h luminance area at (x, y) of the view
// (dparity, step) of the destination, from view (sparity, step) of src,
// with luminance vector (dx, dy); chrominance converted as the decoder does.
void expect_area(const Frame &src, int sparity, const Frame &dst, int dparity, int step, int x,
                 int y, int w, int h, int dx, int dy, const char *what, const Frame *avg_with = nullptr,
                 int avg_sparity = 0, int avg_dx = 0, int avg_dy = 0, const Frame *avg_src = nullptr) {
  for (int cc = 0; cc < 3; cc++) {
    int cx = x, cy = y, cw = w, ch = h, cdx = dx, cdy = dy, adx = avg_dx, ady = avg_dy;
    // The division truncates toward zero, so a luminance vector of -3 becomes -1 for chrominance.
    // 4:2:2 halves the horizontal part alone, 4:2:0 both, and 4:4:4 neither.
    if (cc && qvtest::E().chroma_format != CHROMA444) cx /= 2, cw /= 2, cdx /= 2, adx /= 2;
    if (cc && qvtest::E().chroma_format == CHROMA420) cy /= 2, ch /= 2, cdy /= 2, ady /= 2;
    int lw = cc ? qvtest::E().chrom_width : qvtest::E().width;
    for (int j = 0; j < ch; j++)
      for (int i = 0; i < cw; i++) {
        // Positions are in half samples, so the integer coordinate is doubled before the vector is
        // added.
        int v = interp(src, cc, sparity, step, 2 * (cx + i) + cdx, 2 * (cy + j) + cdy);
        // avg_with just switches the averaging on, and the second prediction is read from avg_src,
        // so a caller has to pass both.
        if (avg_with) {
          int v2 = interp(*avg_src, cc, avg_sparity, step, 2 * (cx + i) + adx, 2 * (cy + j) + ady);
          v = (v + v2 + 1) >> 1;
        }
        int got = dst.plane[cc][(std::size_t)((cy + j) * step + dparity) * lw + cx + i];
        ASSERT_EQ(got, v) << what << " plane " << cc << " at " << cx + i << "," << cy + j;
      }
  }
}

struct VecCase {
  // dx and dy are in half samples, so 7 means 3.5 samples to the right.
  int cf, dx, dy;
};

class FramePred : public Stores, public ::testing::WithParamInterface<VecCase> {};

TEST_P(FramePred, FrameVectorMatchesInterpolation) {
  const VecCase c = GetParam();
  // The macroblock at (16, 16) has 16 samples around it on each side, enough for the largest
  // vector of the cases, 7.5 samples.
  setup(48, 48, c.cf, 0);
  Frame ref, cur;
  alloc(ref, -1, 3);
  alloc(cur, 0);
  // The indices are vector number, direction and component, so the forward vector goes into
  // MV[0][0]. sel is indexed by vector number and direction.
  int MV[2][2][2] = {{{c.dx, c.dy}, {0, 0}}, {{0, 0}, {0, 0}}};
  int sel[2][2] = {}, dmv[2] = {};
  qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 16, 16, P_TYPE, FRAME_PICTURE, MB_FORWARD, MC_FRAME, 0,
             MV, sel, dmv);
  expect_area(ref, 0, cur, 0, 1, 16, 16, 16, 16, c.dx, c.dy, "frame");
}

// Odd negative vectors are included because that is where truncating and flooring the chrominance
// vector differ.
INSTANTIATE_TEST_SUITE_P(
    Vectors, FramePred,
    ::testing::Values(VecCase{1, 0, 0}, VecCase{1, 1, 1}, VecCase{1, -1, 0}, VecCase{1, -3, 0},
                      VecCase{1, 0, -3}, VecCase{1, 7, -13}, VecCase{1, -14, 15},
                      VecCase{2, -3, 5}, VecCase{2, 13, -1}, VecCase{3, -3, -3},
                      VecCase{3, 9, 14}));

TEST_F(Stores, HalfSampleRounding) {
  setup(32, 32, CHROMA420, 0);
  Frame ref, cur;
  alloc(ref, 0);
  alloc(cur, 0);
  // a ramp: 4 samples 10, 11 / 20, 21 -> (10+11+20+21+2)>>2 = 16
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) ref.plane[0][y * 32 + x] = (unsigned char)(10 * y + x);
  unsigned char *s[3] = {ref.p[0], ref.p[1], ref.p[2]};
  unsigned char *d[3] = {cur.p[0], cur.p[1], cur.p[2]};
  // A single sample at (0, 1) is predicted with a vector of half a sample each way; the last
  // argument, 0, stores the result instead of averaging it in.
  qvtest::E().pred_comp(s[0], d[0], 32, 1, 1, 0, 1, 1, 1, 0);
  EXPECT_EQ(cur.plane[0][32], (10 + 11 + 20 + 21 + 2) >> 2);
  // (-1, 0): columns x-1 and x averaged
  qvtest::E().pred_comp(s[0], d[0], 32, 1, 1, 5, 2, -1, 0, 0);
  EXPECT_EQ(cur.plane[0][2 * 32 + 5], (24 + 25 + 1) >> 1);
  // averaging into the stored value rounds up
  cur.plane[0][3 * 32 + 3] = 10;
  ref.plane[0][3 * 32 + 3] = 13;
  qvtest::E().pred_comp(s[0], d[0], 32, 1, 1, 3, 3, 0, 0, 1);
  EXPECT_EQ(cur.plane[0][3 * 32 + 3], 12);
}

// Field prediction in a frame picture: each output field from the
// reference field chosen by its field select, vertical vectors halved.
TEST_F(Stores, FieldPredictionInFramePicture) {
  for (int cf : {CHROMA420, CHROMA422, CHROMA444}) {
    setup(48, 64, cf, 0);
    Frame ref, cur;
    alloc(ref, -1, 5);
    alloc(cur, 0);
    // The vertical parts are in frame units here. In field lines -6 becomes -3, and 7 becomes 3.
    int MV[2][2][2] = {{{3, -6}, {0, 0}}, {{-5, 7}, {0, 0}}};
    // The top output field is taken from the bottom reference field and the bottom one from the
    // top, so ignoring the field select fails both checks.
    int sel[2][2] = {{1, 0}, {0, 0}}, dmv[2] = {};
    qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 16, 32, P_TYPE, FRAME_PICTURE, MB_FORWARD, MC_FIELD, 0,
               MV, sel, dmv);
    expect_area(ref, 1, cur, 0, 2, 16, 16, 16, 8, 3, -6 >> 1, "top field");
    expect_area(ref, 0, cur, 1, 2, 16, 16, 16, 8, -5, 7 >> 1, "bottom field");
  }
}

TEST_F(Stores, DualPrimeInFramePicture) {
  setup(48, 64, CHROMA420, 0);
  qvtest::E().topfirst = 1;
  Frame ref, cur;
  alloc(ref, -1, 9);
  alloc(cur, 0);
  int MV[2][2][2] = {{{5, 6}, {0, 0}}, {{0, 0}, {0, 0}}};
  int sel[2][2] = {}, dmv[2] = {1, -1};
  qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 16, 16, P_TYPE, FRAME_PICTURE, MB_FORWARD, MC_DMV, 0, MV,
             sel, dmv);
  int DMV[2][2];
  // The vertical component 6 is halved to 3 before the opposite-parity vectors are derived. With
  // dmv {1, -1} they are (4, 0) for the top field and (9, 5) for the bottom field.
  qvtest::E().calc_DMV(DMV, dmv, 5, 3);
  // top: same parity (top) averaged with top-from-bottom by DMV[0]
  expect_area(ref, 0, cur, 0, 2, 16, 8, 16, 8, 5, 3, "top", &ref, 1, DMV[0][0], DMV[0][1], &ref);
  // The bottom field combines its own parity with the top field, using the second derived vector.
  expect_area(ref, 1, cur, 1, 2, 16, 8, 16, 8, 5, 3, "bottom", &ref, 0, DMV[1][0], DMV[1][1], &ref);
}

TEST_F(Stores, CalcDmv) {
  setup(32, 32, CHROMA420, 0);
  // want lists DMV[0] and then DMV[1]. In the first row 3 is halved to 2 with rounding away from
  // zero, plus 1 gives 3; vertically 2 - 1 and a parity shift of -1 give 0. The second vector
  // scales by 3/2 instead: 5 + 1 = 6 and 5 - 1 + 1 = 5.
  struct Case {
    int ps, tf, mvx, mvy, d0, d1, want[4];
  } cases[] = {
      {FRAME_PICTURE, 1, 3, 3, 1, -1, {3, 0, 6, 5}},
      {FRAME_PICTURE, 1, -3, -3, 0, 0, {-2, -3, -5, -4}},
      {FRAME_PICTURE, 0, 3, 3, 1, -1, {6, 3, 3, 2}},
      {TOP_FIELD, 1, 4, -5, -1, 1, {1, -3, 0, 0}},
      {BOTTOM_FIELD, 1, 4, -5, -1, 1, {1, -1, 0, 0}},
  };
  for (const Case &c : cases) {
    qvtest::E().pict_struct = c.ps;
    qvtest::E().topfirst = c.tf;
    int dmv[2] = {c.d0, c.d1};
    int DMV[2][2] = {};
    qvtest::E().calc_DMV(DMV, dmv, c.mvx, c.mvy);
    EXPECT_EQ(DMV[0][0], c.want[0]);
    EXPECT_EQ(DMV[0][1], c.want[1]);
    // A field picture has one opposite-parity reference, so its rows check just the first vector.
    if (c.ps == FRAME_PICTURE) {
      EXPECT_EQ(DMV[1][0], c.want[2]);
      EXPECT_EQ(DMV[1][1], c.want[3]);
    }
  }
}

// Second field of a frame coded as a P field: a vector pointing at the
// other parity uses the first field of the same frame (refb).
TEST_F(Stores, SecondFieldReferenceRule) {
  struct Case {
    // want_upper and want_lower name the source: reff is filled with 10 and refb with 20. In 16x8
    // mode the two halves choose separately, so field selects 0 and 1 in a bottom field give 20
    // above and 10 below.
    int ps, second, ptype, sel0, sel1, mtype, want_upper, want_lower;
  } cases[] = {
      {BOTTOM_FIELD, 1, P_TYPE, 0, 0, MC_FIELD, 20, 20},
      {BOTTOM_FIELD, 1, P_TYPE, 1, 1, MC_FIELD, 10, 10},
      {TOP_FIELD, 1, P_TYPE, 1, 1, MC_FIELD, 20, 20},
      {TOP_FIELD, 1, P_TYPE, 0, 0, MC_FIELD, 10, 10},
      {BOTTOM_FIELD, 0, P_TYPE, 0, 0, MC_FIELD, 10, 10},
      {BOTTOM_FIELD, 1, P_TYPE, 0, 1, MC_16X8, 20, 10},
      {TOP_FIELD, 1, P_TYPE, 0, 1, MC_16X8, 10, 20},
      {BOTTOM_FIELD, 1, B_TYPE, 0, 0, MC_FIELD, 10, 10},
  };
  for (const Case &c : cases) {
    setup(32, 64, CHROMA420, 1, c.ps);
    Frame reff, refb, cur;
    alloc(reff, 10);
    alloc(refb, 20);
    alloc(cur, 0);
    int MV[2][2][2] = {};
    int sel[2][2] = {{c.sel0, 0}, {c.sel1, 0}}, dmv[2] = {};
    qvtest::E().predict_mb(reff.p, refb.p, cur.p, qvtest::E().width, 0, 0, c.ptype, c.ps, MB_FORWARD, c.mtype, c.second,
               MV, sel, dmv);
    int parity = c.ps == BOTTOM_FIELD;
    // field line l of the macroblock is frame line 2l + parity
    EXPECT_EQ(cur.plane[0][(2 * 0 + parity) * 32], c.want_upper) << c.ps << c.second << c.mtype;
    EXPECT_EQ(cur.plane[0][(2 * 15 + parity) * 32 + 15], c.want_lower) << c.ps << c.second;
    // The destination started as 0, so a write into the lines of the opposite parity would show
    // here.
    EXPECT_EQ(cur.plane[0][(2 * 0 + 1 - parity) * 32], 0) << "other field untouched";
    EXPECT_EQ(cur.plane[1][(2 * 0 + parity) * 16], c.want_upper) << "chroma";
  }
}

TEST_F(Stores, FieldPictureVectorsAddressTheChosenField) {
  setup(48, 96, CHROMA420, 1, TOP_FIELD);
  Frame ref, cur;
  alloc(ref, -1, 11);
  alloc(cur, 0);
  // In a field picture vertical vectors already count field lines, so the expected areas use 5 and
  // -3 without halving.
  int MV[2][2][2] = {{{-7, 5}, {0, 0}}, {{3, -3}, {0, 0}}};
  int sel[2][2] = {{1, 0}, {0, 0}}, dmv[2] = {};
  qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 16, 16, P_TYPE, TOP_FIELD, MB_FORWARD, MC_FIELD, 0, MV,
             sel, dmv);
  expect_area(ref, 1, cur, 0, 2, 16, 16, 16, 16, -7, 5, "field");
  // Cleared so that the result of the first call cannot satisfy the checks of the second.
  alloc(cur, 0);
  qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 16, 16, P_TYPE, TOP_FIELD, MB_FORWARD, MC_16X8, 0, MV,
             sel, dmv);
  expect_area(ref, 1, cur, 0, 2, 16, 16, 16, 8, -7, 5, "16x8 upper");
  expect_area(ref, 0, cur, 0, 2, 16, 24, 16, 8, 3, -3, "16x8 lower");
}

TEST_F(Stores, DualPrimeInSecondField) {
  setup(48, 96, CHROMA420, 1, BOTTOM_FIELD);
  Frame reff, refb, cur;
  alloc(reff, -1, 21);
  alloc(refb, -1, 22);
  alloc(cur, 0);
  int MV[2][2][2] = {{{4, -3}, {0, 0}}, {{0, 0}, {0, 0}}};
  int sel[2][2] = {}, dmv[2] = {-1, 0};
  qvtest::E().predict_mb(reff.p, refb.p, cur.p, qvtest::E().width, 16, 16, P_TYPE, BOTTOM_FIELD, MB_FORWARD, MC_DMV, 1,
             MV, sel, dmv);
  int DMV[2][2];
  qvtest::E().calc_DMV(DMV, dmv, 4, -3);
  // The same-parity half comes from the bottom field of reff. The opposite parity is the top field
  // of refb, the field coded just before in the same frame, displaced by DMV[0] = (1, -1).
  expect_area(reff, 1, cur, 1, 2, 16, 16, 16, 16, 4, -3, "dual prime", &refb, 0, DMV[0][0],
              DMV[0][1], &refb);
}

TEST_F(Stores, BidirectionalAveragesBackwardOnlyStores) {
  setup(32, 32, CHROMA420, 0);
  Frame reff, refb, cur;
  alloc(reff, 10);
  alloc(refb, 13);
  int MV[2][2][2] = {}, sel[2][2] = {}, dmv[2] = {};
  // The destination starts at 99 so that averaging into old content would show: the first
  // direction must store 10, and the second then averages to (10 + 13 + 1) >> 1 = 12.
  alloc(cur, 99);
  qvtest::E().predict_mb(reff.p, refb.p, cur.p, qvtest::E().width, 0, 0, B_TYPE, FRAME_PICTURE, MB_FORWARD | MB_BACKWARD,
             MC_FRAME, 0, MV, sel, dmv);
  EXPECT_EQ(cur.plane[0][0], 12);
  EXPECT_EQ(cur.plane[2][7 * 16 + 7], 12);
  alloc(cur, 99);
  qvtest::E().predict_mb(reff.p, refb.p, cur.p, qvtest::E().width, 0, 0, B_TYPE, FRAME_PICTURE, MB_BACKWARD, MC_FIELD, 0,
             MV, sel, dmv);
  // Backward alone has to store its samples; averaged with 99 they would come out as 56.
  EXPECT_EQ(cur.plane[0][15 * 32 + 15], 13);
  EXPECT_EQ(cur.plane[1][0], 13);
  // a B macroblock with neither direction flag is left alone (unreachable
  // from motion estimation, but it must not read anything)
  alloc(cur, 99);
  qvtest::E().predict_mb(reff.p, refb.p, cur.p, qvtest::E().width, 0, 0, B_TYPE, FRAME_PICTURE, 0, MC_FRAME, 0, MV, sel,
             dmv);
  EXPECT_EQ(cur.plane[0][0], 99);
}

TEST_F(Stores, PMacroblockWithoutForwardFlagUsesStoredVector) {
  setup(32, 32, CHROMA420, 0);
  Frame ref, cur;
  alloc(ref, -1, 4);
  alloc(cur, 0);
  int MV[2][2][2] = {{{2, 2}, {0, 0}}, {{0, 0}, {0, 0}}}, sel[2][2] = {}, dmv[2] = {};
  // The motion type says field, but without the forward flag the macroblock is predicted as a
  // whole frame block from MV[0][0], here one sample right and one down.
  qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 0, 0, P_TYPE, FRAME_PICTURE, MB_PATTERN, MC_FIELD, 0, MV,
             sel, dmv);
  expect_area(ref, 0, cur, 0, 1, 0, 0, 16, 16, 2, 2, "frame");
}

TEST_F(Stores, IntraInBottomFieldFillsOddLinesOnly) {
  for (int cf : {CHROMA420, CHROMA422, CHROMA444}) {
    setup(32, 64, cf, 1, BOTTOM_FIELD);
    Frame cur;
    // Intra macroblocks get a constant prediction of 128, so a zero-filled plane shows exactly
    // which samples were written.
    alloc(cur, 0);
    int MV[2][2][2] = {}, sel[2][2] = {}, dmv[2] = {};
    qvtest::E().predict_mb(cur.p, cur.p, cur.p, qvtest::E().width, 16, 16, P_TYPE, BOTTOM_FIELD, MB_INTRA, MC_FIELD, 0,
               MV, sel, dmv);
    for (int cc = 0; cc < 3; cc++) {
      int w = pw(cc), lines = (int)cur.plane[cc].size() / w;
      int x0 = (cc && cf != CHROMA444) ? 8 : 16, mw = (cc && cf != CHROMA444) ? 8 : 16;
      int l0 = (cc && cf == CHROMA420) ? 8 : 16, mh = (cc && cf == CHROMA420) ? 8 : 16;
      int count = 0;
      for (int y = 0; y < lines; y++)
        for (int x = 0; x < w; x++) {
          bool in = (y & 1) && y / 2 >= l0 && y / 2 < l0 + mh && x >= x0 && x < x0 + mw;
          ASSERT_EQ(cur.plane[cc][y * w + x], in ? 128 : 0) << cf << " " << cc << " " << x << "," << y;
          count += in;
        }
      // Confirms that the area lies wholly inside the plane; otherwise the loop could pass with
      // part of it unchecked.
      EXPECT_EQ(count, mw * mh);
    }
  }
}

TEST_F(Stores, InvalidMotionTypeLeavesPredictionAndWarns) {
  setup(32, 32, CHROMA420, 0);
  Frame ref, cur;
  alloc(ref, 50);
  alloc(cur, 7);
  int MV[2][2][2] = {}, sel[2][2] = {}, dmv[2] = {};
  // The message depends on quiet, but in both cases the destination keeps its 7.
  for (int q : {0, 1}) {
    qvtest::E().quiet = q;
    ::testing::internal::CaptureStderr();
    qvtest::E().predict_mb(ref.p, ref.p, cur.p, qvtest::E().width, 0, 0, P_TYPE, FRAME_PICTURE, MB_FORWARD, 0, 0, MV, sel,
               dmv);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), q ? "" : "invalid motion_type\n");
    EXPECT_EQ(cur.plane[0][0], 7);
  }
}

// predict walks the macroblocks in raster order over the coded picture.
TEST_F(Stores, PredictVisitsEveryMacroblock) {
  setup(48, 64, CHROMA420, 1, BOTTOM_FIELD);
  qvtest::E().pict_type = P_TYPE;
  Frame ref, cur;
  alloc(ref, -1, 2);
  alloc(cur, 0);
  // Sized by mb_height2, so there are 3 x 2 entries, those of one field and not of the full frame.
  std::vector<struct mbinfo> mbi((std::size_t)qvtest::E().mb_width * qvtest::E().mb_height2);
  for (std::size_t k = 0; k < mbi.size(); k++) {
    mbi[k] = {};
    // With three macroblocks in a row, intra and forward ones alternate in both directions, so a
    // swapped or shifted position gives a wrong sample.
    mbi[k].mb_type = (k % 2) ? MB_INTRA : MB_FORWARD;
    mbi[k].motion_type = MC_FIELD;
    // Selects the bottom reference field, the parity of the picture itself; with the zero vector
    // the prediction equals the reference at the same place.
    mbi[k].mv_field_sel[0][0] = 1;
  }
  qvtest::E().predict(ref.p, ref.p, cur.p, 0, mbi.data());
  for (int k = 0; k < (int)mbi.size(); k++) {
    int bx = 16 * (k % qvtest::E().mb_width), by = 16 * (k / qvtest::E().mb_width);
    int got = cur.plane[0][(std::size_t)(2 * by + 1) * qvtest::E().width + bx];
    int want = (k % 2) ? 128 : ref.plane[0][(std::size_t)(2 * by + 1) * qvtest::E().width + bx];
    EXPECT_EQ(got, want) << k;
  }
}

// ---------------------------------------------------------------------------
// DCT type decision and block addressing.

TEST_F(Stores, DctTypeDecision) {
  setup(48, 16, CHROMA420, 0);
  Frame pred, cur;
  alloc(pred, 0);
  alloc(cur, 0);
  // mb 0: zero residual -> field; mb 1: both fields equal, not flat ->
  // frame; mb 2: fields anti-correlated -> field
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      cur.plane[0][y * 48 + 16 + x] = (unsigned char)(10 * (y / 2) + x);
      cur.plane[0][y * 48 + 32 + x] = (unsigned char)((y & 1) ? 200 - 5 * x : 5 * x);
    }
  std::vector<struct mbinfo> mbi(3);
  // 9 is neither of the two valid results, so an entry that was not set would be noticed.
  for (auto &m : mbi) m = {}, m.dct_type = 9;
  qvtest::E().dct_type_estimation(pred.p[0], cur.p[0], mbi.data());
  EXPECT_EQ(mbi[0].dct_type, 1);
  EXPECT_EQ(mbi[1].dct_type, 0);
  EXPECT_EQ(mbi[2].dct_type, 1);
  qvtest::E().frame_pred_dct = 1;
  qvtest::E().dct_type_estimation(pred.p[0], cur.p[0], mbi.data());
  for (auto &m : mbi) { EXPECT_EQ(m.dct_type, 0); }
  qvtest::E().frame_pred_dct = 0;
  // One field of 16 lines still has three macroblocks, so the same mbi fits. A field picture has
  // no choice to make, and the result must be 0.
  setup(48, 32, CHROMA420, 1, TOP_FIELD);
  for (auto &m : mbi) m.dct_type = 9;
  qvtest::E().dct_type_estimation(pred.p[0], cur.p[0], mbi.data());
  for (auto &m : mbi) { EXPECT_EQ(m.dct_type, 0); }
}

// Source with even frame lines 100 and odd lines 50 over a zero
// prediction: the DC term (8 x mean) shows which lines a block took.
struct AddrCase {
  int cf, ps, dct_type;
  // Entries beyond block_count stay 0 and are not compared.
  int want[12];
};

class BlockAddressing : public Stores, public ::testing::WithParamInterface<AddrCase> {};

TEST_P(BlockAddressing, DcShowsTheLinesTaken) {
  const AddrCase c = GetParam();

  setup(16, 32, c.cf, c.ps != FRAME_PICTURE, c.ps);
  Frame pred, cur;
  alloc(pred, 0);
  alloc(cur, 0);
  for (int cc = 0; cc < 3; cc++) {
    int w = pw(cc), lines = (int)cur.plane[cc].size() / w;
    for (int y = 0; y < lines; y++)
      for (int x = 0; x < w; x++) cur.plane[cc][y * w + x] = (unsigned char)((y & 1) ? 50 : 100);
  }
  std::vector<struct mbinfo> mbi((std::size_t)qvtest::E().mb_width * qvtest::E().mb_height2);
  for (auto &m : mbi) m = {}, m.dct_type = c.dct_type;
  // The blocks lie one after another, block_count per macroblock, and the cast below gives the
  // encoder its view of them as rows of 64.
  std::vector<short> store(mbi.size() * qvtest::E().block_count * 64);
  auto *blk = reinterpret_cast<short(*)[64]>(store.data());
  qvtest::E().transform(pred.p, cur.p, mbi.data(), blk);
  // Frame blocks mix both kinds of line, 8 * 75 = 600, while field blocks give 8 * 100 = 800 or 8
  // * 50 = 400. The first macroblock alone is checked here; the round trip below covers the rest.
  for (int n = 0; n < qvtest::E().block_count; n++) { EXPECT_EQ(blk[n][0], c.want[n]) << "block " << n; }

  // and back: with the same addressing the inverse puts every sample back
  init_idct();
  Frame rec;
  alloc(rec, 0);
  qvtest::E().itransform(pred.p, rec.p, mbi.data(), blk);
  int top = c.ps == BOTTOM_FIELD ? 1 : 0;
  for (int cc = 0; cc < 3; cc++) {
    int w = pw(cc);
    // A field picture reconstructs one field, so just the lines of that parity are compared; the
    // others in rec remain 0.
    int lines = c.ps == FRAME_PICTURE ? (int)cur.plane[cc].size() / w : (int)cur.plane[cc].size() / w / 2;
    for (int l = 0; l < lines; l++) {
      int y = c.ps == FRAME_PICTURE ? l : 2 * l + top;
      for (int x = 0; x < w; x++)
        ASSERT_NEAR(rec.plane[cc][y * w + x], cur.plane[cc][y * w + x], 1) << cc << " " << x << "," << y;
    }
  }
}

// In 4:2:0 the chrominance blocks stay at 600 even with field DCT, because they are only 8 lines
// high and are not split by field. In 4:2:2 and 4:4:4 they split like the luminance.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockAddressing,
    ::testing::Values(
        AddrCase{CHROMA420, FRAME_PICTURE, 0, {600, 600, 600, 600, 600, 600}},
        AddrCase{CHROMA420, FRAME_PICTURE, 1, {800, 800, 400, 400, 600, 600}},
        AddrCase{CHROMA422, FRAME_PICTURE, 1, {800, 800, 400, 400, 800, 800, 400, 400}},
        AddrCase{CHROMA444, FRAME_PICTURE, 1,
                 {800, 800, 400, 400, 800, 800, 400, 400, 800, 800, 400, 400}},
        AddrCase{CHROMA422, FRAME_PICTURE, 0, {600, 600, 600, 600, 600, 600, 600, 600}},
        AddrCase{CHROMA420, TOP_FIELD, 0, {800, 800, 800, 800, 800, 800}},
        AddrCase{CHROMA420, BOTTOM_FIELD, 0, {400, 400, 400, 400, 400, 400}},
        AddrCase{CHROMA444, BOTTOM_FIELD, 0,
                 {400, 400, 400, 400, 400, 400, 400, 400, 400, 400, 400, 400}}));

TEST_F(Stores, SubAndAddPredAtTheExtremes) {
  setup(16, 16, CHROMA420, 0);
  // The line step is 10 for blocks 8 wide, so a routine that ignored it would pick up the two
  // spare samples of each line.
  unsigned char pred[8 * 10], cur[8 * 10];
  short blk[64];
  for (int k = 0; k < 80; k++) pred[k] = (unsigned char)(k * 3), cur[k] = (unsigned char)(255 - k);
  qvtest::E().sub_pred(pred, cur, 10, blk);
  for (int r = 0; r < 8; r++)
    for (int x = 0; x < 8; x++) { ASSERT_EQ(blk[8 * r + x], cur[10 * r + x] - pred[10 * r + x]); }
  // Sums below 0 and above 255 must saturate and not wrap: 250 + 7 gives 255, and 5 - 10 gives 0.
  struct {
    int res, pred, want;
  } cases[] = {{-256, 0, 0}, {255, 255, 255}, {-10, 5, 0}, {7, 250, 255}, {3, 4, 7}};
  for (auto c : cases) {
    unsigned char p[8 * 8], out[8 * 8];
    short b[64];
    // None of the expected values is 1, so a sample left unwritten is caught.
    for (int k = 0; k < 64; k++) p[k] = (unsigned char)c.pred, b[k] = (short)c.res, out[k] = 1;
    qvtest::E().add_pred(p, out, 8, b);
    for (int k = 0; k < 64; k++) { ASSERT_EQ(out[k], c.want); }
  }
}

}  // namespace
