// Cross-check of the two programs' code tables: every code the encoder's
// tables can write decodes, through the decoder's tables and decoders, to
// the value it was written for, consuming exactly its length.  The
// encoder's table definitions are compiled in here directly (they depend on
// nothing else), so this test still links the decoder library only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tables.h"
#include "decoder/getblk.h"
#include "decoder/getpic.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"
#include "encoder/vlctable.cpp"  // NOLINT: table data only
#include "tests/decbits.h"

namespace {

using namespace dec;
using dectest::BitSource;

std::string code_bits(unsigned code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; i--) s += (code >> i & 1) ? '1' : '0';
  return s;
}

class Cross : public dectest::DecoderTest {
 protected:
  void SetUp() override {
    dectest::renew(*this);
    d->Fault_Flag = 0;
    d->chroma_format = CHROMA420;
    for (int i = 0; i < 64; i++)
      d->base.intra_quantizer_matrix[i] = d->base.non_intra_quantizer_matrix[i] = 16;
    d->base.quantizer_scale = 2;
  }
  int decode(int (Decoder::*fn)(), const std::string &bits) {
    src.feed(d->base, bits, 0, std::string(8, '\0'));
    d->ld = &d->base;
    return (d->*fn)();
  }
  long used() const { return BitSource::consumed(d->base); }
  BitSource src{*this};
};

TEST_F(Cross, MacroblockLevelCodes) {
  for (int inc = 1; inc <= 33; inc++) {
    const enc::VLCtable &e = enc::addrinctab[inc - 1];
    EXPECT_EQ(decode(&Decoder::Get_macroblock_address_increment, code_bits(e.code, e.len)), inc);
    EXPECT_EQ(used(), e.len) << "increment " << inc;
  }
  int (Decoder::*const type_fn[3])() = {&Decoder::Get_I_macroblock_type, &Decoder::Get_P_macroblock_type,
                               &Decoder::Get_B_macroblock_type};
  int coded = 0;
  for (int t = 0; t < 3; t++)
    for (int mb = 0; mb < 32; mb++) {
      const enc::VLCtable &e = enc::mbtypetab[t][mb];
      if (e.len == 0) continue;
      coded++;
      EXPECT_EQ(decode(type_fn[t], code_bits(e.code, e.len)), mb) << "type " << t + 1;
      EXPECT_EQ(used(), e.len) << "type " << t + 1 << " mb " << mb;
    }
  EXPECT_EQ(coded, 2 + 7 + 11);
  for (int cbp = 0; cbp < 64; cbp++) {
    const enc::VLCtable &e = enc::cbptable[cbp];
    EXPECT_EQ(decode(&Decoder::Get_coded_block_pattern, code_bits(e.code, e.len)), cbp);
    EXPECT_EQ(used(), e.len) << "cbp " << cbp;
  }
  for (int m = 0; m <= 16; m++)
    for (int neg : {0, 1}) {
      const enc::VLCtable &e = enc::motionvectab[m];
      std::string bits = code_bits(e.code, e.len) + (m ? (neg ? "1" : "0") : "");
      EXPECT_EQ(decode(&Decoder::Get_motion_code, bits), neg ? -m : m);
      EXPECT_EQ(used(), (long)bits.size()) << "motion code " << m;
    }
  for (int size = 0; size < 12; size++) {
    std::string diff(size, '1');
    const enc::sVLCtable &l = enc::DClumtab[size], &c = enc::DCchromtab[size];
    EXPECT_EQ(decode(&Decoder::Get_Luma_DC_dct_diff, code_bits(l.code, l.len) + diff), (1 << size) - 1);
    EXPECT_EQ(used(), l.len + size) << "luma size " << size;
    EXPECT_EQ(decode(&Decoder::Get_Chroma_DC_dct_diff, code_bits(c.code, c.len) + diff), (1 << size) - 1);
    EXPECT_EQ(used(), c.len + size) << "chroma size " << size;
  }
  EXPECT_EQ(d->Fault_Flag, 0);
}

// Every run/level of both coefficient tables, decoded in a block: Table B-14
// after a first coefficient of a non-intra block, Table B-15 in an intra
// block with intra_vlc_format.
TEST_F(Cross, CoefficientCodes) {
  int counted[2] = {0, 0};
  for (int vlc : {0, 1})
    for (int run = 0; run < 32; run++)
      for (int level = 1; level <= 40; level++) {
        if (run >= 2 && level > 5) break;
        const enc::VLCtable &e =
            run < 2 ? (vlc ? enc::dct_code_tab1a : enc::dct_code_tab1)[run][level - 1]
                    : (vlc ? enc::dct_code_tab2a : enc::dct_code_tab2)[run - 2][level - 1];
        if (e.len == 0) continue;
        counted[vlc]++;
        d->intra_vlc_format = vlc;
        std::string code = code_bits(e.code, e.len) + "1";
        std::string bits = vlc ? "100" + code + "0110" : "10" + code + "10";
        std::memset(d->base.block, 0, sizeof d->base.block);
        src.feed(d->base, bits, 0, std::string(8, '\0'));
        d->ld = &d->base;
        int pred[3] = {0, 0, 0};
        if (vlc)
          d->Decode_MPEG2_Intra_Block(0, pred);
        else
          d->Decode_MPEG2_Non_Intra_Block(0);
        // Intra: (m * 2 * 16) >> 4 = 2m; non-intra: ((2m + 1) * 2 * 16) >> 5.
        int expect = vlc ? 2 * level : 2 * level + 1;
        EXPECT_EQ(d->Fault_Flag, 0);
        EXPECT_EQ(d->base.block[0][scan[0][1 + run]], -expect)
            << (vlc ? "B-15" : "B-14") << " run " << run << " level " << level;
        EXPECT_EQ(used(), (long)bits.size()) << "run " << run << " level " << level;
      }
  EXPECT_EQ(counted[0], 111);
  EXPECT_EQ(counted[1], 111);
}

}  // namespace
