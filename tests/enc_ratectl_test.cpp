// Rate control: sequence, GOP and picture targets, activity, macroblock
// quantisers and the per-picture update.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/tables.h"
#include "enc_bitcapture.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/ratectl.h"

using qvtest::BitCapture;

namespace {

class RateControl : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::fresh_encoder();
    stat_ = std::tmpfile();
    qvtest::E().statout = qvtest::file_sink(stat_);
    cap_ = std::make_unique<BitCapture>();
    qvtest::E().bit_rate = 5000000.0;
    qvtest::E().frame_rate = 25.0;
    // a picture of two macroblocks side by side
    qvtest::E().mb_width = 2;
    qvtest::E().mb_height2 = 1;
    qvtest::E().width = qvtest::E().width2 = 32;
    qvtest::E().height2 = 16;
    qvtest::E().prog_seq = 1;
    qvtest::E().pict_struct = enc::FRAME_PICTURE;
    mb_.assign(2, (struct enc::mbinfo){});
    qvtest::E().mbinfo = mb_.data();
    frame_.assign(32 * 16, 100);
  }
  void TearDown() override {
    cap_.reset();
    qvtest::E().mbinfo = nullptr;
    qvtest::E().statout = nullptr;
    std::fclose(stat_);
  }
  std::string stat_text() {
    std::fflush(stat_);
    std::rewind(stat_);
    std::string s;
    int c;
    while ((c = std::fgetc(stat_)) != EOF) s += (char)c;
    std::fseek(stat_, 0, SEEK_END);
    return s;
  }
  // Start an I picture with the given buffer fullness and reaction parameter
  // on a flat frame whose activity equals avg_act (normalised activity 1).
  int start_picture(int d, int r, int q_scale_type) {
    qvtest::E().rc_init_seq();
    qvtest::E().r = r;
    qvtest::E().d0i = d;
    qvtest::E().avg_act = 1.0;
    qvtest::E().q_scale_type = q_scale_type;
    qvtest::E().pict_type = enc::I_TYPE;
    qvtest::E().rc_init_pict(frame_.data());
    return qvtest::E().rc_start_mb();
  }
  std::FILE *stat_ = nullptr;
  std::unique_ptr<BitCapture> cap_;
  std::vector<struct enc::mbinfo> mb_;
  std::vector<unsigned char> frame_;
};

TEST_F(RateControl, SequenceStartDerivesMissingParameters) {
  qvtest::E().rc_init_seq();
  EXPECT_EQ(qvtest::E().r, 400000);
  EXPECT_EQ(qvtest::E().Xi, 6956522);
  EXPECT_EQ(qvtest::E().Xp, 2608696);
  EXPECT_EQ(qvtest::E().Xb, 1826087);
  EXPECT_EQ(qvtest::E().d0i, 129032);
  EXPECT_EQ(qvtest::E().d0p, 129032);
  EXPECT_EQ(qvtest::E().d0b, 180645);
  EXPECT_EQ(qvtest::E().avg_act, 400.0);
  EXPECT_EQ(stat_text(),
            "\nrate control: sequence initialization\n"
            " initial global complexity measures (I,P,B): Xi=6956522, Xp=2608696, Xb=1826087\n"
            " reaction parameter: r=400000\n"
            " initial virtual buffer fullness (I,P,B): d0i=129032, d0p=129032, d0b=180645\n"
            " initial average activity: avg_act=400.0\n");
}

TEST_F(RateControl, GivenParametersAreKept) {
  qvtest::E().r = 1000;
  qvtest::E().Xi = 7;
  qvtest::E().Xb = 9;
  qvtest::E().d0p = 11;
  qvtest::E().avg_act = 3.5;
  qvtest::E().rc_init_seq();
  EXPECT_EQ(qvtest::E().r, 1000);
  EXPECT_EQ(qvtest::E().Xi, 7);
  EXPECT_EQ(qvtest::E().Xp, 2608696);
  EXPECT_EQ(qvtest::E().Xb, 9);
  EXPECT_EQ(qvtest::E().d0i, 323);  // 10 * 1000 / 31 from the given r
  EXPECT_EQ(qvtest::E().d0p, 11);
  EXPECT_EQ(qvtest::E().d0b, 452);
  EXPECT_EQ(qvtest::E().avg_act, 3.5);
}

TEST_F(RateControl, GopBudgetAndPictureTargets) {
  qvtest::E().rc_init_seq();
  qvtest::E().rc_init_GOP(3, 8);
  std::string s = stat_text();
  EXPECT_NE(s.find("\nrate control: new group of pictures (GOP)\n"
                   " target number of bits for GOP: R=2400000\n"
                   " number of P pictures in GOP: Np=3\n"
                   " number of B pictures in GOP: Nb=8\n"),
            std::string::npos)
      << s;

  // Xp/Xi = 3/8, Xb/Xi = 0.2625, Xp/Xb = 1/0.7
  struct {
    int type, T, d;
  } cases[] = {{1, 662069, 129032}, {2, 342857, 129032}, {3, 171429, 180645}};
  for (auto &c : cases) {
    qvtest::E().pict_type = c.type;
    qvtest::E().rc_init_pict(frame_.data());
    s = stat_text();
    char line[80];
    std::snprintf(line, sizeof line, "\nrate control: start of picture\n target number of bits: T=%d\n",
                  c.T);
    EXPECT_EQ(s.substr(s.size() - std::string(line).size()), line) << "type " << c.type;
  }
}

TEST_F(RateControl, FieldPicturesCountFieldsAndTargetHasAFloor) {
  qvtest::E().fieldpic = 1;
  qvtest::E().rc_init_seq();
  qvtest::E().rc_init_GOP(3, 8);
  EXPECT_NE(stat_text().find("Np=7\n number of B pictures in GOP: Nb=16\n"), std::string::npos);

  // a GOP budget used up: the target falls to bit_rate / (8 * frame_rate)
  static_cast<enc::RateControl &>(qvtest::E()) = {};  // rate control restarts
  qvtest::E().fieldpic = 0;
  qvtest::E().rc_init_GOP(0, 0);
  qvtest::E().putbits(0, 32);
  qvtest::E().pict_type = enc::I_TYPE;
  qvtest::E().rc_init_pict(frame_.data());
  for (int k = 0; k < 10000; k++) qvtest::E().putbits(0, 32);
  qvtest::E().rc_update_pict();  // R = 200000 - 320000 < 0
  qvtest::E().pict_type = enc::P_TYPE;
  qvtest::E().rc_init_GOP(1, 0);  // R = -120000 + 400000 = 280000, Np = 1
  qvtest::E().pict_type = enc::I_TYPE;
  qvtest::E().rc_init_pict(frame_.data());
  std::string s = stat_text();
  EXPECT_NE(s.find("R=-120000\n"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 8), "T=25000\n") << s;  // below the floor: 25000
}

TEST_F(RateControl, ActivityTakesTheSmallestBlockVariance) {
  // alternate lines 0 / 200 in the left macroblock: frame blocks vary a lot,
  // field blocks not at all
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) frame_[y * 32 + x] = (unsigned char)(y % 2 ? 200 : 0);
  // right macroblock: one smooth block among noisy ones
  for (int y = 0; y < 16; y++)
    for (int x = 16; x < 32; x++)
      frame_[y * 32 + x] = (unsigned char)(x >= 24 && y >= 8 ? 50 + (x & 1) * 2 : ((x + y) & 1) * 90);

  qvtest::E().prog_seq = 1;
  qvtest::E().calc_actj(frame_.data());
  EXPECT_DOUBLE_EQ(mb_[0].act, 1.0 + 10000.0);
  EXPECT_DOUBLE_EQ(mb_[1].act, 1.0 + 1.0);  // values 50, 52: variance 1

  qvtest::E().prog_seq = 0;  // interlaced frame picture: the field blocks count too
  qvtest::E().calc_actj(frame_.data());
  EXPECT_DOUBLE_EQ(mb_[0].act, 1.0);

  qvtest::E().fieldpic = 1;  // field pictures: only blocks of the field's own lines
  qvtest::E().width2 = 64;
  qvtest::E().height2 = 8;
  qvtest::E().mb_height2 = 1;
  std::vector<unsigned char> tall(32 * 32, 0);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 16; x++) tall[y * 32 + x] = (unsigned char)(y % 2 ? 7 * x : 9);
  qvtest::E().pict_struct = enc::TOP_FIELD;
  qvtest::E().calc_actj(tall.data());
  EXPECT_DOUBLE_EQ(mb_[0].act, 1.0);
  qvtest::E().pict_struct = enc::BOTTOM_FIELD;
  qvtest::E().calc_actj(tall.data());
  EXPECT_DOUBLE_EQ(mb_[0].act, 1.0 + 49.0 * 5.25);  // x = 0..7 or 8..15: variance 5.25
}

TEST_F(RateControl, LinearQuantiserHysteresisAndClamps) {
  // r = 31 makes the quantiser twice the buffer fullness in bits; bit_rate
  // 400 at 25 pictures/s gives the target floor 2, i.e. one bit per macroblock
  qvtest::E().bit_rate = 400.0;
  struct {
    int d, bits, j, start, mquant;
  } cases[] = {
      {6, 0, 1, 12, 12},  // computed 10 after 12: held
      {6, 1, 0, 12, 12},  // 14 after 12: held
      {6, 3, 0, 12, 18},  // 18 after 12: taken
      {6, 0, 0, 12, 12},
      {4, 0, 1, 8, 6},    // 6 after 8: below 8, never held
      {5, 0, 1, 10, 10},  // 8 after 10: held
      {100, 0, 0, 62, 62},
      {-5, 0, 0, 2, 2},
      {0, 0, 1, 2, 2},
  };
  for (auto &c : cases) {
    static_cast<enc::RateControl &>(qvtest::E()) = {};  // rate control restarts
    qvtest::E().Xi = qvtest::E().Xp = qvtest::E().Xb = 0;
    qvtest::E().r = 0;
    EXPECT_EQ(start_picture(c.d, 31, 0), c.start) << "d=" << c.d;
    for (int k = 0; k < c.bits; k++) qvtest::E().putbits(0, 1);
    EXPECT_EQ(qvtest::E().rc_calc_mquant(c.j), c.mquant) << "d=" << c.d << " bits=" << c.bits << " j=" << c.j;
  }
}

TEST_F(RateControl, NonLinearQuantiserScale) {
  // r = 62: the computed value equals the buffer fullness
  struct {
    int d, mquant;
  } cases[] = {{30, 32}, {29, 28}, {0, 1}, {-40, 1}, {500, 112}, {7, 7}, {8, 8}, {9, 8}};
  for (auto &c : cases) {
    static_cast<enc::RateControl &>(qvtest::E()) = {};  // rate control restarts
    qvtest::E().r = 0;
    EXPECT_EQ(start_picture(c.d, 62, 1), c.mquant) << c.d;
    EXPECT_EQ(qvtest::E().rc_calc_mquant(0), c.mquant) << c.d;
  }
}

TEST_F(RateControl, NonLinearMapInvertsTheScale) {
  EXPECT_EQ(enc::map_non_linear_mquant[30], 18);
  EXPECT_EQ(non_linear_mquant_table[18], 32);
  EXPECT_EQ(enc::map_non_linear_mquant[29], 17);
  EXPECT_EQ(non_linear_mquant_table[17], 28);
  for (int code = 0; code < 32; code++)
    EXPECT_EQ(enc::map_non_linear_mquant[non_linear_mquant_table[code]], code) << code;
  for (int m = 1; m <= 112; m++)
    EXPECT_GE(enc::map_non_linear_mquant[m], enc::map_non_linear_mquant[m - 1]) << m;
  EXPECT_EQ(enc::map_non_linear_mquant[112], 31);
}

TEST_F(RateControl, NormalisedActivityScalesTheQuantiser) {
  qvtest::E().bit_rate = 400.0;
  start_picture(10, 31, 0);  // Qj = 10 for macroblock 0 before any bits
  // flat macroblock against an average of 1: N = (2 + 1) / (1 + 2) = 1
  EXPECT_EQ(qvtest::E().rc_calc_mquant(0), 20);
  static_cast<enc::RateControl &>(qvtest::E()) = {};  // rate control restarts
  start_picture(10, 31, 0);
  qvtest::E().avg_act = 7.0;  // N = (2 + 7) / (1 + 14) = 0.6: 2 * round(6) = 12
  EXPECT_EQ(qvtest::E().rc_calc_mquant(0), 12);
}

TEST_F(RateControl, PictureUpdate) {
  qvtest::E().rc_init_seq();
  qvtest::E().rc_init_GOP(3, 8);  // R = 2400000
  qvtest::E().putbits(0, 24);
  qvtest::E().pict_type = enc::I_TYPE;
  qvtest::E().rc_init_pict(frame_.data());  // T = 662069, flat frame: act 1
  qvtest::E().rc_start_mb();
  for (int k = 0; k < 3125; k++) qvtest::E().putbits(0, 32);  // 100000 bits
  int m0 = qvtest::E().rc_calc_mquant(0);
  for (int k = 0; k < 3125; k++) qvtest::E().putbits(0, 32);
  int m1 = qvtest::E().rc_calc_mquant(1);
  qvtest::E().rc_update_pict();
  // the first slice starts at 2 * round(129032 * 31 / 400000) = 20; then
  // Qj = (129032 + 100000) * 31 / 400000 = 17.75 with N = 402 / 801:
  // 2 * round(8.91) = 18, held at 20; the second macroblock is allowed
  // 331034 bits more and falls to the smallest quantiser
  EXPECT_EQ(m0, 20);
  EXPECT_EQ(m1, 2);
  EXPECT_EQ(qvtest::E().d0i, 129032 + 200000 - 662069);
  EXPECT_EQ(qvtest::E().Xi, 1100000);  // 200000 * (0.5 * 22 / 2)
  EXPECT_EQ(qvtest::E().avg_act, 1.0);
  std::string s = stat_text();
  std::string tail = s.substr(s.rfind("\nrate control: end of picture\n"));
  EXPECT_EQ(tail,
            "\nrate control: end of picture\n"
            " actual number of bits: S=200000\n"
            " average quantization parameter Q=11.0\n"
            " remaining number of bits in GOP: R=2200000\n"
            " global complexity measures (I,P,B): Xi=1100000, Xp=2608696, Xb=1826087\n"
            " virtual buffer fullness (I,P,B): d0i=-333037, d0p=129032, d0b=180645\n"
            " remaining number of P pictures in GOP: Np=3\n"
            " remaining number of B pictures in GOP: Nb=8\n"
            " average activity: avg_act=1.0\n");

  // P and B pictures count down
  qvtest::E().pict_type = enc::P_TYPE;
  qvtest::E().rc_init_pict(frame_.data());
  qvtest::E().rc_calc_mquant(0);
  qvtest::E().rc_calc_mquant(1);
  qvtest::E().rc_update_pict();
  qvtest::E().pict_type = enc::B_TYPE;
  qvtest::E().rc_init_pict(frame_.data());
  qvtest::E().rc_calc_mquant(0);
  qvtest::E().rc_calc_mquant(1);
  qvtest::E().rc_update_pict();
  s = stat_text();
  EXPECT_NE(s.find("Np=2\n remaining number of B pictures in GOP: Nb=7\n average"),
            std::string::npos);
}

}  // namespace
