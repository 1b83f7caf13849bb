// Motion vector decoding: wrap-around at the range limits of every f_code,
// full-pel vectors, field vectors of frame pictures, the field selects and
// dual-prime differentials of motion_vectors, and dual-prime arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "decoder/motion.h"
#include "tests/decbits.h"

namespace {

using namespace dec;
using dectest::BitSource;

using MotionVector = dectest::DecoderTest;

TEST_F(MotionVector, DecodeWithWrapAround) {
  const struct {
    int pred, r_size, code, residual, full_pel, expect;
  } cases[] = {
      {14, 0, 3, 0, 0, -15},       // 17 wraps past lim 16
      {0, 2, -1, 3, 0, -4},
      {0, 2, 2, 0, 0, 5},
      {-60, 1, -4, 1, 0, -4},      // -68 wraps past -32
      {5, 3, 0, 7, 0, 5},          // motion code 0 keeps the predictor
      {6, 0, 2, 0, 1, 10},         // full pel: 3 + 2 samples, held as 10
      {-6, 0, -13, 0, 1, -32},     // full pel: -3 - 13 = -16 is still in range
      {-6, 0, -14, 0, 1, 30},      // -17 wraps to 15, held as 30
      {15, 0, 1, 0, 0, -16},       // f_code 1 limits: 16 -> -16
      {-16, 0, -1, 0, 0, 15},
      {4095, 8, 1, 0, 0, -4096},   // f_code 9 limits
      {-4096, 8, -1, 0, 0, 4095},
      {0, 8, 16, 255, 0, -4096},   // largest difference: 4096 wraps
      {0, 8, -16, 255, 0, -4096},  // -4096 is in range
      {100, 8, -16, 255, 0, -3996},
  };
  for (auto &c : cases) {
    int v = c.pred;
    decode_motion_vector(&v, c.r_size, c.code, c.residual, c.full_pel);
    EXPECT_EQ(v, c.expect) << c.pred << " " << c.r_size << " " << c.code << " " << c.residual;
  }
}

class Mv : public dectest::DecoderTest {
 protected:
  void SetUp() override {
    dectest::renew(*this);
    d->Fault_Flag = 0;
  }
  void feed(const std::string &bits) {
    src.feed(d->base, bits, 0, std::string(8, '\0'));
    d->ld = &d->base;
  }
  long used() const { return BitSource::consumed(d->base); }
  BitSource src{*this};
  Slice sl = with_marks();
  int (&PMV)[2][2][2] = sl.PMV;
  int (&mvfs)[2][2] = sl.motion_vertical_field_select;
  int (&dmv)[2] = sl.dmvector;

 private:
  // Field selects and differentials that no decoding writes.
  static Slice with_marks() {
    Slice s;
    for (auto &r : s.motion_vertical_field_select) r[0] = r[1] = 7;
    s.dmvector[0] = s.dmvector[1] = 9;
    return s;
  }
};

TEST_F(Mv, OneVectorWithResiduals) {
  // Horizontal: code +2 (001 0), residual 10 (r_size 2) -> 0 + 4 + 2 + 1;
  // vertical: code -1 (01 1), residual 01 -> 3 - 2 = 1.
  PMV[0][1][1] = 3;
  feed("0010 10  011 01");
  d->motion_vector(PMV[0][1], dmv, 2, 2, 0, 0, 0);
  EXPECT_EQ(PMV[0][1][0], 7);
  EXPECT_EQ(PMV[0][1][1], 1);
  EXPECT_EQ(used(), 11);
  EXPECT_EQ(dmv[0], 9);  // no dual prime: untouched

  // Motion code 0 reads no residual; r_size 0 never does.
  feed("1  010");
  d->motion_vector(PMV[0][0], dmv, 3, 0, 0, 0, 0);
  EXPECT_EQ(PMV[0][0][1], 1);
  EXPECT_EQ(used(), 4);
}

TEST_F(Mv, FieldVectorOfFramePictureLosesOddFrameUnit) {
  PMV[0][0][1] = 7;
  feed("1 1");  // both codes 0
  d->motion_vector(PMV[0][0], dmv, 0, 0, 0, 1, 0);
  EXPECT_EQ(PMV[0][0][1], 6);
  // And a difference is added in field units: -3 >> 1 = -2, + 1, doubled.
  PMV[0][0][1] = -3;
  feed("1 010");
  d->motion_vector(PMV[0][0], dmv, 0, 0, 0, 1, 0);
  EXPECT_EQ(PMV[0][0][1], -2);
}

TEST_F(Mv, FieldSelectsAndDualPrimeDifferentials) {
  // Count 1, field format, dual prime: no field select; a dmvector after
  // each component.
  feed("1 10 1 11");
  d->motion_vectors(sl, 0, 1, 0, 0, 0, 1, 0);
  EXPECT_EQ(used(), 6);
  EXPECT_EQ(dmv[0], 1);
  EXPECT_EQ(dmv[1], -1);
  EXPECT_EQ(mvfs[0][0], 7);
  EXPECT_EQ(mvfs[1][0], 7);

  // Count 1, field format: one select for both vectors; the second
  // predictor follows the first.
  feed("1  010  0011");
  d->motion_vectors(sl, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(used(), 8);
  EXPECT_EQ(mvfs[0][1], 1);
  EXPECT_EQ(mvfs[1][1], 1);
  EXPECT_EQ(PMV[0][1][0], 1);
  EXPECT_EQ(PMV[0][1][1], -2);
  EXPECT_EQ(PMV[1][1][0], 1);
  EXPECT_EQ(PMV[1][1][1], -2);

  // Count 1, frame format: no select.
  mvfs[0][0] = mvfs[1][0] = 7;
  feed("1 1");
  d->motion_vectors(sl, 0, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(used(), 2);
  EXPECT_EQ(mvfs[0][0], 7);

  // Count 2: select, vector, select, vector.
  const int P2_start[2][2][2] = {{{0, 0}, {0, 0}}, {{5, 5}, {0, 0}}};
  std::memcpy(PMV, P2_start, sizeof PMV);
  const auto &P2 = PMV;
  feed("0 010 1  1 1 0011");
  d->motion_vectors(sl, 0, 2, 0, 0, 0, 0, 0);
  EXPECT_EQ(used(), 11);
  EXPECT_EQ(mvfs[0][0], 0);
  EXPECT_EQ(mvfs[1][0], 1);
  EXPECT_EQ(P2[0][0][0], 1);
  EXPECT_EQ(P2[0][0][1], 0);
  EXPECT_EQ(P2[1][0][0], 5);
  EXPECT_EQ(P2[1][0][1], 3);
  EXPECT_EQ(d->Fault_Flag, 0);
}

TEST_F(Mv, InvalidMotionCodeKeepsPredictor) {
  PMV[0][0][0] = 12;
  feed("0 0000 0000 0");
  d->motion_vector(PMV[0][0], dmv, 0, 0, 0, 0, 0);
  EXPECT_EQ(d->Fault_Flag, 1);
  EXPECT_EQ(PMV[0][0][0], 12);
}

using DualPrime = dectest::DecoderTest;

TEST_F(DualPrime, FrameAndFieldPictures) {
  const struct {
    int structure, tff, mvx, mvy, dx, dy;
    int d0x, d0y, d1x, d1y;  // DMV[1] only for frame pictures
  } cases[] = {
      {FRAME_PICTURE, 1, 3, 3, 0, 0, 2, 1, 5, 6},
      {FRAME_PICTURE, 1, -3, -3, 0, 0, -2, -3, -5, -4},
      {FRAME_PICTURE, 1, 4, -2, 1, -1, 3, -3, 7, -3},
      {FRAME_PICTURE, 0, 3, 3, 0, 0, 5, 4, 2, 3},
      {FRAME_PICTURE, 0, -1, 1, -1, 1, -3, 2, -2, 3},
      {TOP_FIELD, 0, 3, 3, 0, 0, 2, 1, 99, 99},
      {BOTTOM_FIELD, 0, 3, 3, 0, 0, 2, 3, 99, 99},
      {TOP_FIELD, 1, -5, -1, 1, -1, -2, -3, 99, 99},
      {BOTTOM_FIELD, 1, -5, -1, -1, 1, -4, 1, 99, 99},
  };
  for (auto &c : cases) {
    d->picture_structure = c.structure;
    d->top_field_first = c.tff;
    int DMV[2][2] = {{99, 99}, {99, 99}};
    int dmvector[2] = {c.dx, c.dy};
    d->Dual_Prime_Arithmetic(DMV, dmvector, c.mvx, c.mvy);
    EXPECT_EQ(DMV[0][0], c.d0x) << c.structure << " " << c.mvx;
    EXPECT_EQ(DMV[0][1], c.d0y) << c.structure << " " << c.mvy;
    EXPECT_EQ(DMV[1][0], c.d1x) << c.structure << " " << c.mvx;
    EXPECT_EQ(DMV[1][1], c.d1y) << c.structure << " " << c.mvy;
  }
}

}  // namespace
