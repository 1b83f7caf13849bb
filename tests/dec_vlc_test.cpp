// Macroblock-level variable-length code decoders: every code of Tables B-1
// to B-13 decodes to its value with its length, invalid codes set
// Fault_Flag with the safe value, and the escape / stuffing / sign details.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/getpic.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"

namespace {

using namespace dec;
using dectest::bit_length;
using dectest::BitSource;

// Feeds handwritten bit strings to the decoder's macroblock-level code readers and checks three
// results: the value returned, the bits consumed and Fault_Flag. The constant code lists drive
// both a check of the lists themselves and the decoding tests, which reach the decoder through
// member function pointers. The fixture's decode() loads the bits into the base layer and makes
// one call; used() then reports on that same layer, so it has to be read before the next decode().
// decode() does not clear Fault_Flag, so tests that expect a particular flag for each case reset
// it themselves.
struct Code {
  const char *bits;
  int value;
};

// The code lists of ISO/IEC 13818-2 Annex B, in table order.
// Macroblock type values are the bit sets 1 intra, 2 pattern, 4 backward,
// 8 forward, 16 quant, 32 weight code, 64 spatial only.
const Code kMBA[] = {
    {"1", 1}, {"011", 2}, {"010", 3}, {"0011", 4},
    {"0010", 5}, {"0001 1", 6}, {"0001 0", 7}, {"0000 111", 8},
    {"0000 110", 9}, {"0000 1011", 10}, {"0000 1010", 11}, {"0000 1001", 12},
    {"0000 1000", 13}, {"0000 0111", 14}, {"0000 0110", 15}, {"0000 0101 11", 16},
    {"0000 0101 10", 17}, {"0000 0101 01", 18}, {"0000 0101 00", 19}, {"0000 0100 11", 20},
    {"0000 0100 10", 21}, {"0000 0100 011", 22}, {"0000 0100 010", 23}, {"0000 0100 001", 24},
    {"0000 0100 000", 25}, {"0000 0011 111", 26}, {"0000 0011 110", 27}, {"0000 0011 101", 28},
    {"0000 0011 100", 29}, {"0000 0011 011", 30}, {"0000 0011 010", 31}, {"0000 0011 001", 32},
    {"0000 0011 000", 33},
};
// Values are sums of the bits above: 26 is 16 + 8 + 2, a forward predicted macroblock with a new
// quantizer and a coded pattern.
const Code kPMB[] = {
    {"1", 10}, {"01", 2}, {"001", 8}, {"0001 1", 1},
    {"0001 0", 26}, {"0000 1", 18}, {"0000 01", 17},
};
const Code kBMB[] = {
    {"10", 12}, {"11", 14}, {"010", 4}, {"011", 6},
    {"0010", 8}, {"0011", 10}, {"0001 1", 1}, {"0001 0", 30},
    {"0000 11", 26}, {"0000 10", 22}, {"0000 01", 17},
};
// With the spatial bit, intra pictures also have non-intra types: 82 is 64 + 16 + 2, while plain
// intra stays 1, or 17 with quant.
const Code kSpIMB[] = {
    {"1", 66}, {"01", 82}, {"0011", 1}, {"0010", 17},
    {"0001", 64},
};
const Code kSpPMB[] = {
    {"10", 10}, {"011", 42}, {"0000 100", 2}, {"0001 11", 34},
    {"0010", 8}, {"0000 111", 1}, {"0011", 40}, {"010", 26},
    {"0001 00", 18}, {"0000 110", 17}, {"11", 58}, {"0001 01", 50},
    {"0001 10", 32}, {"0000 101", 66}, {"0000 010", 82}, {"0000 011", 64},
};
const Code kSpBMB[] = {
    {"10", 12}, {"11", 14}, {"010", 4}, {"011", 6},
    {"0010", 8}, {"0011", 10}, {"0001 10", 36}, {"0001 11", 38},
    {"0001 00", 40}, {"0001 01", 42}, {"0000 110", 1}, {"0000 111", 30},
    {"0000 100", 26}, {"0000 101", 22}, {"0000 0100", 17}, {"0000 0101", 58},
    {"0000 0110 0", 54}, {"0000 0110 1", 82}, {"0000 0111 0", 64}, {"0000 0111 1", 66},
};
// 0 is a legitimate value here, for 001. The invalid code 000 also returns 0, so only Fault_Flag
// and the consumed count (3 against 0) tell them apart.
const Code kSNRMB[] = {
    {"1", 2}, {"01", 18}, {"001", 0},
};
// As in the SNR list, 0 is both a real value (0000 0000 1) and the result for the invalid 0000
// 0000 0; the flag separates them.
const Code kCBP[] = {
    {"111", 60}, {"1101", 4}, {"1100", 8}, {"1011", 16},
    {"1010", 32}, {"1001 1", 12}, {"1001 0", 48}, {"1000 1", 20},
    {"1000 0", 40}, {"0111 1", 28}, {"0111 0", 44}, {"0110 1", 52},
    {"0110 0", 56}, {"0101 1", 1}, {"0101 0", 61}, {"0100 1", 2},
    {"0100 0", 62}, {"0011 11", 24}, {"0011 10", 36}, {"0011 01", 3},
    {"0011 00", 63}, {"0010 111", 5}, {"0010 110", 9}, {"0010 101", 17},
    {"0010 100", 33}, {"0010 011", 6}, {"0010 010", 10}, {"0010 001", 18},
    {"0010 000", 34}, {"0001 1111", 7}, {"0001 1110", 11}, {"0001 1101", 19},
    {"0001 1100", 35}, {"0001 1011", 13}, {"0001 1010", 49}, {"0001 1001", 21},
    {"0001 1000", 41}, {"0001 0111", 14}, {"0001 0110", 50}, {"0001 0101", 22},
    {"0001 0100", 42}, {"0001 0011", 15}, {"0001 0010", 51}, {"0001 0001", 23},
    {"0001 0000", 43}, {"0000 1111", 25}, {"0000 1110", 37}, {"0000 1101", 26},
    {"0000 1100", 38}, {"0000 1011", 29}, {"0000 1010", 45}, {"0000 1001", 53},
    {"0000 1000", 57}, {"0000 0111", 30}, {"0000 0110", 46}, {"0000 0101", 54},
    {"0000 0100", 58}, {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55},
    {"0000 0010 0", 59}, {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
};
// The value is the number of differential bits that follow the code, not the differential itself.
// DcSizesAndDifferentials reads exactly 12 entries from this list and from the chroma one, so
// neither may become shorter.
const Code kDCLum[] = {
    {"100", 0}, {"00", 1}, {"01", 2}, {"101", 3},
    {"110", 4}, {"1110", 5}, {"1111 0", 6}, {"1111 10", 7},
    {"1111 110", 8}, {"1111 1110", 9}, {"1111 1111 0", 10}, {"1111 1111 1", 11},
};
const Code kDCChrom[] = {
    {"00", 0}, {"01", 1}, {"10", 2}, {"110", 3},
    {"1110", 4}, {"1111 0", 5}, {"1111 10", 6}, {"1111 110", 7},
    {"1111 1110", 8}, {"1111 1111 0", 9}, {"1111 1111 10", 10}, {"1111 1111 11", 11},
};

// Table B-10 without its sign bit: motion codes 1 .. 16.
const Code kMotion[] = {
    {"01", 1}, {"001", 2}, {"0001", 3}, {"0000 11", 4},
    {"0000 101", 5}, {"0000 100", 6}, {"0000 011", 7}, {"0000 0101 1", 8},
    {"0000 0101 0", 9}, {"0000 0100 1", 10}, {"0000 0100 01", 11}, {"0000 0100 00", 12},
    {"0000 0011 11", 13}, {"0000 0011 10", 14}, {"0000 0011 01", 15}, {"0000 0011 00", 16},
};

class Vlc : public dectest::DecoderTest {
 protected:
  // The fields are set after renew(), so they hold whatever state it leaves. P_TYPE is only a
  // starting value; the test that selects tables by picture type sets its own.
  void SetUp() override {
    dectest::renew(*this);
    // Decoder messages go to memory so that a test can compare their exact text.
    d->out = &printed;
    d->Fault_Flag = 0;
    d->picture_coding_type = P_TYPE;
  }
  // Feeds bits and decodes once; returns the value.
  int decode(int (Decoder::*fn)(), const std::string &bits, int fill = 0) {
    // fill chooses whether zeros or ones come after the code. Running a case with both exposes a
    // reader whose result depends on bits beyond its own code.
    src.feed(d->base, bits, fill, std::string(8, fill ? '\xff' : '\0'));
    // The current layer must be the one just fed, since used() looks at d->base.
    d->ld = &d->base;
    return (d->*fn)();
  }
  long used() const { return BitSource::consumed(d->base); }
  BitSource src{*this};
  qv::MemorySink printed;
};

// Drops the grouping spaces, so that prefix comparison sees digits only: "0001 1" becomes "00011".
std::string strip(const char *bits) {
  std::string s;
  for (const char *p = bits; *p; p++)
    if (*p != ' ') s += *p;
  return s;
}

struct Table {
  const char *name;
  int (Decoder::*fn)();
  const Code *codes;
  size_t count;
};

// The element count comes from sizeof, so list must be the array itself; a pointer would compile
// and give a wrong count. #list supplies the name shown in failure messages.
#define TABLE(fn, list) {#list, fn, list, sizeof list / sizeof list[0]}
// Only lists whose codes are complete on their own belong here. Motion codes need a sign bit and
// DC sizes need differential bits, so they have separate tests.
const Table kTables[] = {
    TABLE(&Decoder::Get_macroblock_address_increment, kMBA), TABLE(&Decoder::Get_P_macroblock_type, kPMB),
    TABLE(&Decoder::Get_B_macroblock_type, kBMB),           TABLE(&Decoder::Get_I_Spatial_macroblock_type, kSpIMB),
    TABLE(&Decoder::Get_P_Spatial_macroblock_type, kSpPMB), TABLE(&Decoder::Get_B_Spatial_macroblock_type, kSpBMB),
    TABLE(&Decoder::Get_SNR_macroblock_type, kSNRMB),       TABLE(&Decoder::Get_coded_block_pattern, kCBP),
};

// The lists themselves: no code is a prefix of another, values are unique,
// and the coded block patterns are exactly 0 .. 63.
using VlcLists = dectest::DecoderTest;

TEST_F(VlcLists, PrefixFreeWithDistinctValues) {
  std::vector<std::pair<const char *, std::vector<Code>>> all;
  for (const Table &t : kTables) all.push_back({t.name, {t.codes, t.codes + t.count}});
  all.push_back({"kDCLum", {std::begin(kDCLum), std::end(kDCLum)}});
  all.push_back({"kDCChrom", {std::begin(kDCChrom), std::end(kDCChrom)}});
  all.push_back({"kMotion", {std::begin(kMotion), std::end(kMotion)}});
  for (auto &[name, codes] : all) {
    for (size_t a = 0; a < codes.size(); a++)
      for (size_t b = 0; b < codes.size(); b++) {
        // A code is trivially a prefix of itself.
        if (a == b) continue;
        std::string ca = strip(codes[a].bits), cb = strip(codes[b].bits);
        // compare() looks at no more than the first ca.size() digits of cb. If cb is shorter, as
        // with 01 against 011, the result is nonzero and the pair passes; the same two codes in
        // swapped order then fail. That is why the loops visit both orders.
        EXPECT_NE(cb.compare(0, ca.size(), ca), 0) << name << ": " << ca << " prefixes " << cb;
        EXPECT_NE(codes[a].value, codes[b].value) << name << " value repeated";
      }
  }
  std::vector<int> seen(64, 0);
  // at() throws for a value outside 0 .. 63 instead of writing past the vector.
  for (const Code &c : kCBP) seen.at(c.value)++;
  for (int v = 0; v < 64; v++) { EXPECT_EQ(seen[v], 1) << "pattern " << v; }
}

// Every code decodes to its value and consumes exactly its own length,
// whatever follows it.
TEST_F(Vlc, EveryCodeOfEveryTable) {
  for (const Table &t : kTables)
    for (size_t k = 0; k < t.count; k++)
      for (int fill : {0, 1}) {
        // Cleared for each decode, so that one failing code is not reported again for the codes
        // after it.
        d->Fault_Flag = 0;
        std::string bits = t.codes[k].bits;
        EXPECT_EQ(decode(t.fn, bits, fill), t.codes[k].value) << t.name << " " << bits;
        EXPECT_EQ(used(), bit_length(bits)) << t.name << " " << bits;
        EXPECT_EQ(d->Fault_Flag, 0) << t.name << " " << bits;
      }
}

TEST_F(Vlc, IntraAndDPictureTypes) {
  // Invalid codes return the same value as a valid one: 00 gives 17 like 01, and a D picture's 0
  // gives 1 like 1. Only the fault column distinguishes them.
  const struct {
    int (Decoder::*fn)();
    const char *bits;
    int value, consumed, fault;
  } cases[] = {
      {&Decoder::Get_I_macroblock_type, "1", 1, 1, 0},  {&Decoder::Get_I_macroblock_type, "01", 17, 2, 0},
      {&Decoder::Get_I_macroblock_type, "00", 17, 2, 1},  // invalid, still consumed
      {&Decoder::Get_D_macroblock_type, "1", 1, 1, 0},  {&Decoder::Get_D_macroblock_type, "0", 1, 1, 1},
  };
  for (auto &c : cases)
    for (int fill : {0, 1}) {
      d->Fault_Flag = 0;
      EXPECT_EQ(decode(c.fn, c.bits, fill), c.value) << c.bits;
      EXPECT_EQ(used(), c.consumed) << c.bits;
      EXPECT_EQ(d->Fault_Flag, c.fault) << c.bits;
    }
}

// Invalid prefixes: Fault_Flag, the safe value, and only the stated bits
// consumed.
TEST_F(Vlc, InvalidCodesSetFaultFlag) {
  // Several cases lie just below the smallest valid code. The ten motion bits 0000001011 are 11,
  // while the last code of kMotion, 0000001100, is 12. In the escape case the 33 already gathered
  // is dropped: the result is 1, not 34, though the escape's 11 bits stay consumed.
  const struct {
    int (Decoder::*fn)();
    const char *bits;
    int value, consumed;
  } cases[] = {
      {&Decoder::Get_macroblock_address_increment, "0000 0000 001", 1, 0},
      {&Decoder::Get_macroblock_address_increment, "0000 0000 000", 1, 0},
      {&Decoder::Get_macroblock_address_increment, "0000 0001 001", 1, 0},
      {&Decoder::Get_macroblock_address_increment, "0000 0001 000 0000 0000 111", 1, 11},  // escape kept
      {&Decoder::Get_P_macroblock_type, "0000 00", 0, 0},
      {&Decoder::Get_B_macroblock_type, "0000 00", 0, 0},
      {&Decoder::Get_I_Spatial_macroblock_type, "0000", 0, 0},
      {&Decoder::Get_P_Spatial_macroblock_type, "0000 000", 0, 0},
      {&Decoder::Get_P_Spatial_macroblock_type, "0000 001", 0, 0},
      {&Decoder::Get_B_Spatial_macroblock_type, "0000 0011 1", 0, 0},
      {&Decoder::Get_B_Spatial_macroblock_type, "0000 0000 0", 0, 0},
      {&Decoder::Get_SNR_macroblock_type, "000", 0, 0},
      {&Decoder::Get_coded_block_pattern, "0000 0000 0", 0, 0},
      {&Decoder::Get_motion_code, "0 0000 0101 1", 0, 1},  // first bit stays consumed
      {&Decoder::Get_motion_code, "0 0000 0000 0", 0, 1},
  };
  for (auto &c : cases) {
    // Without this, the flag left by the previous case would satisfy the check below.
    d->Fault_Flag = 0;
    EXPECT_EQ(decode(c.fn, c.bits), c.value) << c.bits;
    EXPECT_EQ(used(), c.consumed) << c.bits;
    EXPECT_EQ(d->Fault_Flag, 1) << c.bits;
  }
}

TEST_F(Vlc, AddressIncrementEscapesAndStuffing) {
  // Each escape adds 33 and takes 11 bits; stuffing takes 11 bits and adds nothing, even after
  // escapes. The fourth case is 33 + 33 + 5 = 71 in 11 + 11 + 11 + 4 = 37 bits.
  const struct {
    const char *bits;
    int value, consumed;
  } cases[] = {
      {"1", 1, 1},
      {"0000 0001 000 1", 34, 12},
      {"0000 0001 111 1", 1, 12},  // stuffing is skipped
      {"0000 0001 000 0000 0001 000 0000 0001 111 0010", 71, 37},
      {"0000 0001 000 0000 0011 000", 66, 22},
  };
  for (auto &c : cases)
    for (int fill : {0, 1}) {
      d->Fault_Flag = 0;
      EXPECT_EQ(decode(&Decoder::Get_macroblock_address_increment, c.bits, fill), c.value) << c.bits;
      EXPECT_EQ(used(), c.consumed) << c.bits;
      EXPECT_EQ(d->Fault_Flag, 0);
    }
}

TEST_F(Vlc, MacroblockTypeByPictureAndLayer) {
  // SNR mode takes precedence over both picture type and spatial flag: 001 gives 0 there but 8 in
  // an ordinary P picture. Otherwise has_spatial_extension picks the spatial tables, not
  // scalable_mode: SC_NONE with the flag set uses them, SC_SPAT without it does not.
  const struct {
    int scalable_mode, spatial, type;
    const char *bits;
    int value, consumed;
  } cases[] = {
      {SC_NONE, 0, I_TYPE, "01", 17, 2},
      {SC_NONE, 0, P_TYPE, "001", 8, 3},
      {SC_SNR, 0, P_TYPE, "001", 0, 3},     // SNR table whatever the picture type
      {SC_SNR, 1, B_TYPE, "01", 18, 2},
      {SC_NONE, 0, B_TYPE, "0010", 8, 4},
      {SC_NONE, 1, I_TYPE, "0001", 64, 4},
      {SC_SPAT, 1, P_TYPE, "0000 011", 64, 7},
      {SC_SPAT, 0, P_TYPE, "0000 01", 17, 6},  // no picture spatial extension
      {SC_SPAT, 1, B_TYPE, "0000 0111 0", 64, 9},
      {SC_NONE, 0, D_TYPE, "1", 1, 1},
  };
  for (auto &c : cases) {
    d->Fault_Flag = 0;
    d->base.scalable_mode = c.scalable_mode;
    d->base.has_spatial_extension = c.spatial;
    d->picture_coding_type = c.type;
    EXPECT_EQ(decode(&Decoder::Get_macroblock_type, c.bits), c.value) << c.bits;
    EXPECT_EQ(used(), c.consumed) << c.bits;
    EXPECT_EQ(d->Fault_Flag, 0);
  }
  // Set explicitly so the loop below does not depend on which case came last; in SNR mode the
  // picture type would not be consulted.
  d->base.scalable_mode = SC_NONE;
  d->base.has_spatial_extension = 0;
  for (int type : {0, 5, 7}) {
    d->picture_coding_type = type;
    // The sink accumulates text, and the comparison is for exactly one message.
    printed.data.clear();
    EXPECT_EQ(decode(&Decoder::Get_macroblock_type, "1111"), 0);
    EXPECT_EQ(printed.data, "Get_macroblock_type(): unrecognized picture coding type\n");
    // An unknown picture type is reported by the message alone; unlike an invalid code it leaves
    // the flag clear.
    EXPECT_EQ(d->Fault_Flag, 0);
    EXPECT_EQ(used(), 0);
  }
}

TEST_F(Vlc, MotionCodesWithSign) {
  for (const Code &c : kMotion)
    for (int neg : {0, 1}) {
      std::string bits = std::string(c.bits) + (neg ? "1" : "0");
      // The fill is the opposite of the sign bit, so a sign read one bit too late comes out
      // reversed.
      EXPECT_EQ(decode(&Decoder::Get_motion_code, bits, 1 - neg), neg ? -c.value : c.value) << bits;
      EXPECT_EQ(used(), bit_length(bits)) << bits;
    }
  // Zero is the single bit 1 and has no sign bit after it.
  EXPECT_EQ(decode(&Decoder::Get_motion_code, "1", 0), 0);
  EXPECT_EQ(used(), 1);
  EXPECT_EQ(decode(&Decoder::Get_motion_code, "0000 0011 001"), -16);
  EXPECT_EQ(used(), 11);
  // The flag is not reset anywhere in this test, so one check at the end covers the decodes above.
  EXPECT_EQ(d->Fault_Flag, 0);
}

TEST_F(Vlc, DualPrimeDifferential) {
  // A first bit of 0 ends the code; otherwise the second bit is the sign, so lengths are 1, 2 and
  // 2.
  const struct {
    const char *bits;
    int value;
  } cases[] = {{"0", 0}, {"10", 1}, {"11", -1}};
  for (auto &c : cases)
    for (int fill : {0, 1}) {
      EXPECT_EQ(decode(&Decoder::Get_dmvector, c.bits, fill), c.value);
      EXPECT_EQ(used(), bit_length(c.bits));
    }
}

// Every DC size with the extreme differentials of that size:
// all ones 2^s - 1, all zeros -(2^s - 1), 10..0 2^(s-1), 01..1 -2^(s-1).
TEST_F(Vlc, DcSizesAndDifferentials) {
  using Fn = int (Decoder::*)();
  // The arrays decay to pointers in the pair and lose their length, hence the fixed count of 12 in
  // the loop.
  for (auto [fn, list] : {std::pair<Fn, const Code *>{&Decoder::Get_Luma_DC_dct_diff, kDCLum},
                          std::pair<Fn, const Code *>{&Decoder::Get_Chroma_DC_dct_diff, kDCChrom}})
    for (int k = 0; k < 12; k++) {
      const Code &c = list[k];
      int s = c.value;
      std::vector<std::pair<std::string, int>> diffs;
      if (s == 0)
        diffs = {{"", 0}};
      else
        diffs = {{std::string(s, '1'), (1 << s) - 1},
                 {std::string(s, '0'), -((1 << s) - 1)},
                 {"1" + std::string(s - 1, '0'), 1 << (s - 1)},
                 {"0" + std::string(s - 1, '1'), -(1 << (s - 1))}};
      // This d is the differential's bit string and hides the fixture's decoder pointer, so the
      // decoder's fields cannot be reached by that name inside the loop.
      for (auto &[d, expect] : diffs)
        for (int fill : {0, 1}) {
          std::string bits = std::string(c.bits) + " " + d;
          EXPECT_EQ(decode(fn, bits, fill), expect) << bits;
          // Code and differential are counted together: luma size 11 takes 9 + 11 = 20 bits.
          EXPECT_EQ(used(), bit_length(bits)) << bits;
        }
    }
  // Code 101 means size 3. A leading 0 marks a negative value, read as the bits minus 7: 011 is 3
  // - 7 = -4. With a leading 1 the bits stand as they are, so 100 is 4.
  EXPECT_EQ(decode(&Decoder::Get_Luma_DC_dct_diff, "101 011"), -4);
  EXPECT_EQ(decode(&Decoder::Get_Luma_DC_dct_diff, "101 100"), 4);
  EXPECT_EQ(d->Fault_Flag, 0);
}

}  // namespace
