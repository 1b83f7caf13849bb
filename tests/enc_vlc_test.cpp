// Variable-length code tables and the block and element coders.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enc_bitcapture.h"
#include "encoder/encoder.h"
#include "encoder/putmpg.h"
#include "encoder/putvlc.h"
#include "encoder/vlctable.h"

using qvtest::BitCapture;

namespace {

// Writes the lowest len bits of value, most significant first, so code(5, 3) gives "101". Bits
// above len are dropped without notice, and a len of 0 gives an empty string.
std::string code(unsigned value, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; i--) s += (value >> i & 1) ? '1' : '0';
  return s;
}

// No code is a prefix of another (which also rules out duplicates).
void expect_prefix_free(const std::vector<std::string> &codes, const char *what) {
  std::set<std::string> sorted(codes.begin(), codes.end());
  EXPECT_EQ(sorted.size(), codes.size()) << what << ": duplicate codes";
  std::string prev;
  // Comparing neighbours is enough. In lexicographic order, everything between a string and one of
  // its extensions starts with that same string, so a code that is a prefix of any other is also a
  // prefix of its direct successor.
  for (const std::string &c : sorted) {
    EXPECT_FALSE(!prev.empty() && c.compare(0, prev.size(), prev) == 0)
        << what << ": " << prev << " is a prefix of " << c;
    prev = c;
  }
}

// Kraft sum of a code set: a code of n bits uses up 2^-n of the code space. A prefix-free set that
// sums to exactly 1 leaves no bit string unassigned.
double kraft(const std::vector<std::string> &codes) {
  double s = 0;
  for (const std::string &c : codes) s += 1.0 / (double)(1ull << c.size());
  return s;
}

// Collects the codes of a table indexed by symbol. A len of 0 marks a symbol without a code and is
// skipped, so the size of the result is the number of symbols that have one.
template <class T>
std::vector<std::string> codes_of(const T *tab, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++)
    if (tab[i].len) v.push_back(code(tab[i].code, tab[i].len));
  return v;
}

// Table B-14 or B-15 as (run, level) -> code, with the sign bit appended.
struct DctTable {
  std::vector<std::string> codes;
  std::set<std::pair<int, int>> pairs;
};
// Joins the two parts of a coefficient table: t1 holds runs 0 and 1 with levels 1 to 40, t2 holds
// runs 2 to 31 with levels 1 to 5. The level index is one less than the level, so t2[3][0] is run
// 5, level 1.
DctTable dct_table(const enc::VLCtable (&t1)[2][40], const enc::VLCtable (&t2)[30][5]) {
  DctTable d;
  auto add = [&](const enc::VLCtable &e, int run, int level) {
    if (!e.len) return;
    // The value must fit in its length, because code() would cut off higher bits and hide a bad
    // entry.
    EXPECT_LE(e.code, (1u << e.len) - 1) << run << "," << level;
    d.pairs.insert({run, level});
    // Both signs go in, 0 for positive and 1 for negative, so the prefix check sees the codes as
    // they are written to the stream.
    for (int s = 0; s < 2; s++) d.codes.push_back(code(e.code, e.len) + (s ? "1" : "0"));
  };
  for (int run = 0; run < 2; run++)
    for (int l = 0; l < 40; l++) add(t1[run][l], run, l + 1);
  for (int run = 0; run < 30; run++)
    for (int l = 0; l < 5; l++) add(t2[run][l], run + 2, l + 1);
  return d;
}

TEST(VlcTables, MacroblockLayerTables) {
  std::vector<std::string> b1 = codes_of(enc::addrinctab, 33);
  EXPECT_EQ(b1.size(), 33u);
  b1.push_back("00000001000");  // macroblock_escape
  expect_prefix_free(b1, "B-1");

  const size_t type_counts[3] = {2, 7, 11};
  const char *names[3] = {"B-2", "B-3", "B-4"};
  for (int t = 0; t < 3; t++) {
    std::vector<std::string> c = codes_of(enc::mbtypetab[t], 32);
    EXPECT_EQ(c.size(), type_counts[t]) << names[t];
    expect_prefix_free(c, names[t]);
    for (int m = 0; m < 32; m++) {
      if (!enc::mbtypetab[t][m].len) continue;
      // every coded type is intra or has motion/pattern bits the picture type allows
      if (t == 0) {
        // Intra pictures have two types only: 1, and 17, which is 1 with bit 16 added.
        EXPECT_TRUE(m == 1 || m == 17) << m;
      }
      if (t == 1) {
        EXPECT_EQ(m & enc::MB_BACKWARD, 0) << m;
      }
    }
  }
  EXPECT_EQ(enc::mbtypetab[1][enc::MB_FORWARD | enc::MB_PATTERN].len, 1);  // the commonest P type

  std::vector<std::string> b9 = codes_of(enc::cbptable, 64);
  EXPECT_EQ(b9.size(), 64u);
  expect_prefix_free(b9, "B-9");
  EXPECT_EQ(code(enc::cbptable[0].code, enc::cbptable[0].len), "000000001");
  EXPECT_EQ(code(enc::cbptable[60].code, enc::cbptable[60].len), "111");

  std::vector<std::string> b10;
  for (int m = 0; m <= 16; m++) {
    std::string c = code(enc::motionvectab[m].code, enc::motionvectab[m].len);
    // A zero motion code carries no sign bit, while the 16 magnitudes take one, which gives 1 + 2
    // * 16 = 33 codes.
    if (m == 0) {
      b10.push_back(c);
    } else {
      b10.push_back(c + "0");
      b10.push_back(c + "1");
    }
  }
  EXPECT_EQ(b10.size(), 33u);
  expect_prefix_free(b10, "B-10");

  std::vector<std::string> b11 = codes_of(enc::dmvtab, 3);
  EXPECT_EQ(b11.size(), 3u);
  expect_prefix_free(b11, "B-11");
  // The three codes 0, 10 and 11 sum to 1/2 + 1/4 + 1/4.
  EXPECT_DOUBLE_EQ(kraft(b11), 1.0);
}

TEST(VlcTables, DcSizeTablesAreCompleteCodes) {
  std::vector<std::string> lum = codes_of(enc::DClumtab, 12), chrom = codes_of(enc::DCchromtab, 12);
  ASSERT_EQ(lum.size(), 12u);
  ASSERT_EQ(chrom.size(), 12u);
  expect_prefix_free(lum, "B-12");
  expect_prefix_free(chrom, "B-13");
  EXPECT_DOUBLE_EQ(kraft(lum), 1.0);
  EXPECT_DOUBLE_EQ(kraft(chrom), 1.0);
}

TEST(VlcTables, DctCoefficientTables) {
  DctTable b14 = dct_table(enc::dct_code_tab1, enc::dct_code_tab2);
  DctTable b15 = dct_table(enc::dct_code_tab1a, enc::dct_code_tab2a);
  EXPECT_EQ(b14.pairs.size(), 111u);
  EXPECT_EQ(b15.pairs.size(), 111u);
  EXPECT_EQ(b14.pairs, b15.pairs);  // same (run, level) set, different codes

  // run 0 level 1 is held in its 2-bit "not first" form 11
  EXPECT_EQ(code(enc::dct_code_tab1[0][0].code, enc::dct_code_tab1[0][0].len), "11");

  // End of block and escape are not in the tables but share their code space, so they must join
  // the prefix check.
  std::vector<std::string> c14 = b14.codes;
  c14.push_back("10");      // end of block
  c14.push_back("000001");  // escape
  expect_prefix_free(c14, "B-14");
  // first coefficient of a non-intra block: 1s replaces 11s, there is no EOB
  std::vector<std::string> first;
  // Takes out 110 and 111, the two signed forms of run 0 level 1. Their short forms 10 and 11 go
  // in below; 10 would clash with the end of block code, which cannot come first in a coded
  // non-intra block.
  for (const std::string &c : b14.codes)
    if (c.compare(0, 2, "11") != 0) first.push_back(c);
  first.push_back("10");
  first.push_back("11");
  first.push_back("000001");
  expect_prefix_free(first, "B-14 first");

  std::vector<std::string> c15 = b15.codes;
  // Table B-15 has its own end of block code, 0110, but the same escape.
  c15.push_back("0110");
  c15.push_back("000001");
  expect_prefix_free(c15, "B-15");
}

// ------------------------------------------------------------ element coders

class Coder : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::fresh_encoder();
    cap_ = std::make_unique<BitCapture>();
  }
  void TearDown() override { cap_.reset(); }
  std::string bits() { return cap_->bits(); }
  // Starts an empty capture without touching the encoder, so altscan, intravlc and the DC
  // predictors keep their values. The reset comes first because a plain assignment would build the
  // new capture while the old one still existed.
  void restart() {
    cap_.reset();
    cap_ = std::make_unique<BitCapture>();
  }
  std::unique_ptr<BitCapture> cap_;
};

// Each result is a size code followed by that many bits. A negative value v of size n is sent as v
// + 2^n - 1: -5 has size 3, so 101 is followed by -5 + 7 = 2, or 010.
TEST_F(Coder, DcDifferentials) {
  struct {
    bool lum;
    int val;
    const char *bits;
  } cases[] = {
      {true, 0, "100"},           {true, -1, "000"},        {true, 1, "001"},
      {true, 5, "101101"},        {true, -5, "101010"},     {true, 255, "111111011111111"},
      {true, -256, "11111110011111111"},
      {true, 2047, "11111111111111111111"},
      {true, -2047, "11111111100000000000"},
      {false, 0, "00"},           {false, -1, "010"},       {false, 3, "1011"},
      {false, -1024, "111111111101111111111"},
  };
  for (auto &c : cases) {
    BitCapture cap;
    if (c.lum)
      qvtest::E().putDClum(c.val);
    else
      qvtest::E().putDCchrom(c.val);
    EXPECT_EQ(cap.bits(), c.bits) << (c.lum ? "lum " : "chrom ") << c.val;
  }
}

// An escape is 000001, six bits of run, then the level. MPEG-2 sends 12 bits of two's complement:
// -200 is 4096 - 200 = 3896, or 111100111000. MPEG-1 sends 8 bits for levels from -127 to 127 and
// 16 beyond: 200 follows a zero byte, and -200 follows 10000000 as 256 - 200 = 56. The format
// column selects the code table and makes no difference to an escaped pair.
TEST_F(Coder, RunLevelCodesAndEscapes) {
  struct {
    int mpeg1, run, level, format;
    const char *bits;
  } cases[] = {
      {0, 0, -1, 0, "111"},
      {0, 0, 1, 1, "100"},
      {0, 1, 2, 0, "0001100"},
      {0, 1, 2, 1, "001100"},
      {0, 31, -1, 0, "00000000000110111"},
      {0, 3, -200, 0, "000001000011111100111000"},
      {0, 3, -200, 1, "000001000011111100111000"},
      {0, 0, 41, 0, "000001000000000000101001"},   // small run and level, no code
      {0, 2, 6, 0, "000001000010000000000110"},
      {0, 32, 1, 0, "000001100000000000000001"},
      {0, 62, 2047, 0, "000001111110011111111111"},
      {0, 0, -2047, 0, "000001000000100000000001"},
      {1, 3, -200, 0, "0000010000111000000000111000"},
      {1, 3, 200, 0, "0000010000110000000011001000"},
      {1, 3, 127, 0, "00000100001101111111"},
      {1, 3, -127, 0, "00000100001110000001"},
      {1, 0, 255, 0, "0000010000000000000011111111"},
  };
  for (auto &c : cases) {
    qvtest::E().mpeg1 = c.mpeg1;
    BitCapture cap;
    qvtest::E().putAC(c.run, c.level, c.format);
    EXPECT_EQ(cap.bits(), c.bits) << "mpeg1=" << c.mpeg1 << " run=" << c.run
                                  << " level=" << c.level << " format=" << c.format;
  }
  // The last rows left the encoder in MPEG-1 mode.
  qvtest::E().mpeg1 = 0;
  BitCapture cap;
  // As the first coefficient, run 0 level 1 shrinks to a single 1 plus the sign; other pairs keep
  // their usual code.
  qvtest::E().putACfirst(0, -1);
  qvtest::E().putACfirst(0, 1);
  qvtest::E().putACfirst(1, 1);
  EXPECT_EQ(cap.bits(), "11" "10" "0110");
}

TEST_F(Coder, MacroblockElements) {
  // An increment above 33 is sent as one escape per 33, then the rest: 34 is one escape and 1, 67
  // is two escapes and 1. 33 itself still has a code of its own.
  qvtest::E().putaddrinc(1);
  qvtest::E().putaddrinc(33);
  qvtest::E().putaddrinc(34);
  qvtest::E().putaddrinc(67);
  EXPECT_EQ(bits(), "1" "00000011000" "00000001000" "1" "00000001000" "00000001000" "1");
  restart();
  qvtest::E().putmbtype(1, 17);
  qvtest::E().putmbtype(2, 8);
  qvtest::E().putmbtype(3, 30);
  qvtest::E().putmotioncode(0);
  qvtest::E().putmotioncode(-3);
  qvtest::E().putmotioncode(16);
  qvtest::E().putdmv(0);
  qvtest::E().putdmv(1);
  qvtest::E().putdmv(-1);
  qvtest::E().putcbp(1);
  EXPECT_EQ(bits(), "01" "001" "00010" "1" "00011" "00000011000" "0" "10" "11" "01011");
}

TEST_F(Coder, OutOfRangeValuesAreFatal) {
  EXPECT_RUN_ENDS(qvtest::E().putDClum(2048), 1,
              "^DC value out of range \\(2048\\)\n\n$");
  EXPECT_RUN_ENDS(qvtest::E().putDCchrom(-2048), 1,
              "DC value out of range \\(-2048\\)");
  EXPECT_RUN_ENDS(qvtest::E().putAC(64, 1, 0), 1,
              "^AC value out of range \\(run=64, signed_level=1\\)\n\n$");
  EXPECT_RUN_ENDS(qvtest::E().putAC(-1, 1, 0), 1, "run=-1, signed_level=1");
  EXPECT_RUN_ENDS(qvtest::E().putAC(0, 0, 1), 1, "run=0, signed_level=0");
  EXPECT_RUN_ENDS(qvtest::E().putAC(5, -2048, 0), 1, "run=5, signed_level=-2048");
  // MPEG-1 narrows the limits for DC differentials and AC levels from 2047 to 255.
  qvtest::E().mpeg1 = 1;
  EXPECT_RUN_ENDS(qvtest::E().putDClum(256), 1, "DC value out of range \\(256\\)");
  EXPECT_RUN_ENDS(qvtest::E().putAC(0, 256, 0), 1, "run=0, signed_level=256");
  BitCapture cap;  // the limits themselves pass
  qvtest::E().putDClum(-255);
  qvtest::E().putAC(0, -255, 0);
  // DC -255 takes a 7-bit size code and 8 value bits; the AC escape takes 6 + 6 + 16 = 28 bits.
  EXPECT_EQ(cap.bits().size(), 7u + 8 + 28);
}

// ------------------------------------------------------------------ blocks

TEST_F(Coder, IntraBlocks) {
  short blk[64] = {};
  blk[0] = 5;
  blk[1] = 1;   // zig-zag position 1, alternate position 4
  blk[8] = -2;  // zig-zag position 2, alternate position 1
  qvtest::E().dc_dct_pred[0] = 4;
  qvtest::E().putintrablk(blk, 0);
  EXPECT_EQ(qvtest::E().dc_dct_pred[0], 5);
  // DC 5 - 4 = 1 gives 001, then come run 0 level 1, run 0 level -2 and the end of block.
  EXPECT_EQ(bits(), "001" "110" "01001" "10");

  restart();
  qvtest::E().altscan = 1;
  qvtest::E().intravlc = 1;
  qvtest::E().dc_dct_pred[2] = 5;
  qvtest::E().putintrablk(blk, 2);  // chroma, DC differential 0
  // In alternate order -2 comes first with run 0, and 1 follows at position 4 after two zeros, so
  // its run is 2. Both use the B-15 codes that intravlc selects.
  EXPECT_EQ(bits(), "00" "1101" "001010" "0110");

  restart();
  short flat[64] = {-3};
  qvtest::E().dc_dct_pred[1] = 0;
  qvtest::E().putintrablk(flat, 1);
  EXPECT_EQ(bits(), "1000" "0110");  // size 2, then -3 + 3
  // Each component has its own predictor, replaced by the DC value just coded; coding component 1
  // leaves component 0 at 5.
  EXPECT_EQ(qvtest::E().dc_dct_pred[1], -3);
  EXPECT_EQ(qvtest::E().dc_dct_pred[0], 5);
}

TEST_F(Coder, NonIntraBlocks) {
  short blk[64] = {};
  blk[0] = 1;
  blk[1] = -1;
  // Positions 2 to 62 are zero, which makes a run of 61. The tables end at run 31, so the pair
  // must be escaped.
  blk[63] = 3;
  qvtest::E().intravlc = 1;  // ignored by non-intra blocks
  qvtest::E().putnonintrablk(blk);
  // first (0,1) short form, then (0,-1), run 61 level 3 escaped, EOB 10
  EXPECT_EQ(bits(), "10" "111" "000001" "111101" "000000000011" "10");

  restart();
  short late[64] = {};
  // The longest run possible, 63, just fills the six run bits of the escape, and level -1 is
  // twelve ones.
  late[63] = -1;  // first coefficient at run 63
  qvtest::E().putnonintrablk(late);
  EXPECT_EQ(bits(), "000001" "111111" "111111111111" "10");
}

}  // namespace
