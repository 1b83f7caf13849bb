// Quantisers and dequantisers of the encoder (MPEG-1 and MPEG-2 rules).
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <cstdlib>
#include <random>

#include "encoder/encoder.h"
#include "encoder/quantize.h"

namespace {

// Checks the encoder's quantisers and dequantisers against results worked out by hand, then bounds
// the error of a quantise and dequantise round trip on random blocks. Calls run in place on 64
// coefficients, so a dequantiser overwrites the levels it reads. All state sits in the shared
// encoder behind qvtest::E(): the fixture renews it before each test, and setting mpeg1 switches
// every later call in that test from MPEG-2 to MPEG-1 rules.
struct Flat {
  unsigned char m[64];
  explicit Flat(int w) {
    for (auto &x : m) x = (unsigned char)w;
  }
};

class Quant : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::fresh_encoder(); }
};

TEST_F(Quant, IntraDcRoundsToNearestHalfAwayFromZero) {
  Flat w16(16);
  struct {
    int dc_prec, in, out;
  } cases[] = {{0, 4, 1},   {0, 3, 0},     {0, -4, -1},      {0, -3, 0},   {0, 12, 2},
               {0, -12, -2}, {1, 2, 1},    {1, -2, -1},      {1, 1, 0},    {2, -3, -2},
               {3, -1234, -1234}, {3, 2047, 2047}, {0, 2047 * 8, 2047}};
  for (auto &c : cases) {
    short b[64] = {};
    b[0] = (short)c.in;
    // The result is 1 even where the DC itself becomes 0, as for an input of 3 at dc_prec 0.
    EXPECT_EQ(qvtest::E().quant_intra(b, b, c.dc_prec, w16.m, 2), 1);
    EXPECT_EQ(b[0], c.out) << "dc_prec=" << c.dc_prec << " in=" << c.in;
  }
}

TEST_F(Quant, IntraAcRoundingAndLimits) {
  Flat w16(16);
  short b[64] = {};
  b[1] = 5;      // (32 * 5 + 8) / 16 = 10, (10 + 2) / 4 = 3
  b[2] = -5;
  b[3] = 32767;
  b[4] = -32768;
  b[5] = 8200;   // 16400, (16400 + 2) / 4 = 4100 -> 2047
  b[6] = 4000;   // 8000 -> 2000 passes
  b[7] = 1;      // 2, (2 + 2) / 4 = 1: the offset rounds up from 3/8 of a step
  qvtest::E().quant_intra(b, b, 0, w16.m, 2);
  EXPECT_EQ(b[1], 3);
  EXPECT_EQ(b[2], -3);
  EXPECT_EQ(b[3], 2047);
  EXPECT_EQ(b[4], -2047);  // never -2048
  EXPECT_EQ(b[5], 2047);
  EXPECT_EQ(b[6], 2000);
  EXPECT_EQ(b[7], 1);

  // At mquant 62 the divisor is 124 and the offset 47, so level 1 needs a scaled value of 77: an
  // input of 38 gives 76 and stays 0, 39 gives 78 and becomes 1.
  short c[64] = {};
  c[1] = 100;  // 200, (200 + 47) / 124 = 1
  c[2] = 80;   // 160, (160 + 47) / 124 = 1
  c[3] = 76;   // 152, (152 + 47) / 124 = 1
  c[4] = 23;   // 46, (46 + 47) / 124 = 0
  qvtest::E().quant_intra(c, c, 0, w16.m, 62);
  EXPECT_EQ(c[1], 1);
  EXPECT_EQ(c[2], 1);
  EXPECT_EQ(c[3], 1);
  EXPECT_EQ(c[4], 0);

  // The limit on AC levels drops to 255 in either direction; 508 gives (1016 + 2) / 4 = 254, just
  // under it.
  qvtest::E().mpeg1 = 1;
  short m[64] = {};
  m[1] = 600;   // 300 -> 255
  m[2] = -600;
  m[3] = 508;   // 254 passes
  qvtest::E().quant_intra(m, m, 0, w16.m, 2);
  EXPECT_EQ(m[1], 255);
  EXPECT_EQ(m[2], -255);
  EXPECT_EQ(m[3], 254);
}

// Unlike the intra AC path, no offset is added before the division by 2 * mquant, so anything
// short of a full step becomes 0. The return value is 0 when no level is left.
TEST_F(Quant, NonIntraDeadZoneAndPatternFlag) {
  Flat w16(16);
  short b[64];
  for (int i = 0; i < 64; i++) b[i] = (short)(i % 2 ? -3 : 3);  // (96 + 8) / 16 = 6 < 8
  EXPECT_EQ(qvtest::E().quant_non_intra(b, b, w16.m, 4), 0);
  for (short v : b) { EXPECT_EQ(v, 0); }

  for (int i = 0; i < 64; i++) b[i] = 0;
  b[0] = -8;  // the DC is quantised like every other coefficient
  b[10] = 17;
  EXPECT_EQ(qvtest::E().quant_non_intra(b, b, w16.m, 4), 1);
  EXPECT_EQ(b[0], -2);  // (256 + 8) / 16 = 16, 16 / 8
  EXPECT_EQ(b[10], 4);  // (544 + 8) / 16 = 34, 34 / 8

  b[0] = 30000;
  qvtest::E().mpeg1 = 1;
  qvtest::E().quant_non_intra(b, b, w16.m, 2);
  EXPECT_EQ(b[0], 255);
}

// MPEG-2 wants an odd sum over the block. When the sum is even, the lowest bit of the last
// coefficient is flipped, which turns 0 into 1 and -1 into -2.
TEST_F(Quant, Mpeg2DequantisationAndMismatchControl) {
  Flat w16(16);
  short b[64] = {};
  qvtest::E().iquant_non_intra(b, b, w16.m, 8);  // uncoded block
  for (int i = 0; i < 63; i++) { EXPECT_EQ(b[i], 0); }
  EXPECT_EQ(b[63], 1);

  short a[64] = {};
  a[0] = 4;  // 4 << 3 = 32: sum even, dst[63] 0 -> 1
  qvtest::E().iquant_intra(a, a, 0, w16.m, 2);
  EXPECT_EQ(a[0], 32);
  EXPECT_EQ(a[63], 1);

  short c[64] = {};
  c[0] = 1;      // dc_prec 3: the DC passes unchanged
  c[63] = -1;    // -1 * 16 * 1 / 16 = -1; sum 0 even: -1 -> -2
  qvtest::E().iquant_intra(c, c, 3, w16.m, 1);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(c[63], -2);

  short d[64] = {};
  d[5] = 3;      // (7 * 16 * 10) / 32 = 35
  d[6] = -3;     // -35
  d[7] = 1000;   // saturates at 2047
  d[8] = -1000;  // -2048
  qvtest::E().iquant_non_intra(d, d, w16.m, 10);
  EXPECT_EQ(d[5], 35);
  EXPECT_EQ(d[6], -35);
  EXPECT_EQ(d[7], 2047);
  EXPECT_EQ(d[8], -2048);
  // The sum must be taken after saturation: the unclipped values 10005 and -10005 would cancel to
  // an even 0 and flip this coefficient.
  EXPECT_EQ(d[63], 0);  // 35 - 35 + 2047 - 2048 = -1 is odd: no toggle
}

TEST_F(Quant, Mpeg1OddificationThenSaturation) {
  qvtest::E().mpeg1 = 1;
  Flat w16(16);
  short a[64] = {};
  // The intra DC is only shifted, 3 << 2 = 12, and stays even; in the non-intra block below,
  // position 0 is made odd like the rest.
  a[0] = 3;
  a[1] = 1025;   // 2050 -> 2049 -> 2047
  // This value fixes the order of the two steps: saturating first would give -2048, which would
  // then be made odd as -2047.
  a[2] = -1025;  // -2050 -> -2049 -> -2048
  a[3] = 3;      // 6 -> 5
  a[4] = -3;     // -5
  qvtest::E().iquant_intra(a, a, 1, w16.m, 2);
  EXPECT_EQ(a[0], 12);
  EXPECT_EQ(a[1], 2047);
  EXPECT_EQ(a[2], -2048);
  EXPECT_EQ(a[3], 5);
  EXPECT_EQ(a[4], -5);
  EXPECT_EQ(a[63], 0);  // no mismatch control

  short b[64] = {};
  b[0] = 1;   // (3 * 16 * 4) / 32 = 6 -> 5
  b[1] = -1;  // -5
  b[2] = 2;   // (5 * 16 * 4) / 32 = 10 -> 9
  qvtest::E().iquant_non_intra(b, b, w16.m, 4);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[1], -5);
  EXPECT_EQ(b[2], 9);
  EXPECT_EQ(b[63], 0);
}

// Quantising and dequantising a block brings every coefficient back to
// within one quantiser step, for both stream types and all scales.
TEST_F(Quant, RoundTripStaysWithinOneStep) {
  std::mt19937 rng(7);
  unsigned char mat[64];
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++) {
    qvtest::E().mpeg1 = mpeg1;
    for (int trial = 0; trial < 300; trial++) {
      for (auto &m : mat) m = (unsigned char)(8 + rng() % 80);
      int mquant = 1 + (int)(rng() % 62);
      int dc_prec = mpeg1 ? 0 : (int)(rng() % 4);
      short orig[64], b[64];
      for (int i = 0; i < 64; i++) orig[i] = (short)((int)(rng() % 1601) - 800);
      orig[0] = (short)((int)(rng() % 2040) - 1020);
      for (int intra = 0; intra < 2; intra++) {
        short q[64];
        for (int i = 0; i < 64; i++) b[i] = orig[i];
        if (intra) {
          qvtest::E().quant_intra(b, b, dc_prec, mat, mquant);
          // The levels are kept because the dequantiser overwrites b, and the check below needs
          // them to spot clipped ones.
          for (int i = 0; i < 64; i++) q[i] = b[i];
          qvtest::E().iquant_intra(b, b, dc_prec, mat, mquant);
        } else {
          qvtest::E().quant_non_intra(b, b, mat, mquant);
          for (int i = 0; i < 64; i++) q[i] = b[i];
          qvtest::E().iquant_non_intra(b, b, mat, mquant);
        }
        for (int i = 0; i < 64; i++) {
          // A clipped level can lie any distance from its source. The intra DC is still checked,
          // since an input of at most 1020 in magnitude stays below the limits at every precision
          // used here.
          if (std::abs(q[i]) >= (mpeg1 ? 255 : 2047) && !(intra && i == 0)) continue;  // cut
          double step = mat[i] * mquant / 16.0;
          if (intra && i == 0) step = 8 >> dc_prec;
          // A non-intra input in the dead zone returns as 0 and loses nearly a whole step; the
          // extra 2 covers truncation and the last-bit changes of oddification or mismatch
          // control.
          ASSERT_LE(std::abs(b[i] - orig[i]), step + 2)
              << "mpeg1=" << mpeg1 << " intra=" << intra << " i=" << i << " mquant=" << mquant;
        }
      }
    }
  }
}

}  // namespace
