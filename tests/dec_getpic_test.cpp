// Macroblock layer of the decoder: saturation and mismatch control, and the
// two-layer paths (data partitioning at the macroblock-level breakpoints,
// SNR enhancement macroblocks) that no outside tool can produce streams for.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/tables.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"

using namespace dec;
using dectest::BitSource;

namespace {

TEST(Saturate, LimitsAndMismatchControl) {
  auto d = std::make_unique<Decoder>();
  struct Case {
    int in0, in63, out0, out63;
  } cases[] = {
      {0, 0, 0, 1},          // sum 0 is even: the last coefficient is toggled
      {5, 0, 5, 0},          // odd sum: unchanged
      {2, 4, 2, 5},          // even sum 6: 4 becomes 5
      {1, 3, 1, 2},          // even sum 4: 3 becomes 2
      {3000, 0, 2047, 0},    // limited to 2047; the limited sum is odd
      {-3000, 1, -2048, 1},  // limited to -2048; sum -2047 is odd
      {-3000, 0, -2048, 1},  // limited sum -2048 is even
  };
  for (const Case &c : cases) {
    short b[64] = {};
    b[0] = short(c.in0);
    b[63] = short(c.in63);
    d->Saturate(b);
    EXPECT_EQ(b[0], c.out0) << c.in0 << "," << c.in63;
    EXPECT_EQ(b[63], c.out63) << c.in0 << "," << c.in63;
  }
}

class TwoLayers : public dectest::DecoderTest {
 protected:
  BitSource src{*this};
  void SetUp() override {
    dectest::renew(*this);
    d->Fault_Flag = 0;
    d->picture_coding_type = P_TYPE;
    d->picture_structure = FRAME_PICTURE;
    d->frame_pred_frame_dct = 1;
    d->concealment_motion_vectors = 0;
    d->chroma_format = CHROMA420;
    d->block_count = 6;
    d->mb_width = 4;
    d->f_code[0][0] = d->f_code[0][1] = d->f_code[1][0] = d->f_code[1][1] = 1;
    for (layer_state *l : {&d->base, &d->enhan}) {
      for (int i = 0; i < 64; i++)
        l->intra_quantizer_matrix[i] = l->non_intra_quantizer_matrix[i] =
            l->chroma_intra_quantizer_matrix[i] = l->chroma_non_intra_quantizer_matrix[i] = 16;
      l->quantizer_scale = 2;
      l->is_mpeg2 = 1;
      l->q_scale_type = 0;
      std::memset(l->block, 0, sizeof l->block);
    }
    d->Two_Streams = 1;
  }
};

// The four luminance blocks of a coded P macroblock: first coefficient +1,
// end of block.
const std::string kBlocks = "10 10  10 10  10 10  10 10";

// Which partition each part of the macroblock comes from: with breakpoint 1
// and 2 everything after the address increment is in the enhancement
// partition; with 3 the type and vectors are in the base partition and the
// coded block pattern and the coefficients in the enhancement one.  The
// coefficients always land in base's blocks, dequantised with base's scale
// (a quantiser code read from the enhancement partition is copied there).
TEST_F(TwoLayers, DataPartitioningMacroblockBreakpoints) {
  struct Case {
    int mode, breakpoint;
    std::string base_bits, enhan_bits;
    int type, quantizer_scale, coefficient;
  } cases[] = {
      // type 1 (forward, pattern), vectors 1 1, pattern 111 (blocks 0-3)
      {SC_DP, 3, "1 1 1", "111 " + kBlocks, 10, 2, 3},
      {SC_DP, 2, "", "1 1 1 111 " + kBlocks, 10, 2, 3},
      {SC_DP, 1, "", "1 1 1 111 " + kBlocks, 10, 2, 3},
      // type 00010 (forward, pattern, quantiser) with code 4: scale 8
      {SC_DP, 2, "", "00010 00100 1 1 111 " + kBlocks, 26, 8, 12},
      {SC_DP, 3, "00010 00100 1 1", "111 " + kBlocks, 26, 8, 12},
      // no partitioning: everything from base
      {SC_NONE, 0, "1 1 1 111 " + kBlocks, "", 10, 2, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "breakpoint " << c.breakpoint << " base " << c.base_bits);
    SetUp();
    d->base.scalable_mode = c.mode;
    d->base.priority_breakpoint = c.breakpoint;
    src.feed(d->base, c.base_bits, 0, std::string(8, '\xff'));
    src.feed(d->enhan, c.enhan_bits, 0, std::string(8, '\xff'));
    d->ld = &d->base;
    Slice sl;
    ASSERT_EQ(d->decode_macroblock(sl), 1);
    EXPECT_EQ(d->Fault_Flag, 0);
    EXPECT_EQ(sl.macroblock_type, c.type);
    EXPECT_EQ(sl.motion_type, MC_FRAME);
    EXPECT_EQ(BitSource::consumed(d->base), dectest::bit_length(c.base_bits));
    EXPECT_EQ(BitSource::consumed(d->enhan), dectest::bit_length(c.enhan_bits));
    EXPECT_EQ(d->base.quantizer_scale, c.quantizer_scale);
    for (int comp = 0; comp < 6; comp++) {
      EXPECT_EQ(d->base.block[comp][0], comp < 4 ? c.coefficient : 0) << comp;
      EXPECT_EQ(d->enhan.block[comp][0], 0) << comp;
    }
  }
}

// Slice start under data partitioning: both partitions carry the slice
// start code and header; the first address increment comes from the
// enhancement partition only at breakpoint 1.
TEST_F(TwoLayers, DataPartitioningSliceStart) {
  const std::string start = "0000 0000 0000 0000 0000 0001 0000 0010 ";  // slice row 2
  for (int breakpoint : {1, 2}) {
    SCOPED_TRACE(breakpoint);
    SetUp();
    d->base.scalable_mode = SC_DP;
    std::string pb = breakpoint == 1 ? "0000001 " : "0000010 ";
    // base: header (breakpoint, quantiser code 3, no extra information)
    std::string base_bits = start + pb + "00011 0 ";
    // enhan: header (quantiser code 5, no extra information)
    std::string enhan_bits = start + "00101 0 ";
    (breakpoint == 1 ? enhan_bits : base_bits) += "011";  // increment 2
    src.feed(d->base, base_bits, 0, std::string(8, '\xff'));
    src.feed(d->enhan, enhan_bits, 0, std::string(8, '\xff'));
    Slice sl;
    sl.MBA = sl.MBAinc = -1;
    for (int &p : sl.dc_dct_pred) p = 9;
    for (auto &r : sl.PMV)
      for (auto &v : r) v[0] = v[1] = 9;
    ASSERT_EQ(d->start_of_slice(16, sl), 1);
    EXPECT_EQ(d->base.priority_breakpoint, breakpoint);
    EXPECT_EQ(sl.MBA, 1 * 4 + 1);
    EXPECT_EQ(sl.MBAinc, 1);
    EXPECT_EQ(sl.dc_dct_pred[0] | sl.dc_dct_pred[1] | sl.dc_dct_pred[2], 0);
    EXPECT_EQ(sl.PMV[1][1][1], 0);
    EXPECT_EQ(BitSource::consumed(d->base), dectest::bit_length(base_bits));
    EXPECT_EQ(BitSource::consumed(d->enhan), dectest::bit_length(enhan_bits));
    EXPECT_EQ(d->ld, breakpoint == 1 ? &d->enhan : &d->base);
  }
}

// SNR enhancement macroblocks: a coded one is read into enhan's blocks, a
// skipped one clears them, and the silent stops (layers out of step, no
// further enhancement macroblock in the picture) leave them as they were.
// Every path returns ld to base.
TEST_F(TwoLayers, SnrEnhancementMacroblock) {
  d->enhan.scalable_mode = SC_SNR;
  struct Case {
    int snrmba, snrmbainc, mba, mbamax;
    std::string bits;  // enhancement layer
    int expect;        // enhan.block[0][0] afterwards (7: untouched)
    int expect_inc;
  } cases[] = {
      {5, 0, 5, 16, "1  1  111 " + kBlocks, 3, 1},  // increment 1, type coded, pattern 60
      {5, 3, 5, 16, "", 0, 3},                      // skipped in the enhancement layer
      {4, 2, 5, 16, "", 7, 2},                      // out of step
      {16, 0, 15, 16, "1 1 111 " + kBlocks, 7, 0},  // address already at the end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "SNR address " << c.snrmba << " increment "
                                      << c.snrmbainc);
    SetUp();
    d->enhan.scalable_mode = SC_SNR;
    src.feed(d->enhan, c.bits, 0, std::string(8, '\xff'));
    for (auto &blk : d->enhan.block)
      for (short &v : blk) v = 7;
    d->ld = &d->base;
    Slice sl;
    sl.SNRMBA = c.snrmba;
    sl.SNRMBAinc = c.snrmbainc;
    sl.MBA = c.mba;
    d->Decode_SNR_Macroblock(sl, c.mbamax);
    EXPECT_EQ(d->ld, &d->base);
    EXPECT_EQ(d->enhan.block[0][0], c.expect);
    EXPECT_EQ(d->enhan.block[4][0], c.expect == 3 ? 0 : c.expect);
    EXPECT_EQ(sl.SNRMBAinc, c.expect_inc);
    EXPECT_EQ(BitSource::consumed(d->enhan), c.expect == 3 ? dectest::bit_length(c.bits) : 0);
  }
}

}  // namespace
