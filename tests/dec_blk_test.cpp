// Block coefficient decoding: every code of Tables B-14 and B-15 in place,
// escapes with extreme levels, inverse quantisation of both standards,
// intra DC, the failure cases, and the data-partitioning layer switch.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "common/tables.h"
#include "decoder/getblk.h"
#include "decoder/getpic.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"

namespace {

using namespace dec;
using dectest::bit_length;
using dectest::BitSource;

// Feeds hand-written bit strings to the block decoders and checks the stored coefficients,
// Fault_Flag and the number of bits consumed. The fixture puts both layers into a plain state; a
// test then feeds bits, sets scale, matrices or modes, calls a decoder and reads the base layer's
// blocks. Feeding through the fixture clears the layer's blocks and selects base, but leaves
// Fault_Flag and the DC predictors alone, so loops reset those themselves. Two code tables drive
// the exhaustive tests, escapes reach the values without a short code, and random input closes the
// set.
struct Coef {
  // Blanks just group the digits and are not counted: "101 111 0110" is 10 bits in the tests
  // below.
  const char *bits;  // without the sign bit
  int run, level;    // run 64: end of block, 65: escape
};

// Tables B-14 and B-15 of ISO/IEC 13818-2 (B-14 holds 0/1 in its 11 form).
const Coef kB14[] = {
    {"10", 64, 0}, {"0000 01", 65, 0}, {"11", 0, 1},
    {"011", 1, 1}, {"0100", 0, 2}, {"0101", 2, 1},
    {"0010 1", 0, 3}, {"0011 1", 3, 1}, {"0011 0", 4, 1},
    {"0001 10", 1, 2}, {"0001 11", 5, 1}, {"0001 01", 6, 1},
    {"0001 00", 7, 1}, {"0000 110", 0, 4}, {"0000 100", 2, 2},
    {"0000 111", 8, 1}, {"0000 101", 9, 1}, {"0010 0110", 0, 5},
    {"0010 0001", 0, 6}, {"0010 0101", 1, 3}, {"0010 0100", 3, 2},
    {"0010 0111", 10, 1}, {"0010 0011", 11, 1}, {"0010 0010", 12, 1},
    {"0010 0000", 13, 1}, {"0000 0010 10", 0, 7}, {"0000 0011 00", 1, 4},
    {"0000 0010 11", 2, 3}, {"0000 0011 11", 4, 2}, {"0000 0010 01", 5, 2},
    {"0000 0011 10", 14, 1}, {"0000 0011 01", 15, 1}, {"0000 0010 00", 16, 1},
    {"0000 0001 1101", 0, 8}, {"0000 0001 1000", 0, 9}, {"0000 0001 0011", 0, 10},
    {"0000 0001 0000", 0, 11}, {"0000 0001 1011", 1, 5}, {"0000 0001 0100", 2, 4},
    {"0000 0001 1100", 3, 3}, {"0000 0001 0010", 4, 3}, {"0000 0001 1110", 6, 2},
    {"0000 0001 0101", 7, 2}, {"0000 0001 0001", 8, 2}, {"0000 0001 1111", 17, 1},
    {"0000 0001 1010", 18, 1}, {"0000 0001 1001", 19, 1}, {"0000 0001 0111", 20, 1},
    {"0000 0001 0110", 21, 1}, {"0000 0000 1101 0", 0, 12}, {"0000 0000 1100 1", 0, 13},
    {"0000 0000 1100 0", 0, 14}, {"0000 0000 1011 1", 0, 15}, {"0000 0000 1011 0", 1, 6},
    {"0000 0000 1010 1", 1, 7}, {"0000 0000 1010 0", 2, 5}, {"0000 0000 1001 1", 3, 4},
    {"0000 0000 1001 0", 5, 3}, {"0000 0000 1000 1", 9, 2}, {"0000 0000 1000 0", 10, 2},
    {"0000 0000 1111 1", 22, 1}, {"0000 0000 1111 0", 23, 1}, {"0000 0000 1110 1", 24, 1},
    {"0000 0000 1110 0", 25, 1}, {"0000 0000 1101 1", 26, 1}, {"0000 0000 0111 11", 0, 16},
    {"0000 0000 0111 10", 0, 17}, {"0000 0000 0111 01", 0, 18}, {"0000 0000 0111 00", 0, 19},
    {"0000 0000 0110 11", 0, 20}, {"0000 0000 0110 10", 0, 21}, {"0000 0000 0110 01", 0, 22},
    {"0000 0000 0110 00", 0, 23}, {"0000 0000 0101 11", 0, 24}, {"0000 0000 0101 10", 0, 25},
    {"0000 0000 0101 01", 0, 26}, {"0000 0000 0101 00", 0, 27}, {"0000 0000 0100 11", 0, 28},
    {"0000 0000 0100 10", 0, 29}, {"0000 0000 0100 01", 0, 30}, {"0000 0000 0100 00", 0, 31},
    {"0000 0000 0011 000", 0, 32}, {"0000 0000 0010 111", 0, 33}, {"0000 0000 0010 110", 0, 34},
    {"0000 0000 0010 101", 0, 35}, {"0000 0000 0010 100", 0, 36}, {"0000 0000 0010 011", 0, 37},
    {"0000 0000 0010 010", 0, 38}, {"0000 0000 0010 001", 0, 39}, {"0000 0000 0010 000", 0, 40},
    {"0000 0000 0011 111", 1, 8}, {"0000 0000 0011 110", 1, 9}, {"0000 0000 0011 101", 1, 10},
    {"0000 0000 0011 100", 1, 11}, {"0000 0000 0011 011", 1, 12}, {"0000 0000 0011 010", 1, 13},
    {"0000 0000 0011 001", 1, 14}, {"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16},
    {"0000 0000 0001 0001", 1, 17}, {"0000 0000 0001 0000", 1, 18}, {"0000 0000 0001 0100", 6, 3},
    {"0000 0000 0001 1010", 11, 2}, {"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2},
    {"0000 0000 0001 0111", 14, 2}, {"0000 0000 0001 0110", 15, 2}, {"0000 0000 0001 0101", 16, 2},
    {"0000 0000 0001 1111", 27, 1}, {"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1},
    {"0000 0000 0001 1100", 30, 1}, {"0000 0000 0001 1011", 31, 1},
};
// The same bits can mean something else than in kB14: 10 is run 0, level 1 here but end of block
// there, so strings for this table must close with 0110.
const Coef kB15[] = {
    {"0110", 64, 0}, {"0000 01", 65, 0}, {"10", 0, 1},
    {"010", 1, 1}, {"110", 0, 2}, {"0010 1", 2, 1},
    {"0111", 0, 3}, {"0011 1", 3, 1}, {"0001 10", 4, 1},
    {"0011 0", 1, 2}, {"0001 11", 5, 1}, {"0000 110", 6, 1},
    {"0000 100", 7, 1}, {"1110 0", 0, 4}, {"0000 111", 2, 2},
    {"0000 101", 8, 1}, {"1111 000", 9, 1}, {"1110 1", 0, 5},
    {"0001 01", 0, 6}, {"1111 001", 1, 3}, {"0010 0110", 3, 2},
    {"1111 010", 10, 1}, {"0010 0001", 11, 1}, {"0010 0101", 12, 1},
    {"0010 0100", 13, 1}, {"0001 00", 0, 7}, {"0010 0111", 1, 4},
    {"1111 1100", 2, 3}, {"1111 1101", 4, 2}, {"0000 0010 0", 5, 2},
    {"0000 0010 1", 14, 1}, {"0000 0011 1", 15, 1}, {"0000 0011 01", 16, 1},
    {"1111 011", 0, 8}, {"1111 100", 0, 9}, {"0010 0011", 0, 10},
    {"0010 0010", 0, 11}, {"0010 0000", 1, 5}, {"0000 0011 00", 2, 4},
    {"0000 0001 1100", 3, 3}, {"0000 0001 0010", 4, 3}, {"0000 0001 1110", 6, 2},
    {"0000 0001 0101", 7, 2}, {"0000 0001 0001", 8, 2}, {"0000 0001 1111", 17, 1},
    {"0000 0001 1010", 18, 1}, {"0000 0001 1001", 19, 1}, {"0000 0001 0111", 20, 1},
    {"0000 0001 0110", 21, 1}, {"1111 1010", 0, 12}, {"1111 1011", 0, 13},
    {"1111 1110", 0, 14}, {"1111 1111", 0, 15}, {"0000 0000 1011 0", 1, 6},
    {"0000 0000 1010 1", 1, 7}, {"0000 0000 1010 0", 2, 5}, {"0000 0000 1001 1", 3, 4},
    {"0000 0000 1001 0", 5, 3}, {"0000 0000 1000 1", 9, 2}, {"0000 0000 1000 0", 10, 2},
    {"0000 0000 1111 1", 22, 1}, {"0000 0000 1111 0", 23, 1}, {"0000 0000 1110 1", 24, 1},
    {"0000 0000 1110 0", 25, 1}, {"0000 0000 1101 1", 26, 1}, {"0000 0000 0111 11", 0, 16},
    {"0000 0000 0111 10", 0, 17}, {"0000 0000 0111 01", 0, 18}, {"0000 0000 0111 00", 0, 19},
    {"0000 0000 0110 11", 0, 20}, {"0000 0000 0110 10", 0, 21}, {"0000 0000 0110 01", 0, 22},
    {"0000 0000 0110 00", 0, 23}, {"0000 0000 0101 11", 0, 24}, {"0000 0000 0101 10", 0, 25},
    {"0000 0000 0101 01", 0, 26}, {"0000 0000 0101 00", 0, 27}, {"0000 0000 0100 11", 0, 28},
    {"0000 0000 0100 10", 0, 29}, {"0000 0000 0100 01", 0, 30}, {"0000 0000 0100 00", 0, 31},
    {"0000 0000 0011 000", 0, 32}, {"0000 0000 0010 111", 0, 33}, {"0000 0000 0010 110", 0, 34},
    {"0000 0000 0010 101", 0, 35}, {"0000 0000 0010 100", 0, 36}, {"0000 0000 0010 011", 0, 37},
    {"0000 0000 0010 010", 0, 38}, {"0000 0000 0010 001", 0, 39}, {"0000 0000 0010 000", 0, 40},
    {"0000 0000 0011 111", 1, 8}, {"0000 0000 0011 110", 1, 9}, {"0000 0000 0011 101", 1, 10},
    {"0000 0000 0011 100", 1, 11}, {"0000 0000 0011 011", 1, 12}, {"0000 0000 0011 010", 1, 13},
    {"0000 0000 0011 001", 1, 14}, {"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16},
    {"0000 0000 0001 0001", 1, 17}, {"0000 0000 0001 0000", 1, 18}, {"0000 0000 0001 0100", 6, 3},
    {"0000 0000 0001 1010", 11, 2}, {"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2},
    {"0000 0000 0001 0111", 14, 2}, {"0000 0000 0001 0110", 15, 2}, {"0000 0000 0001 0101", 16, 2},
    {"0000 0000 0001 1111", 27, 1}, {"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1},
    {"0000 0000 0001 1100", 30, 1}, {"0000 0000 0001 1011", 31, 1},
};

// GoogleTest builds a new fixture for each TEST_F, so modes, matrices and predictors changed by
// one test do not reach the next.
class Blk : public dectest::DecoderTest {
 protected:
  // Weight 16 with scale 2 keeps MPEG-2 results easy to predict: an intra level m is stored as (m
  // * 2 * 16) >> 4 = 2m, a non-intra one as ((2m + 1) * 2 * 16) >> 5 = 2m + 1.
  void SetUp() override {
    dectest::renew(*this);
    d->Fault_Flag = 0;
    // With D_TYPE, MPEG-1 intra blocks would stop after the DC.
    d->picture_coding_type = P_TYPE;
    d->chroma_format = CHROMA420;
    for (layer_state *l : {&d->base, &d->enhan}) {
      flat(l, 16);
      l->quantizer_scale = 2;
    }
    // Precision 0 stores the DC as predictor times 8, the factor MPEG-1 uses as well.
    d->intra_dc_precision = 0;
    d->intra_vlc_format = 0;
  }
  // Fills all four matrices, so block number and chroma format do not affect the result. A flat
  // matrix cannot show which entry or matrix was used; MatrixAndScanSelection uses distinct values
  // for that.
  static void flat(layer_state *l, int w) {
    for (int i = 0; i < 64; i++)
      l->intra_quantizer_matrix[i] = l->non_intra_quantizer_matrix[i] =
          l->chroma_intra_quantizer_matrix[i] = l->chroma_non_intra_quantizer_matrix[i] = w;
  }
  void feed(const std::string &bits) { feed(bits, d->base); }
  // Clearing the blocks first lets nonzero() count just what the next decode stores. ld ends up at
  // base even when l is the other layer.
  void feed(const std::string &bits, layer_state &l) {
    std::memset(l.block, 0, sizeof l.block);
    src.feed(l, bits, 0, std::string(8, '\0'));
    d->ld = &d->base;
  }
  // Number of nonzero entries of a block.
  static int nonzero(const short *b) {
    // Checked next to the expected positions, this count reveals a coefficient stored somewhere it
    // does not belong.
    int n = 0;
    for (int i = 0; i < 64; i++) n += b[i] != 0;
    return n;
  }
  BitSource src{*this};
  // DC predictors for luma, Cb and Cr. Intra decoding adds the differential and leaves the sum
  // here, so a test that needs a DC of 0 again has to reset the entry.
  int pred[3] = {0, 0, 0};
};

// Every run/level code of Table B-14 after a first coefficient, in MPEG-1
// and MPEG-2 non-intra blocks: the level lands at scan position 1 + run with
// its sign, and exactly the block's bits are consumed.
TEST_F(Blk, EveryTableB14CodeInNonIntraBlocks) {
  for (int mpeg2 : {0, 1})
    for (const Coef &c : kB14) {
      // 64 and 65 mark end of block and escape and are not runs; other tests cover both.
      if (c.run >= 64) continue;
      for (int neg : {0, 1}) {
        // First coefficient 1s (run 0, level 1, +), the code, end of block.
        std::string bits = std::string("1 0 ") + c.bits + (neg ? " 1" : " 0") + " 10";
        feed(bits);
        // feed() leaves the flag alone, so without this one failing code would make all later ones
        // fail too.
        d->Fault_Flag = 0;
        d->base.quantizer_scale = mpeg2 ? 2 : 1;
        if (mpeg2)
          d->Decode_MPEG2_Non_Intra_Block(0);
        else
          d->Decode_MPEG1_Non_Intra_Block(0);
        // Both standards give 2m + 1 here: ((2m + 1) * 2 * 16) >> 5 and
        // ((2m + 1) * 1 * 16) >> 4, already odd.
        const short *b = d->base.block[0];
        int expect = 2 * c.level + 1;
        EXPECT_EQ(d->Fault_Flag, 0) << bits;
        EXPECT_EQ(b[scan[0][0]], 3) << bits;
        // For 0101 (run 2, level 1) the leading coefficient takes scan position 0, the run skips 1
        // and 2, and 3 or -3 lands at position 3.
        EXPECT_EQ(b[scan[0][1 + c.run]], neg ? -expect : expect) << bits << " mpeg2 " << mpeg2;
        EXPECT_EQ(nonzero(b), 2) << bits;
        // A code of the right value but the wrong length would pass the checks above and make the
        // next block of a stream start at the wrong bit.
        EXPECT_EQ(BitSource::consumed(d->base), bit_length(bits)) << bits;
      }
    }
}

// Every code of Table B-15 (intra_vlc_format) and of Table B-14 in MPEG-2
// intra blocks, after a DC of size 0.
TEST_F(Blk, EveryCodeInMpeg2IntraBlocks) {
  for (int vlc : {0, 1})
    for (const Coef &c : vlc ? kB15 : kB14) {
      if (c.run >= 64) continue;
      d->intra_vlc_format = vlc;
      // 100 is a luma DC of size 0, so no differential bits follow it. The 1 after the code makes
      // the level negative, and the closing code depends on the table in use.
      std::string bits = std::string("100 ") + c.bits + " 1 " + (vlc ? "0110" : "10");
      feed(bits);
      d->Fault_Flag = 0;
      // A DC of 0 keeps the nonzero count below at one, the AC coefficient alone.
      pred[0] = 0;
      d->base.quantizer_scale = 2;
      flat(&d->base, 8);
      d->Decode_MPEG2_Intra_Block(0, pred);
      const short *b = d->base.block[0];
      EXPECT_EQ(d->Fault_Flag, 0) << bits;
      EXPECT_EQ(b[scan[0][1 + c.run]], -c.level) << bits << " vlc " << vlc;  // (m * 2 * 8) >> 4
      EXPECT_EQ(nonzero(b), 1) << bits;
      EXPECT_EQ(BitSource::consumed(d->base), bit_length(bits)) << bits;
    }
}

TEST_F(Blk, EndOfBlockAndFirstCoefficientForms) {
  // Intra blocks ending right after the DC: 10, or 0110 with intra_vlc.
  for (int vlc : {0, 1}) {
    d->intra_vlc_format = vlc;
    // 101 is luma DC size 3 and 111 the differential 7. Added to predictor 0 and multiplied by 8
    // this stores 56, from 3 + 3 bits plus the end code.
    feed(std::string("101 111 ") + (vlc ? "0110" : "10"));
    pred[0] = 0;
    d->Decode_MPEG2_Intra_Block(0, pred);
    EXPECT_EQ(d->base.block[0][0], 7 * 8);
    EXPECT_EQ(nonzero(d->base.block[0]), 1);
    EXPECT_EQ(BitSource::consumed(d->base), vlc ? 10 : 8);
  }
  // Non-intra: 1s first is run 0 level 1; later 11s is run 0 level 1 and
  // 10 ends the block.
  feed("1 1  11 0  10");
  d->Decode_MPEG2_Non_Intra_Block(0);
  // The second 1 is the sign of the one-bit first code, hence -(2 * 1 + 1).
  EXPECT_EQ(d->base.block[0][scan[0][0]], -3);
  EXPECT_EQ(d->base.block[0][scan[0][1]], 3);
  EXPECT_EQ(nonzero(d->base.block[0]), 2);
  EXPECT_EQ(BitSource::consumed(d->base), 7);
  EXPECT_EQ(d->Fault_Flag, 0);
}

TEST_F(Blk, Mpeg1Escapes) {
  // Non-intra, q 1, W 16: stored value is 2|level| + 1 with the level's sign.
  const struct {
    // One byte covers levels from -127 to 127. A first byte of 0000 0000 or 1000 0000 announces a
    // second one holding the low byte of a positive or negative level: 1000 0000 0111 1111 is 127
    // - 256 = -129.
    const char *level_bits;
    int level;
  } cases[] = {
      {"0111 1111", 127},           {"1000 0001", -127},           {"0000 0000 1000 0000", 128},
      {"1000 0000 0111 1111", -129}, {"0000 0000 1111 1111", 255}, {"1000 0000 0000 0001", -255},
      {"0000 0000 0000 0101", 5},   // long form of a short level: accepted
      {"0000 0001", 1},             {"1111 1111", -1},
  };
  for (auto &c : cases) {
    // The escape code is followed by six run bits; run 2 as the first code of a block puts the
    // level at scan position 2.
    std::string bits = std::string("0000 01 000010 ") + c.level_bits + " 10";
    feed(bits);
    d->Fault_Flag = 0;
    d->base.quantizer_scale = 1;
    d->Decode_MPEG1_Non_Intra_Block(0);
    // 2m + 1 is odd already, so the MPEG-1 step that makes even results odd changes nothing, and
    // the largest value, 511 for level 255, stays below the limit.
    int mag = 2 * (c.level < 0 ? -c.level : c.level) + 1;
    EXPECT_EQ(d->base.block[0][scan[0][2]], c.level < 0 ? -mag : mag) << c.level_bits;
    EXPECT_EQ(d->Fault_Flag, 0);
    EXPECT_EQ(BitSource::consumed(d->base), bit_length(bits));
  }
}

TEST_F(Blk, Mpeg2Escapes) {
  const struct {
    // Twelve bits of two's complement: 1000 0000 0001 is 2049 - 4096 = -2047. The patterns for
    // -2048 and 0 are refused.
    const char *level_bits;
    int level;  // 0: invalid
  } cases[] = {
      {"1000 0000 0001", -2047}, {"0111 1111 1111", 2047}, {"1111 1111 1111", -1},
      {"0000 0000 0001", 1},     {"1000 0000 0000", 0},    {"0000 0000 0000", 0},
  };
  for (auto &c : cases) {
    feed(std::string("0000 01 111111 ") + c.level_bits + " 10");
    d->Fault_Flag = 0;
    d->Decode_MPEG2_Non_Intra_Block(0);  // run 63 from position 0
    if (c.level == 0) {
      EXPECT_EQ(d->Fault_Flag, 1) << c.level_bits;
      // The refused level was the first code of the block, so nothing may have been stored before
      // it.
      EXPECT_EQ(nonzero(d->base.block[0]), 0);
      continue;
    }
    // Level 2047 gives 4095, which is stored as it is; the limit of 2047 seen in the MPEG-1 cases
    // of InverseQuantisation is not applied here.
    int mag = 2 * (c.level < 0 ? -c.level : c.level) + 1;
    EXPECT_EQ(d->Fault_Flag, 0) << c.level_bits;
    // The zigzag scan ends at raster position 63, so the index needs no lookup in scan.
    EXPECT_EQ(d->base.block[0][63], c.level < 0 ? -mag : mag) << c.level_bits;
  }
}

// Products beyond 16 bits keep their sign and a magnitude that saturates
// like the true value.
TEST_F(Blk, Mpeg2ExtremeProductsKeepSign) {
  flat(&d->base, 255);
  // The product is (4095 * 112 * 255) >> 5 = 3654787. Its low 16 bits read as a short are -15229,
  // so plain truncation would turn a large positive coefficient negative.
  d->base.quantizer_scale = 112;
  feed("0000 01 000000 0111 1111 1111  0000 01 000000 1000 0000 0001  10");
  d->Decode_MPEG2_Non_Intra_Block(0);
  EXPECT_EQ(d->Fault_Flag, 0);
  // Just a bound is checked, which leaves open how the product is cut down to a short.
  EXPECT_GE(d->base.block[0][scan[0][0]], 2048);
  EXPECT_LE(d->base.block[0][scan[0][1]], -2048);
}

// Inverse quantisation on chosen levels, matrices and scales.
TEST_F(Blk, InverseQuantisation) {
  const struct {
    // q is the scale, w the flat matrix weight and expect the stored value. MPEG-1 moves an even
    // result one step towards zero and limits it afterwards, which is why the even value -2048 can
    // appear; MPEG-2 results are stored without either step.
    int mpeg2, intra, q, w, level, expect;
  } cases[] = {
      {0, 1, 1, 8, 1, 1},        // 8 >> 3 = 1, already odd
      {0, 1, 1, 8, 2, 1},        // 2, oddified to 1
      {0, 1, 1, 8, 3, 3},
      {0, 1, 2, 16, 5, 19},      // 20 -> 19
      {0, 1, 31, 255, 255, 2047},  // limited
      {0, 1, 31, 255, -255, -2048},
      {0, 0, 1, 16, 1, 3},       // (3 * 16) >> 4
      {0, 0, 2, 16, 2, 9},       // 10 -> 9
      {0, 0, 31, 255, -100, -2048},
      {1, 1, 2, 16, 3, 6},       // (3 * 2 * 16) >> 4, not oddified
      {1, 1, 7, 19, -5, -41},    // (5 * 7 * 19) >> 4 = 41
      {1, 0, 2, 16, 2, 5},       // (5 * 2 * 16) >> 5
      {1, 0, 3, 21, -4, -17},    // (9 * 3 * 21) >> 5 = 17
  };
  for (auto &c : cases) {
    int mag = c.level < 0 ? -c.level : c.level;
    // Escape at scan position 1 for intra (after a size-0 DC), 0 otherwise.
    char lv[40];
    // The masks cut out the two's complement bits: -5 & 4095 is 4091, written 1111 1111 1011.
    // MPEG-1 needs the two-byte form from magnitude 128 on; -255 & 255 is 1, which gives 1000 0000
    // 0000 0001.
    if (c.mpeg2)
      snprintf(lv, sizeof lv, "%s", std::bitset<12>(c.level & 4095).to_string().c_str());
    else if (mag < 128)
      snprintf(lv, sizeof lv, "%s", std::bitset<8>(c.level & 255).to_string().c_str());
    else
      snprintf(lv, sizeof lv, "%s%s", c.level < 0 ? "10000000" : "00000000",
               std::bitset<8>(c.level & 255).to_string().c_str());
    std::string bits = std::string(c.intra ? "100 " : "") + "000001 000000 " + lv + " 10";
    feed(bits);
    d->Fault_Flag = 0;
    pred[0] = 0;
    flat(&d->base, c.w);
    d->base.quantizer_scale = c.q;
    if (c.mpeg2)
      c.intra ? d->Decode_MPEG2_Intra_Block(0, pred) : d->Decode_MPEG2_Non_Intra_Block(0);
    else
      c.intra ? d->Decode_MPEG1_Intra_Block(0, pred) : d->Decode_MPEG1_Non_Intra_Block(0);
    EXPECT_EQ(d->Fault_Flag, 0);
    // The sign is applied after the shift. For level -4, 567 >> 5 is 17 and the result -17, while
    // shifting -567 would round down to -18.
    EXPECT_EQ(d->base.block[0][scan[0][c.intra ? 1 : 0]], c.expect)
        << "mpeg2 " << c.mpeg2 << " intra " << c.intra << " q " << c.q << " w " << c.w
        << " level " << c.level;
  }
}

// The matrix entry is taken at the raster position, the chroma matrices
// only for chroma blocks outside 4:2:0; MPEG-2 uses the layer's scan.
TEST_F(Blk, MatrixAndScanSelection) {
  // Entries run from 16 to 79 in one matrix and from 100 to 163 in the other, so the stored value
  // tells which matrix and which entry were used.
  for (int i = 0; i < 64; i++) {
    d->base.non_intra_quantizer_matrix[i] = 16 + i;
    d->base.chroma_non_intra_quantizer_matrix[i] = 100 + i;
  }
  const struct {
    // Blocks 0 to 3 are luma. Chroma blocks end at 5 in 4:2:0, at 7 in 4:2:2 and at 11 in 4:4:4.
    int cf, comp, alt;
  } cases[] = {{CHROMA420, 0, 0}, {CHROMA420, 4, 0}, {CHROMA422, 3, 1},
               {CHROMA422, 6, 0}, {CHROMA444, 11, 1}};
  for (auto &c : cases) {
    d->chroma_format = c.cf;
    d->base.alternate_scan = c.alt;
    feed("0101 0  10");  // run 2, level 1
    d->Decode_MPEG2_Non_Intra_Block(c.comp);
    int j = scan[c.alt][2];
    int w = (c.comp >= 4 && c.cf != CHROMA420) ? 100 + j : 16 + j;
    // For block 6 in 4:2:2 with the zigzag scan, j is 8 and w is 108, so 648 >> 5 = 20 is stored;
    // the other matrix would give 24 and 144 >> 5 = 4.
    EXPECT_EQ(d->base.block[c.comp][j], (3 * 2 * w) >> 5) << c.comp;
    EXPECT_EQ(nonzero(d->base.block[c.comp]), 1);
  }
}

TEST_F(Blk, IntraDcPredictionAndPrecision) {
  // Luma size 3, differential 7; chroma size 2 ("10"), differential -3.
  for (int prec = 0; prec < 4; prec++) {
    d->intra_dc_precision = prec;
    // Three different start values show at once when a block uses another component's predictor.
    int p[3] = {10, 20, 30};
    feed("101 111 10");
    d->Decode_MPEG2_Intra_Block(2, p);
    EXPECT_EQ(p[0], 17);
    // The predictor itself stays unscaled; the shift applies to the stored DC, which is 136, 68,
    // 34 and 17 for precisions 0 to 3.
    EXPECT_EQ(d->base.block[2][0], 17 << (3 - prec));
    d->chroma_format = CHROMA422;
    for (int comp : {4, 5, 6, 7}) {
      // Chroma size 2 with bits 00 means 0 - 3 = -3. Two blocks per component lower each predictor
      // by 6.
      feed("10 00 10");
      d->Decode_MPEG2_Intra_Block(comp, p);
    }
    EXPECT_EQ(p[1], 20 - 6);  // blocks 4 and 6 are Cb
    EXPECT_EQ(p[2], 30 - 6);  // 5 and 7 are Cr
    EXPECT_EQ(d->base.block[7][0], 24 << (3 - prec));
    d->chroma_format = CHROMA420;
  }
  // MPEG-1: DC times 8; in D pictures nothing follows the DC.
  int p[3] = {0, 0, 0};
  // 110 is luma size 4, and its bits 0000 mean 0 - 15 = -15.
  feed("110 0000 10");
  d->Decode_MPEG1_Intra_Block(0, p);
  // intra_dc_precision is still 3 from the loop above, yet the factor stays 8 in MPEG-1.
  EXPECT_EQ(d->base.block[0][0], -15 * 8);
  feed("01 1 10");
  d->Decode_MPEG1_Intra_Block(5, p);
  EXPECT_EQ(p[2], 1);
  EXPECT_EQ(d->base.block[5][0], 8);
  d->picture_coding_type = D_TYPE;
  feed("01 1 11 0 10");
  d->Decode_MPEG1_Intra_Block(4, p);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(nonzero(d->base.block[4]), 1);
  // Two bits of size and one of differential. The 11 0 behind them would be a coefficient in
  // another picture type and must stay unread.
  EXPECT_EQ(BitSource::consumed(d->base), 3);
  EXPECT_EQ(d->Fault_Flag, 0);
}

// Failures set Fault_Flag, return at once and keep what was stored.
TEST_F(Blk, RejectedBlocks) {
  const struct {
    int mpeg2;
    const char *bits;
    int stored;
  } cases[] = {
      {1, "1 0  0000 0000 0000 1111", 1},         // no code starts like this
      {0, "1 0  0000 0000 0000 0000", 1},
      {1, "1 0  0000 01 111111 0000 0000 0001 10", 1},  // run carries the position to 64
      {0, "1 0  0000 01 111111 0000 0001 10", 1},
      {1, "0000 01 111111 0000 0000 0001  11 0", 1},    // 63 then one more
  };
  for (auto &c : cases) {
    feed(c.bits);
    d->Fault_Flag = 0;
    c.mpeg2 ? d->Decode_MPEG2_Non_Intra_Block(0) : d->Decode_MPEG1_Non_Intra_Block(0);
    EXPECT_EQ(d->Fault_Flag, 1) << c.bits;
    // The failing code itself must add nothing, even when its run leads past the last position.
    EXPECT_EQ(nonzero(d->base.block[0]), c.stored) << c.bits;
  }
  // An intra block whose AC run overflows.
  feed("100  0000 01 111111 0000 0000 0001 10");
  d->Fault_Flag = 0;
  // AC positions start at 1, so run 63, which fits as the first code of a non-intra block, leads
  // to 64 here.
  d->Decode_MPEG2_Intra_Block(0, pred);
  EXPECT_EQ(d->Fault_Flag, 1);
}

// Data partitioning: with priority_breakpoint 66 the first three
// coefficients come from base and the rest (end of block included) from
// enhan; the block and the quantiser are base's.
TEST_F(Blk, DataPartitioningSwitchesAtBreakpoint) {
  d->base.scalable_mode = SC_DP;
  d->Two_Streams = 1;
  // From 64 upwards, the value minus 63 is the number of run/level codes taken from base: three
  // for 66, one for 64.
  d->base.priority_breakpoint = 66;
  d->enhan.quantizer_scale = 30;  // must not be used
  // The bits go through src directly, because two layers need them, so the clearing that the
  // fixture's feed() does is repeated by hand.
  std::memset(d->base.block, 0, sizeof d->base.block);
  // The trailing ones would decode as further coefficients if the switch came late, which the bit
  // counts below would show.
  src.feed(d->base, "1 0  11 0  011 1  1111 1111");
  src.feed(d->enhan, "0100 0  10  1111");
  d->ld = &d->base;
  d->Decode_MPEG2_Non_Intra_Block(1);
  EXPECT_EQ(d->Fault_Flag, 0);
  // The switch outlasts the call, so ld is set to base again before the next block that must start
  // there.
  EXPECT_EQ(d->ld, &d->enhan);
  // 2 + 3 + 4 bits from base, then 5 + 2 from enhan.
  EXPECT_EQ(BitSource::consumed(d->base), 9);
  EXPECT_EQ(BitSource::consumed(d->enhan), 7);
  const short *b = d->base.block[1];
  EXPECT_EQ(b[scan[0][0]], 3);
  EXPECT_EQ(b[scan[0][1]], 3);
  EXPECT_EQ(b[scan[0][3]], -3);
  // Level 2 with base's scale 2 gives (5 * 2 * 16) >> 5 = 5; enhan's scale of 30 would give 75.
  // The position carries on from base's last coefficient at 3.
  EXPECT_EQ(b[scan[0][4]], 5);
  EXPECT_EQ(nonzero(b), 4);

  // Breakpoint 64 in an intra block: the DC and the first AC coefficient
  // from base (the DC is not counted).
  d->base.priority_breakpoint = 64;
  std::memset(d->base.block, 0, sizeof d->base.block);
  src.feed(d->base, "101 111  011 0  1111");
  src.feed(d->enhan, "11 1  10  1111");
  d->ld = &d->base;
  d->Decode_MPEG2_Intra_Block(0, pred);
  EXPECT_EQ(BitSource::consumed(d->base), 10);
  EXPECT_EQ(BitSource::consumed(d->enhan), 5);
  EXPECT_EQ(d->base.block[0][0], 56);
  // Run 1 skips scan position 1, so base's coefficient sits at 2 and the one read from enhan
  // follows at 3.
  EXPECT_NE(d->base.block[0][scan[0][2]], 0);
  EXPECT_NE(d->base.block[0][scan[0][3]], 0);

  // Breakpoints up to 63: the whole block, DC included, from enhan, even
  // when called with ld at enhan.
  d->base.priority_breakpoint = 2;
  std::memset(d->base.block, 0, sizeof d->base.block);
  // Every bit here is readable as a code, so a decoder that started in base would show up as a
  // nonzero consumed count.
  src.feed(d->base, "1111 1111");
  src.feed(d->enhan, "101 111  10");
  d->base.scalable_mode = d->enhan.scalable_mode = SC_DP;
  d->ld = &d->enhan;
  pred[0] = 0;
  d->Decode_MPEG2_Intra_Block(0, pred);
  EXPECT_EQ(BitSource::consumed(d->base), 0);
  EXPECT_EQ(BitSource::consumed(d->enhan), 8);
  EXPECT_EQ(d->base.block[0][0], 56);
  // The coefficients go to base's block even when all their bits come from enhan.
  EXPECT_EQ(nonzero(d->enhan.block[0]), 0);
}

// Random bits through every decoder in every mode: each call ends (a block
// consumes at most 64 codes of at most 24 bits plus its DC) and, under the
// sanitizers, nothing is read or written outside the tables and blocks.
TEST_F(Blk, RandomBitsStayInBounds) {
  // The fixed seed lets a failing round, reported by its number, be repeated.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  int (Decoder::*const vlc[])() = {&Decoder::Get_macroblock_address_increment, &Decoder::Get_macroblock_type,
                          &Decoder::Get_I_Spatial_macroblock_type,    &Decoder::Get_P_Spatial_macroblock_type,
                          &Decoder::Get_B_Spatial_macroblock_type,    &Decoder::Get_SNR_macroblock_type,
                          &Decoder::Get_P_macroblock_type,            &Decoder::Get_B_macroblock_type,
                          &Decoder::Get_coded_block_pattern,          &Decoder::Get_motion_code,
                          &Decoder::Get_Luma_DC_dct_diff,             &Decoder::Get_Chroma_DC_dct_diff};
  for (int round = 0; round < 3000; round++) {
    std::string data;
    for (int i = 0; i < 1024; i++) data += (char)byte(rng);
    int mode = round % 8, comp = round % 12;
    // The format follows the block number, since blocks 6 and 7 need at least 4:2:2 and blocks 8
    // to 11 need 4:4:4.
    d->chroma_format = comp >= 8 ? CHROMA444 : comp >= 6 ? CHROMA422 : CHROMA420;
    d->intra_vlc_format = round & 1;
    d->intra_dc_precision = (round >> 1) & 3;
    // The type changes every eight rounds, so each mode meets all four types.
    d->picture_coding_type = 1 + (round >> 3) % 4;
    d->base.alternate_scan = (round >> 2) & 1;
    d->base.scalable_mode = mode == 7 ? SC_DP : SC_NONE;
    // Values from 60 to 69 lie on both sides of 64, where the split moves from the whole block to
    // single coefficients.
    d->base.priority_breakpoint = 60 + round % 10;
    d->base.quantizer_scale = d->enhan.quantizer_scale = 112;
    flat(&d->base, 255);
    std::memset(d->base.block, 0, sizeof d->base.block);
    src.feed(d->base, "", 0, data);
    // enhan starts 512 bytes further into the same data, so the two layers do not read equal bits.
    src.feed(d->enhan, "", 0, data.substr(512));
    d->ld = &d->base;
    d->Fault_Flag = 0;
    int p[3] = {byte(rng) * 8, 0, -2047};
    switch (mode) {
      // MPEG-1 has just 4:2:0, so the block number is folded into 0 to 5.
      case 0: d->Decode_MPEG1_Intra_Block(comp % 6, p); break;
      case 1: d->Decode_MPEG1_Non_Intra_Block(comp % 6); break;
      case 2: case 7: d->Decode_MPEG2_Intra_Block(comp, p); break;
      case 3: d->Decode_MPEG2_Non_Intra_Block(comp); break;
      default: {
        d->base.has_spatial_extension = round & 1;
        // Forty calls go through the twelve code readers at least three times, with a start that
        // shifts by round, so each reader meets varying bit positions.
        for (int k = 0; k < 40; k++) std::invoke(vlc[(round + k) % 12], *d);
      }
    }
    // 64 codes of 24 bits come to 1536 bits, far below this limit of 8128, so reaching it means
    // that a decoder failed to stop.
    for (const layer_state *l : {&d->base, &d->enhan})
      ASSERT_LE(BitSource::consumed(*l), 8 * 1024 - 64) << "round " << round;
  }
}

}  // namespace
