// Picture statistics: SNR lines per plane (frames and fields) and the
// macroblock report with its two maps.
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/stats.h"

using namespace enc;

namespace {

// Reads back from its start everything written to f. The stream goes from writing to reading here,
// which C allows only after a flush or a reposition. The file stays open, so the caller closes it.
std::string drain(std::FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  // c is an int so that a byte of 0xff stays distinct from EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) s += (char)c;
  return s;
}

// A 32x32 4:2:0 picture (frame store 32x32) with its reconstruction.
struct Planes {
  std::vector<unsigned char> org[3], rec[3];
  // Point into this object's own vectors, so a copied Planes would still refer to the buffers of
  // the source object.
  unsigned char *o[3], *r[3];
  Planes() {
    for (int c = 0; c < 3; c++) {
      std::size_t n = c ? 16 * 16 : 32 * 32;
      org[c].resize(n);
      // 37 is odd, so any 256 consecutive samples take every value once and the variance of a
      // plane is never zero.
      for (std::size_t i = 0; i < n; i++) org[c][i] = (unsigned char)((i * 37 + c * 11) & 255);
      // Starts as an exact copy; a test then adds just the errors it wants to measure.
      rec[c] = org[c];
      o[c] = org[c].data();
      r[c] = rec[c].data();
    }
  }
};

// Describes the 32x32 picture to the encoder. With fields the two line strides double (64 and 32),
// so stepping by one line stays within the same field.
void geometry(bool fields) {
  qvtest::fresh_encoder();
  qvtest::E().horizontal_size = qvtest::E().vertical_size = 32;
  qvtest::E().width = qvtest::E().height = 32;
  qvtest::E().chroma_format = CHROMA420;
  qvtest::E().chrom_width = qvtest::E().chrom_height = 16;
  qvtest::E().width2 = fields ? 64 : 32;
  qvtest::E().chrom_width2 = fields ? 32 : 16;
  qvtest::E().block_count = 6;
}

TEST(CalcSNR, ExactReconstructionGivesTheMseFloor) {
  geometry(false);
  qvtest::E().pict_struct = FRAME_PICTURE;
  Planes p;
  std::FILE *f = std::tmpfile();
  qvtest::E().statout = qvtest::file_sink(f);
  qvtest::E().calcSNR(p.o, p.r);
  std::string s = drain(f);
  std::fclose(f);
  // The sink refers to a file that is now closed, so the shared encoder must not keep it.
  qvtest::E().statout = nullptr;
  EXPECT_EQ(s.find("Y: variance="), 0u) << s;
  // An error of zero is reported as 1e-05, which keeps the logarithm finite: 10 * log10(255 * 255
  // / 0.00001) = 98.1 dB.
  EXPECT_NE(s.find(", MSE=1e-05 (98.1 dB), SNR="), std::string::npos) << s;
  EXPECT_NE(s.find("\nU: variance="), std::string::npos);
  EXPECT_NE(s.find("\nV: variance="), std::string::npos);
}

TEST(CalcSNR, FieldsMeasureTheirOwnLines) {
  // Errors only in the odd (bottom field) lines.
  for (int structure : {TOP_FIELD, BOTTOM_FIELD}) {
    geometry(true);
    qvtest::E().pict_struct = structure;
    Planes p;
    // Flipping bit 2 moves a sample by exactly 4, up or down, so each error adds 16 to the squared
    // sum.
    for (int y = 1; y < 32; y += 2) p.rec[0][y * 32 + 5] ^= 4;
    for (int y = 1; y < 16; y += 2) p.rec[1][y * 16 + 3] ^= 4;
    std::FILE *f = std::tmpfile();
    qvtest::E().statout = qvtest::file_sink(f);
    qvtest::E().calcSNR(p.o, p.r);
    std::string s = drain(f);
    std::fclose(f);
    qvtest::E().statout = nullptr;
    std::size_t y = s.find("Y:"), u = s.find("U:"), v = s.find("V:");
    ASSERT_NE(v, std::string::npos);
    std::string yl = s.substr(y, u - y), ul = s.substr(u, v - u), vl = s.substr(v);
    if (structure == TOP_FIELD) {
      EXPECT_NE(yl.find("MSE=1e-05"), std::string::npos) << yl;
      EXPECT_NE(ul.find("MSE=1e-05"), std::string::npos) << ul;
    } else {
      // 16 lines of 32 samples, one error of 4 per line: MSE 16 / 32 = 0.5.
      EXPECT_NE(yl.find("MSE=0.5 ("), std::string::npos) << yl;
      // 8 lines of 16 samples, one error of 4 per line: MSE 1.
      EXPECT_NE(ul.find("MSE=  1 ("), std::string::npos) << ul;
    }
    // The V plane was left exact, so neither field may show an error there.
    EXPECT_NE(vl.find("MSE=1e-05"), std::string::npos) << vl;
  }
}

TEST(CalcSNR1, VarianceAndMse) {
  const unsigned char org[4] = {0, 2, 99, 99};  // second line ignored: stride 2, one line
  const unsigned char rec[4] = {1, 2, 0, 0};
  double v, e;
  qvtest::E().calcSNR1(org, rec, 2, 2, 1, &v, &e);
  // The mean of 0 and 2 is 1, so the variance is (1 + 1) / 2 = 1. The squared errors are 1 and 0,
  // mean 0.5.
  EXPECT_DOUBLE_EQ(v, 1.0);
  EXPECT_DOUBLE_EQ(e, 0.5);
}

TEST(Stats, CountsAndMaps) {
  geometry(false);
  qvtest::E().mb_width = 4;
  qvtest::E().mb_height2 = 2;
  std::vector<struct mbinfo> mbi(8);
  auto set = [&](int k, int type, int mt, int cbp, int skipped, int mquant) {
    mbi[k].mb_type = type;
    mbi[k].motion_type = mt;
    mbi[k].cbp = cbp;
    mbi[k].skipped = skipped;
    mbi[k].mquant = mquant;
  };
  set(0, MB_FORWARD | MB_PATTERN, MC_FRAME, 0x21, 0, 8);           // "F  "
  set(1, MB_FORWARD | MB_PATTERN | MB_QUANT, MC_FRAME, 0x3f, 0, 10);  // "FQ "
  set(2, 0, MC_FRAME, 0, 1, 10);                                    // "SN "
  set(3, MB_INTRA, MC_FRAME, 0x3f, 0, 10);                          // "I  "
  set(4, MB_FORWARD, MC_FIELD, 0, 0, 12);                           // "fN "
  set(5, MB_FORWARD | MB_BACKWARD, MC_FIELD, 0x01, 0, 12);          // pattern bit added below: "d  "
  set(6, MB_BACKWARD | MB_PATTERN, MC_FRAME, 0x02, 0, 12);          // "B  "
  set(7, MB_FORWARD, MC_DMV, 0, 0, 4);                              // "pN "
  mbi[5].mb_type |= MB_PATTERN;
  qvtest::E().mbinfo = mbi.data();
  std::FILE *f = std::tmpfile();
  qvtest::E().statout = qvtest::file_sink(f);
  qvtest::E().stats();
  std::string s = drain(f);
  std::fclose(f);
  qvtest::E().statout = nullptr;
  // mbi is local to this test, so the encoder must drop the pointer before it goes out of scope.
  qvtest::E().mbinfo = nullptr;
  // Percentages are of 8 macroblocks, but of 8 * 6 = 48 for blocks: the cbp bits add up to 2 + 6 +
  // 6 + 1 + 1 = 16, or 33.3%. The skipped macroblock is not among the 2 not coded ones. In the
  // mquant map an entry is blank where the value repeats the one before, as for the two 10s that
  // end the first row.
  const char *want =
      "\npicture statistics:\n"
      " # of intra coded macroblocks:     1 (12.5%)\n"
      " # of coded blocks:               16 (33.3%)\n"
      " # of not coded macroblocks:       2 (25.0%)\n"
      " # of skipped macroblocks:         1 (12.5%)\n"
      " # of forw. pred. macroblocks:     4 (50.0%)\n"
      " # of backw. pred. macroblocks:    1 (12.5%)\n"
      " # of interpolated macroblocks:    1 (12.5%)\n"
      "\nmacroblock_type map:\n"
      "F  FQ SN I  \n"
      "fN d  B  pN \n"
      "\nmquant map:\n"
      "  8 10      \n"
      " 12        4\n";
  EXPECT_EQ(s, want);
}

}  // namespace
