// Picture and macroblock layer: synthetic pictures (chosen mbinfo and
// coefficient blocks) are coded with putpict and read back by a small
// reader written here from the ISO/IEC 13818-2 syntax (and the code tables
// of its Annex B), independently of the writer's tables.  The reader
// reconstructs addresses, types, vectors and coefficients as a decoder
// would; the tests compare them with what the picture was meant to carry
// and with what putpict says it coded (mbinfo written back, blocks
// quantised in place).
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qvio.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/putpic.h"
#include "encoder/ratectl.h"

using namespace enc;

namespace {

// ---------------------------------------------------------------------------
// Test-only reader.

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads its own copy of the data from the most significant bit down. pos_ counts bits, not bytes,
// and advances with each read. Running out of data throws ParseError in bit(), so a truncated
// stream fails the test rather than decoding as zeros.
class BitReader {
 public:
  explicit BitReader(std::vector<unsigned char> d) : d_(std::move(d)) {}
  int bit() {
    if (pos_ >= d_.size() * 8) throw ParseError("read past the end");
    // pos_ >> 3 picks the byte and the low three bits pick the bit from the top. At pos_ 10 this
    // is byte 1 shifted right by 5.
    int b = (d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    pos_++;
    return b;
  }
  // The first bit read becomes the highest bit of the result, so n has to stay below the width of
  // int. For n = 0 nothing is consumed and the result is 0.
  int get(int n) {
    int v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | bit();
    return v;
  }
  // Looks ahead without consuming. Unlike get(), it takes bits past the end as zeros instead of
  // throwing, which lets read_slice() test for the end of a slice at the very end of the data.
  int peek(int n) {
    std::size_t save = pos_;
    int v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | (pos_ < d_.size() * 8 ? bit() : 0);
    pos_ = save;
    return v;
  }
  // Rounds up to a multiple of 8: bit position 9 becomes 16, while 16 stays 16.
  void align() { pos_ = (pos_ + 7) & ~std::size_t(7); }
  bool at_end() const { return pos_ >= d_.size() * 8; }
  // Byte-aligns and looks for the next start code prefix; returns the start
  // code value (the byte after 00 00 01) or -1 at the end of the data.
  int next_start_code() {
    align();
    // A start code needs four bytes, the prefix and the value, so the search stops when fewer are
    // left and the caller gets -1.
    while (pos_ / 8 + 3 < d_.size() + 0) {
      std::size_t b = pos_ / 8;
      if (d_[b] == 0 && d_[b + 1] == 0 && d_[b + 2] == 1) {
        pos_ += 32;
        return d_[b + 3];
      }
      // Only zero bytes may stand before a start code. Any other byte means that the slice before
      // it was not read to its true end, so this catches a macroblock loop that stopped early.
      if (d_[b] != 0) throw ParseError("non-zero bits before a start code");
      pos_ += 8;
    }
    return -1;
  }

 private:
  std::vector<unsigned char> d_;
  std::size_t pos_ = 0;
};

// A variable-length code table: code strings of '0' and '1' to values.
class Vlc {
 public:
  Vlc(std::initializer_list<std::pair<const char *, int>> codes) {
    for (auto &c : codes) {
      // Characters other than 0 and 1 are dropped before the code is stored. Two entries with the
      // same code would share one map key, the later value winning, which shows up in size() and
      // not in prefix_free().
      std::string s;
      for (const char *p = c.first; *p; p++)
        if (*p == '0' || *p == '1') s += *p;
      m_[s] = c.second;
      if ((int)s.size() > maxlen_) maxlen_ = (int)s.size();
    }
  }
  // Adds one bit at a time and returns at the first string found in the map. This gives the right
  // symbol only if no code begins another one, which the table test checks. The longest code
  // bounds the search, so a bad stream throws after maxlen_ bits; the bits read stay consumed.
  int decode(BitReader &br, const char *what) const {
    std::string s;
    while ((int)s.size() < maxlen_) {
      s += char('0' + br.bit());
      auto it = m_.find(s);
      if (it != m_.end()) return it->second;
    }
    throw ParseError(std::string("no ") + what + " code for " + s);
  }
  // Sanity of the transcription: no code is a prefix of another.
  bool prefix_free() const {
    // Compares ordered pairs, so each code is tried both as the prefix and as the longer string.
    // If b is shorter than a, the compare is unequal and the pair passes.
    for (auto &a : m_)
      for (auto &b : m_)
        if (a.first != b.first && b.first.compare(0, a.first.size(), a.first) == 0) return false;
    return true;
  }
  std::size_t size() const { return m_.size(); }

 private:
  std::map<std::string, int> m_;
  int maxlen_ = 0;
};

// Table B-1, macroblock_address_increment (escape handled separately).
const Vlc kAddrInc = {
    {"1", 1},           {"011", 2},         {"010", 3},         {"0011", 4},
    {"0010", 5},        {"00011", 6},       {"00010", 7},       {"0000111", 8},
    {"0000110", 9},     {"00001011", 10},   {"00001010", 11},   {"00001001", 12},
    {"00001000", 13},   {"00000111", 14},   {"00000110", 15},   {"0000010111", 16},
    {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19}, {"0000010011", 20},
    {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24},
    {"00000100000", 25}, {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28},
    {"00000011100", 29}, {"00000011011", 30}, {"00000011010", 31}, {"00000011001", 32},
    {"00000011000", 33}};

// Tables B-2, B-3, B-4: macroblock_type as a bit set (1 intra, 2 pattern,
// 4 backward, 8 forward, 16 quant).
const Vlc kMbTypeI = {{"1", 1}, {"01", 17}};
// The values add up the bits named above: "1" is 10 = 8 + 2, forward with pattern, and "00010" is
// 26 = 16 + 8 + 2, the same with a new quantiser.
const Vlc kMbTypeP = {{"1", 10},    {"01", 2},     {"001", 8},    {"00011", 1},
                      {"00010", 26}, {"00001", 18}, {"000001", 17}};
// Both directions together are 12 = 8 + 4, so "11" gives 14, interpolated with pattern.
const Vlc kMbTypeB = {{"10", 12},    {"11", 14},     {"010", 4},     {"011", 6},
                      {"0010", 8},   {"0011", 10},   {"00011", 1},   {"00010", 30},
                      {"000011", 26}, {"000010", 22}, {"000001", 17}};

// Table B-9, coded_block_pattern_420.
const Vlc kCbp = {
    {"111", 60},      {"1101", 4},      {"1100", 8},      {"1011", 16},     {"1010", 32},
    {"10011", 12},    {"10010", 48},    {"10001", 20},    {"10000", 40},    {"01111", 28},
    {"01110", 44},    {"01101", 52},    {"01100", 56},    {"01011", 1},     {"01010", 61},
    {"01001", 2},     {"01000", 62},    {"001111", 24},   {"001110", 36},   {"001101", 3},
    {"001100", 63},   {"0010111", 5},   {"0010110", 9},   {"0010101", 17},  {"0010100", 33},
    {"0010011", 6},   {"0010010", 10},  {"0010001", 18},  {"0010000", 34},  {"00011111", 7},
    {"00011110", 11}, {"00011101", 19}, {"00011100", 35}, {"00011011", 13}, {"00011010", 49},
    {"00011001", 21}, {"00011000", 41}, {"00010111", 14}, {"00010110", 50}, {"00010101", 22},
    {"00010100", 42}, {"00010011", 15}, {"00010010", 51}, {"00010001", 23}, {"00010000", 43},
    {"00001111", 25}, {"00001110", 37}, {"00001101", 26}, {"00001100", 38}, {"00001011", 29},
    {"00001010", 45}, {"00001001", 53}, {"00001000", 57}, {"00000111", 30}, {"00000110", 46},
    {"00000101", 54}, {"00000100", 58}, {"000000111", 31}, {"000000110", 47},
    {"000000101", 55}, {"000000100", 59}, {"000000011", 27}, {"000000010", 39},
    {"000000001", 0}};

// Table B-10, motion_code magnitude (the sign bit follows non-zero codes).
const Vlc kMotion = {{"1", 0},           {"01", 1},          {"001", 2},
                     {"0001", 3},        {"000011", 4},      {"0000101", 5},
                     {"0000100", 6},     {"0000011", 7},     {"000001011", 8},
                     {"000001010", 9},   {"000001001", 10},  {"0000010001", 11},
                     {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14},
                     {"0000001101", 15}, {"0000001100", 16}};

// Table B-11, dmvector.
const Vlc kDmv = {{"0", 0}, {"10", 1}, {"11", -1}};

// Tables B-12 and B-13, dct_dc_size.
const Vlc kDcLum = {{"100", 0},      {"00", 1},       {"01", 2},        {"101", 3},
                    {"110", 4},      {"1110", 5},     {"11110", 6},     {"111110", 7},
                    {"1111110", 8},  {"11111110", 9}, {"111111110", 10}, {"111111111", 11}};
const Vlc kDcChrom = {{"00", 0},        {"01", 1},         {"10", 2},
                      {"110", 3},       {"1110", 4},       {"11110", 5},
                      {"111110", 6},    {"1111110", 7},    {"11111110", 8},
                      {"111111110", 9}, {"1111111110", 10}, {"1111111111", 11}};

// Table B-14 without the sign bit; value run * 64 + level, end of block -1,
// escape -2.  The first coefficient of a non-intra block uses "1s" for
// run 0 level 1 instead (handled by the block reader).
constexpr int EOB = -1, ESC = -2;
// Levels in the table go up to 40, below 64, so v / 64 and v % 64 recover the pair: RL(1, 18) is
// 82, which gives 1 and 18. The results are not negative and cannot collide with EOB and ESC.
constexpr int RL(int run, int level) { return run * 64 + level; }
const Vlc kDct0 = {
    {"10", EOB},           {"000001", ESC},       {"11", RL(0, 1)},
    {"011", RL(1, 1)},     {"0100", RL(0, 2)},    {"0101", RL(2, 1)},
    {"00101", RL(0, 3)},   {"00111", RL(3, 1)},   {"00110", RL(4, 1)},
    {"000110", RL(1, 2)},  {"000111", RL(5, 1)},  {"000101", RL(6, 1)},
    {"000100", RL(7, 1)},  {"0000110", RL(0, 4)}, {"0000100", RL(2, 2)},
    {"0000111", RL(8, 1)}, {"0000101", RL(9, 1)}, {"00100110", RL(0, 5)},
    {"00100001", RL(0, 6)}, {"00100101", RL(1, 3)}, {"00100100", RL(3, 2)},
    {"00100111", RL(10, 1)}, {"00100011", RL(11, 1)}, {"00100010", RL(12, 1)},
    {"00100000", RL(13, 1)}, {"0000001010", RL(0, 7)}, {"0000001100", RL(1, 4)},
    {"0000001011", RL(2, 3)}, {"0000001111", RL(4, 2)}, {"0000001001", RL(5, 2)},
    {"0000001110", RL(14, 1)}, {"0000001101", RL(15, 1)}, {"0000001000", RL(16, 1)},
    {"000000011101", RL(0, 8)}, {"000000011000", RL(0, 9)}, {"000000010011", RL(0, 10)},
    {"000000010000", RL(0, 11)}, {"000000011011", RL(1, 5)}, {"000000010100", RL(2, 4)},
    {"000000011100", RL(3, 3)}, {"000000010010", RL(4, 3)}, {"000000011110", RL(6, 2)},
    {"000000010101", RL(7, 2)}, {"000000010001", RL(8, 2)}, {"000000011111", RL(17, 1)},
    {"000000011010", RL(18, 1)}, {"000000011001", RL(19, 1)}, {"000000010111", RL(20, 1)},
    {"000000010110", RL(21, 1)}, {"0000000011010", RL(0, 12)}, {"0000000011001", RL(0, 13)},
    {"0000000011000", RL(0, 14)}, {"0000000010111", RL(0, 15)}, {"0000000010110", RL(1, 6)},
    {"0000000010101", RL(1, 7)}, {"0000000010100", RL(2, 5)}, {"0000000010011", RL(3, 4)},
    {"0000000010010", RL(5, 3)}, {"0000000010001", RL(9, 2)}, {"0000000010000", RL(10, 2)},
    {"0000000011111", RL(22, 1)}, {"0000000011110", RL(23, 1)}, {"0000000011101", RL(24, 1)},
    {"0000000011100", RL(25, 1)}, {"0000000011011", RL(26, 1)},
    {"00000000011111", RL(0, 16)}, {"00000000011110", RL(0, 17)},
    {"00000000011101", RL(0, 18)}, {"00000000011100", RL(0, 19)},
    {"00000000011011", RL(0, 20)}, {"00000000011010", RL(0, 21)},
    {"00000000011001", RL(0, 22)}, {"00000000011000", RL(0, 23)},
    {"00000000010111", RL(0, 24)}, {"00000000010110", RL(0, 25)},
    {"00000000010101", RL(0, 26)}, {"00000000010100", RL(0, 27)},
    {"00000000010011", RL(0, 28)}, {"00000000010010", RL(0, 29)},
    {"00000000010001", RL(0, 30)}, {"00000000010000", RL(0, 31)},
    {"000000000011000", RL(0, 32)}, {"000000000010111", RL(0, 33)},
    {"000000000010110", RL(0, 34)}, {"000000000010101", RL(0, 35)},
    {"000000000010100", RL(0, 36)}, {"000000000010011", RL(0, 37)},
    {"000000000010010", RL(0, 38)}, {"000000000010001", RL(0, 39)},
    {"000000000010000", RL(0, 40)}, {"000000000011111", RL(1, 8)},
    {"000000000011110", RL(1, 9)}, {"000000000011101", RL(1, 10)},
    {"000000000011100", RL(1, 11)}, {"000000000011011", RL(1, 12)},
    {"000000000011010", RL(1, 13)}, {"000000000011001", RL(1, 14)},
    {"0000000000010011", RL(1, 15)}, {"0000000000010010", RL(1, 16)},
    {"0000000000010001", RL(1, 17)}, {"0000000000010000", RL(1, 18)},
    {"0000000000010100", RL(6, 3)}, {"0000000000011010", RL(11, 2)},
    {"0000000000011001", RL(12, 2)}, {"0000000000011000", RL(13, 2)},
    {"0000000000010111", RL(14, 2)}, {"0000000000010110", RL(15, 2)},
    {"0000000000010101", RL(16, 2)}, {"0000000000011111", RL(27, 1)},
    {"0000000000011110", RL(28, 1)}, {"0000000000011101", RL(29, 1)},
    {"0000000000011100", RL(30, 1)}, {"0000000000011011", RL(31, 1)}};

// Zig-zag scan order, scan position -> raster index, built by walking the
// anti-diagonals.
std::vector<int> zigzag() {
  // s is row + column. Odd diagonals run downwards and even ones upwards: s = 1 gives 1, 8 and s =
  // 2 gives 16, 9, 2. From s = 8 on a diagonal leaves the block at both ends, and the test on row
  // and col drops those positions, leaving 64 entries.
  std::vector<int> z;
  for (int s = 0; s < 15; s++) {
    for (int k = 0; k <= s; k++) {
      int row = (s & 1) ? k : s - k;
      int col = s - row;
      if (row < 8 && col < 8) z.push_back(row * 8 + col);
    }
  }
  return z;
}

// What the stream says about one macroblock. The defaults describe a skipped one, so an address
// that no slice reaches also counts as not coded.
struct DecodedMb {
  bool coded = false;   // false: skipped
  int inc = 0;          // address increment it was sent with
  int mb_type = 0;
  int motion_type = -1;  // -1: not sent
  int dct_type = -1;     // -1: not sent
  int qscode = 0;        // quantiser_scale_code in force for its blocks
  int qscode_before = 0;  // the one in force before it
  int cbp = 0;
  // Indexed by vector number, direction (0 forward, 1 backward) and component (0 horizontal, 1
  // vertical), as are the predictors and the MV arrays of the plans.
  int vec[2][2][2] = {};  // reconstructed vectors (field units for field vectors)
  int fsel[2][2] = {};
  int dmv[2] = {};
  int pmv_before[2][2][2] = {};  // predictors before the macroblock (skipped ones)
  // Quantised levels in raster order, not dequantised. Zero by default, because read_block()
  // stores only the coefficients that were sent.
  short blk[12][64] = {};
};

// The defaults hold for an MPEG-1 picture, which has no coding extension to set them: frame
// structure and frame prediction only. An f_code of 15 marks a direction without vectors.
struct DecodedPicture {
  int picture_coding_type = 0;
  int f_code[2][2] = {{15, 15}, {15, 15}};
  int picture_structure = 3, frame_pred_frame_dct = 1, q_scale_type = 0;
  int intra_vlc_format = 0, alternate_scan = 0;
  std::vector<int> slice_rows;
  std::vector<int> slice_qscode;
  std::vector<DecodedMb> mbs;
};

// What the picture's own bits don't tell. The test streams begin at the picture header, so these
// values have to come from the plan that was coded.
struct ReaderConfig {
  bool mpeg1;
  int mb_width, mb_rows, vertical_size, chroma_format;
};

// Decodes one picture, going from read() down through slices, macroblocks, vectors and blocks. The
// vector predictors, DC predictors and quantiser code are members because each macroblock is coded
// relative to the ones before it, so the order of reads and resets is part of the decoding.
class PictureReader {
 public:
  PictureReader(const ReaderConfig &c, std::vector<unsigned char> data)
      : c_(c), br_(std::move(data)), scan_(zigzag()) {
    // Blocks in a macroblock: four luma blocks plus 2, 4 or 8 chroma blocks for chroma_format 1, 2
    // and 3.
    bc_ = c.chroma_format == 1 ? 6 : c.chroma_format == 2 ? 8 : 12;
  }

  DecodedPicture read() {
    DecodedPicture p;
    p.mbs.resize(c_.mb_width * c_.mb_rows);
    int code = br_.next_start_code();
    if (code != 0x00) throw ParseError("no picture start code");
    br_.get(10);  // temporal_reference
    p.picture_coding_type = br_.get(3);
    br_.get(16);  // vbv_delay
    if (p.picture_coding_type == 2 || p.picture_coding_type == 3) {
      br_.get(1);
      int fc = br_.get(3);
      // In MPEG-1 this one code serves both components. In MPEG-2 the bits are present too but are
      // only passed over; the four codes come from the extension below.
      if (c_.mpeg1) p.f_code[0][0] = p.f_code[0][1] = fc;
    }
    if (p.picture_coding_type == 3) {
      br_.get(1);
      int fc = br_.get(3);
      if (c_.mpeg1) p.f_code[1][0] = p.f_code[1][1] = fc;
    }
    while (br_.get(1)) br_.get(8);  // extra_information_picture

    // This is the extension's code in MPEG-2 and already the first slice's code in MPEG-1.
    code = br_.next_start_code();
    if (!c_.mpeg1) {
      if (code != 0xB5 || br_.get(4) != 8) throw ParseError("no picture coding extension");
      // Direction is the outer index and component the inner one, in the order the codes are sent.
      // This overwrites the defaults of 15.
      for (int s = 0; s < 2; s++)
        for (int t = 0; t < 2; t++) p.f_code[s][t] = br_.get(4);
      br_.get(2);  // intra_dc_precision (tests use 8 bits)
      p.picture_structure = br_.get(2);
      br_.get(1);  // top_field_first
      p.frame_pred_frame_dct = br_.get(1);
      br_.get(1);  // concealment_motion_vectors
      p.q_scale_type = br_.get(1);
      p.intra_vlc_format = br_.get(1);
      p.alternate_scan = br_.get(1);
      br_.get(4);  // repeat_first_field, chroma_420_type, progressive_frame, composite
      code = br_.next_start_code();
    }
    // Points at the local result, so pic_ may be used only by the helpers called from here, before
    // read() returns.
    pic_ = &p;
    // Codes 0x01 to 0xAF are slices. Anything else ends the picture, including the -1 for the end
    // of the data.
    while (code >= 0x01 && code <= 0xAF) {
      read_slice(code);
      code = br_.next_start_code();
    }
    return p;
  }

 private:
  void reset_pmv() { std::memset(pmv_, 0, sizeof pmv_); }

  void read_slice(int code) {
    int row = code - 1;
    // The slice code can tell only 128 rows apart in tall pictures, and three more bits give the
    // upper part. Row 128 is sent as code 1 with extension 1: 0 + (1 << 7) = 128.
    if (!c_.mpeg1 && c_.vertical_size > 2800) row += br_.get(3) << 7;
    pic_->slice_rows.push_back(row);
    qscode_ = br_.get(5);
    pic_->slice_qscode.push_back(qscode_);
    while (br_.get(1)) br_.get(8);  // extra_information_slice
    // Prediction doesn't cross a slice. The DC predictors restart at 0, so the sums in blk[0] can
    // be compared directly with the quantised DC that the encoder leaves in its blocks.
    reset_pmv();
    dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0;
    // One before the row's first macroblock, so that an increment of 1 lands on it. For row 1 of a
    // picture 6 wide this is 5.
    int addr = row * c_.mb_width - 1;
    bool first = true;
    // A macroblock cannot begin with 23 zero bits, while a start code prefix does. Since peek()
    // fills up with zeros, the loop also ends cleanly after the last slice.
    while (br_.peek(23) != 0) {
      int inc = 0;
      // Each escape adds 33 to the increment and may repeat. An increment of 39 is one escape
      // followed by the code for 6.
      while (br_.peek(11) == 0x008) {
        br_.get(11);
        inc += 33;
      }
      inc += kAddrInc.decode(br_, "address increment");
      if (first && inc != 1) throw ParseError("slice does not start at its row's first macroblock");
      // Skipped macroblocks in between.
      for (int a = addr + 1; a < addr + inc; a++) {
        // Going through at() checks the address, so an increment that runs out of the picture
        // throws here.
        DecodedMb &s = at(a);
        s.coded = false;
        // Must come before the reset below. For B pictures check_consistent() compares these with
        // the vectors the encoder noted for the skipped macroblock.
        std::memcpy(s.pmv_before, pmv_, sizeof pmv_);
        // A skip in a P picture stands for a zero vector and clears the predictors. In a B picture
        // it repeats the prediction before it, so the predictors have to survive.
        if (pic_->picture_coding_type == 2) reset_pmv();
        dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0;
      }
      addr += inc;
      read_macroblock(at(addr), inc);
      first = false;
    }
  }

  // Turns a bad address into a ParseError instead of an access outside mbs.
  DecodedMb &at(int a) {
    if (a < 0 || a >= (int)pic_->mbs.size()) throw ParseError("macroblock address out of the picture");
    return pic_->mbs[a];
  }

  // Reads the fields in the order of the syntax: type, motion type, DCT type, quantiser, forward
  // then backward vectors, pattern, blocks. None of them carries a marker, so one wrong condition
  // shifts everything after it, usually ending in a ParseError or in mismatches.
  void read_macroblock(DecodedMb &mb, int inc) {
    mb.coded = true;
    mb.inc = inc;
    // Taken before any vector is read, since motion_vectors() updates pmv_ as it goes.
    std::memcpy(mb.pmv_before, pmv_, sizeof pmv_);
    const Vlc &types = pic_->picture_coding_type == 1   ? kMbTypeI
                       : pic_->picture_coding_type == 2 ? kMbTypeP
                                                        : kMbTypeB;
    int t = types.decode(br_, "macroblock_type");
    mb.mb_type = t;
    bool frame_pic = pic_->picture_structure == 3;
    // The motion type is sent only with vectors, and in a frame picture only if
    // frame_pred_frame_dct is 0.
    if (t & (8 | 4)) {
      if (!frame_pic || !pic_->frame_pred_frame_dct) mb.motion_type = br_.get(2);
    }
    // Type 2 is frame prediction in a frame picture, the only kind there is when the type isn't
    // sent. mb.motion_type keeps its -1, so the tests can still tell that it was absent.
    int mt = mb.motion_type < 0 ? 2 : mb.motion_type;
    // The DCT type matters only where there are coefficients, so it needs the intra or the pattern
    // bit. A field picture doesn't send it.
    if (frame_pic && !pic_->frame_pred_frame_dct && (t & (1 | 2))) mb.dct_type = br_.get(1);
    mb.qscode_before = qscode_;
    // The new code stays in force for the following macroblocks until another one or the next
    // slice header replaces it.
    if (t & 16) qscode_ = br_.get(5);
    mb.qscode = qscode_;
    if (t & 8) motion_vectors(mb, 0, mt);
    if (t & 4) motion_vectors(mb, 1, mt);
    if (t & 2) {
      mb.cbp = kCbp.decode(br_, "coded_block_pattern");
      // The table covers the first six blocks. The other formats append one bit for each further
      // block, 2 for 4:2:2 and 6 for 4:4:4, and the shift keeps block 0 in the highest bit.
      if (bc_ > 6) mb.cbp = (mb.cbp << (bc_ - 6)) | br_.get(bc_ - 6);
    } else if (t & 1) {
      // An intra macroblock sends no pattern, since all of its blocks are coded.
      mb.cbp = (1 << bc_) - 1;
    }
    for (int n = 0; n < bc_; n++) {
      // Block n has bit bc_ - 1 - n. With six blocks, pattern 60 is 111100: the four luma blocks
      // and no chroma.
      if (!(mb.cbp & (1 << (bc_ - 1 - n)))) continue;
      // Picks the DC predictor: 0 for luma, then 1 for even and 2 for odd chroma blocks, so block
      // 4 uses 1 and block 5 uses 2.
      int cc = n < 4 ? 0 : (n & 1) + 1;
      read_block(mb.blk[n], t & 1, cc);
    }
    // DC prediction runs only through neighbouring intra macroblocks, so a non-intra one in
    // between restarts it.
    if (!(t & 1)) dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0;
    if (t & 1) reset_pmv();  // no concealment vectors
    // A P macroblock with neither the intra nor the forward bit is predicted with a zero vector,
    // so the next vector is coded against zero.
    if (pic_->picture_coding_type == 2 && !(t & (1 | 8))) reset_pmv();
  }

  // The same motion type means different things by structure. In a frame picture 1 is field
  // prediction with two vectors and 2 is frame prediction. In a field picture 1 is field
  // prediction with one vector and 2 is 16x8 with two. Type 3 is dual prime in both.
  void motion_vectors(DecodedMb &mb, int s, int mt) {
    bool frame_pic = pic_->picture_structure == 3;
    int count, dmv = 0;
    bool field_format;
    if (frame_pic) {
      count = mt == 1 ? 2 : 1;
      field_format = mt != 2;
      dmv = mt == 3;
    } else {
      count = mt == 2 ? 2 : 1;
      field_format = true;
      dmv = mt == 3;
    }
    if (count == 1) {
      // A field select bit goes before each field vector. Dual prime has none, since it predicts
      // from both parities.
      if (field_format && !dmv) mb.fsel[0][s] = br_.get(1);
      motion_vector(mb, 0, s, field_format, dmv);
      // A single vector sets both predictors. Without this, a later macroblock with two vectors
      // would decode its second one against an outdated value.
      for (int t = 0; t < 2; t++) pmv_[1][s][t] = pmv_[0][s][t];
    } else {
      mb.fsel[0][s] = br_.get(1);
      motion_vector(mb, 0, s, field_format, 0);
      mb.fsel[1][s] = br_.get(1);
      motion_vector(mb, 1, s, field_format, 0);
    }
  }

  // Decodes the horizontal and then the vertical component. Each has a code, a sign, a residual
  // and, for dual prime, its dmvector, before the next component begins.
  void motion_vector(DecodedMb &mb, int r, int s, bool field_format, int dmv) {
    bool frame_pic = pic_->picture_structure == 3;
    for (int t = 0; t < 2; t++) {
      int code = kMotion.decode(br_, "motion_code");
      if (code && br_.get(1)) code = -code;
      int fc = pic_->f_code[s][t];
      int r_size = fc - 1;
      int residual = 0;
      // The residual has f_code - 1 bits and is left out for code 0, which means no change from
      // the predictor.
      if (r_size && code) residual = br_.get(r_size);
      if (dmv) mb.dmv[t] = kDmv.decode(br_, "dmvector");
      int f = 1 << r_size;
      int delta = code;
      if (f != 1 && code != 0) {
        // The code picks a group of f values and the residual picks one within it. With f_code 2,
        // f is 2, and code 2 with residual 1 gives (2 - 1) * 2 + 1 + 1 = 4.
        delta = ((std::abs(code) - 1) * f + residual + 1);
        if (code < 0) delta = -delta;
      }
      // Vertical field vectors in a frame picture are coded in field lines while the predictors
      // stay in frame lines. The predictor is halved before the sum and the result doubled when
      // stored: a planned vertical 6 is decoded as 3 and leaves 6 behind.
      bool halve = frame_pic && field_format && t == 1;
      int pred = halve ? (pmv_[r][s][t] >> 1) : pmv_[r][s][t];
      int v = pred + delta;
      // Vectors live in the range -16 * f to 16 * f - 1, and differences are sent modulo 32 * f.
      // With f = 1, predictor -10 and delta -12 give -22, which wraps to 10.
      if (v < -16 * f) v += 32 * f;
      if (v > 16 * f - 1) v -= 32 * f;
      mb.vec[r][s][t] = v;
      pmv_[r][s][t] = halve ? v * 2 : v;
    }
  }

  // Fills blk with quantised levels and relies on it being zero beforehand. n is the scan position
  // of the next coefficient. cc picks the DC table and the DC predictor and plays no part in a
  // non-intra block.
  void read_block(short *blk, bool intra, int cc) {
    int n = 0;
    bool vlc1 = intra && pic_->intra_vlc_format;
    if (vlc1) throw ParseError("intra_vlc_format not supported by this reader");
    if (intra) {
      int size = (cc == 0 ? kDcLum : kDcChrom).decode(br_, "dct_dc_size");
      int diff = 0;
      if (size) {
        diff = br_.get(size);
        // A value with its top bit clear is negative. With size 3 the bits 010 read as 2, below 4,
        // and give 2 - 8 + 1 = -5; the bits 101 give +5.
        if (diff < (1 << (size - 1))) diff = diff - (1 << size) + 1;
      }
      dc_pred_[cc] += diff;
      blk[0] = (short)dc_pred_[cc];
      // The DC coefficient has taken scan position 0, so the runs count from position 1.
      n = 1;
    }
    bool first = !intra;
    for (;;) {
      int run, level;
      // Only at the start of a non-intra block does a leading 1 mean run 0, level 1 with a sign
      // bit. An end of block can't stand there, so the short code is free. Intra blocks start with
      // first false and go straight to the table.
      if (first && br_.peek(1) == 1) {
        br_.get(1);
        run = 0;
        level = br_.get(1) ? -1 : 1;
      } else {
        int v = kDct0.decode(br_, "DCT coefficient");
        if (v == EOB) {
          if (first) throw ParseError("end of block before the first coefficient");
          break;
        }
        if (v == ESC) {
          run = br_.get(6);
          if (c_.mpeg1) {
            level = br_.get(8);
            // MPEG-1 escapes use one byte for -127 to 127 and two beyond that. A first byte of 0
            // announces a positive value, so 0 then 200 is 200. A first byte of 128 announces a
            // negative one, so 128 then 56 is -200.
            if (level == 0) level = br_.get(8);
            else if (level == 128) level = br_.get(8) - 256;
            else if (level > 128) level -= 256;
          } else {
            level = br_.get(12);
            // MPEG-2 sends twelve bits in two's complement, so 4095 is -1.
            if (level >= 2048) level -= 4096;
            if (level == 0 || level == -2048) throw ParseError("forbidden escape level");
          }
        } else {
          run = v / 64;
          level = v % 64;
          if (br_.get(1)) level = -level;
        }
      }
      first = false;
      n += run;
      // Checked after adding the run and before the store, so a run that is too long throws
      // instead of indexing past scan_ and blk.
      if (n > 63) throw ParseError("coefficient beyond the block");
      blk[scan_[n]] = (short)level;
      n++;
    }
  }

  ReaderConfig c_;
  BitReader br_;
  std::vector<int> scan_;
  int bc_;
  DecodedPicture *pic_ = nullptr;
  int pmv_[2][2][2] = {};
  int dc_pred_[3] = {};
  int qscode_ = 0;
};

// Decoding stops at the first match, so the tests below mean something only if these tables are
// prefix-free. The sizes catch a code entered twice, which would collapse in the map and lower the
// count.
TEST(PictureReaderTables, TranscriptionsArePrefixFreeAndComplete) {
  EXPECT_TRUE(kAddrInc.prefix_free());
  EXPECT_TRUE(kMbTypeP.prefix_free());
  EXPECT_TRUE(kMbTypeB.prefix_free());
  EXPECT_TRUE(kCbp.prefix_free());
  EXPECT_EQ(kCbp.size(), 64u);
  EXPECT_TRUE(kMotion.prefix_free());
  EXPECT_TRUE(kDcLum.prefix_free());
  EXPECT_TRUE(kDcChrom.prefix_free());
  EXPECT_TRUE(kDct0.prefix_free());
  EXPECT_EQ(kDct0.size(), 113u);  // 111 run/level codes, end of block, escape
  std::vector<int> z = zigzag();
  ASSERT_EQ(z.size(), 64u);
  EXPECT_EQ(z[2], 8);
  EXPECT_EQ(z[63], 63);
}

// ---------------------------------------------------------------------------
// Picture set-up and coding.

struct MbPlan {
  int mb_type = 0;  // as motion estimation would leave it
  int motion_type = 2;
  int dct_type = 0;
  int MV[2][2][2] = {};
  int fsel[2][2] = {};
  int dmv[2] = {};
  bool coeffs = false;  // non-zero residual (or intra content)
  bool busy = false;    // textured source area (high activity)
};

// One picture to code. mbs is in raster order and needs at least mb_width * mb_rows entries,
// because code_picture() indexes it without a check.
struct PicturePlan {
  bool mpeg1 = false;
  int chroma_format = 1;
  int mb_width = 1, mb_rows = 1;  // macroblock rows of the coded picture
  int vertical_size = 0;          // 0: 16 * rows (frame) or 32 * rows (field)
  int pict_type = 1, pict_struct = 3;
  int f_code = 2;
  std::vector<MbPlan> mbs;
};

// Copies taken after coding: the macroblock data as putpict wrote it back and the blocks with
// their quantised levels, block_count of them for each macroblock. They outlive the buffers lent
// to the encoder.
struct Coded {
  std::vector<unsigned char> stream;
  std::vector<struct mbinfo> info;
  std::vector<std::array<short, 64>> blocks;
  std::string err;
};

// Deterministic pseudo-random numbers for the test content.
unsigned lcg(unsigned &s) {
  // The unsigned product wraps by definition, so the sequence is the same everywhere. Results are
  // 0 to 32767. The state is passed along by the caller, so adding or moving a call changes all
  // later content.
  s = s * 1103515245u + 12345u;
  return (s >> 16) & 0x7fff;
}

void fill_residual(short *blk, unsigned &seed, int n, bool intra) {
  // A few large and a few small coefficients, some far down the scan.
  const int pos[] = {0, 1, 8, 9, 2, 16, 27, 63};
  for (int i = 0; i < 8; i++) {
    // Magnitudes are 40 to 1239. The division below brings every third one down to 2 to 61, and n
    // shifts which positions those are from block to block.
    int v = (int)(lcg(seed) % 1200) + 40;
    if (lcg(seed) & 1) v = -v;
    if (((n + i) % 3) == 2) v /= 20;  // small ones, quantised to 0 or 1 or 2
    blk[pos[i]] = (short)v;
  }
  // Replaces the DC value set in the loop with one from -800 to 799.
  if (intra) blk[0] = (short)((int)(lcg(seed) % 1600) - 800);
}

// Sets up the shared test encoder for one picture, lends it local buffers, codes the picture into
// a temporary file and returns copies of the results. The sizes have to agree with each other and
// with what decode() tells the reader.
Coded code_picture(const PicturePlan &ps) {
  qvtest::fresh_encoder();
  qvtest::E().mpeg1 = ps.mpeg1;
  qvtest::E().chroma_format = ps.chroma_format;
  qvtest::E().block_count = qvtest::E().chroma_format == 1 ? 6 : qvtest::E().chroma_format == 2 ? 8 : 12;
  qvtest::E().fieldpic = ps.pict_struct != 3;
  qvtest::E().prog_seq = ps.mpeg1 ? 1 : 0;
  qvtest::E().prog_frame = qvtest::E().prog_seq;
  qvtest::E().topfirst = 1;
  qvtest::E().mb_width = ps.mb_width;
  qvtest::E().mb_height2 = ps.mb_rows;
  // mb_rows counts the rows of the coded picture, and a field covers half of the frame's rows. Two
  // rows in a field picture give mb_height 4, height 64 and height2 32.
  qvtest::E().mb_height = qvtest::E().fieldpic ? 2 * ps.mb_rows : ps.mb_rows;
  qvtest::E().horizontal_size = 16 * qvtest::E().mb_width;
  qvtest::E().vertical_size = ps.vertical_size ? ps.vertical_size : 16 * qvtest::E().mb_height;
  qvtest::E().width = 16 * qvtest::E().mb_width;
  qvtest::E().height = 16 * qvtest::E().mb_height;
  qvtest::E().chrom_width = qvtest::E().chroma_format == 3 ? qvtest::E().width : qvtest::E().width / 2;
  qvtest::E().chrom_height = qvtest::E().chroma_format == 1 ? qvtest::E().height / 2 : qvtest::E().height;
  // Stepping two frame lines at a time stays within one field.
  qvtest::E().width2 = qvtest::E().fieldpic ? 2 * qvtest::E().width : qvtest::E().width;
  qvtest::E().chrom_width2 = qvtest::E().fieldpic ? 2 * qvtest::E().chrom_width : qvtest::E().chrom_width;
  qvtest::E().height2 = qvtest::E().fieldpic ? qvtest::E().height / 2 : qvtest::E().height;

  qvtest::E().pict_type = ps.pict_type;
  qvtest::E().pict_struct = ps.pict_struct;
  qvtest::E().temp_ref = 0;
  // With 0 in MPEG-2, frame pictures send their motion and DCT types, which these tests want to
  // see. MPEG-1 has no room for them.
  qvtest::E().frame_pred_dct = ps.mpeg1 ? 1 : 0;
  // The reader depends on these zeros: it refuses the other intra table, scans in zig-zag order
  // only, skips the DC precision, and scale_code() assumes the linear scale.
  qvtest::E().q_scale_type = qvtest::E().intravlc = qvtest::E().altscan = qvtest::E().dc_prec = 0;
  qvtest::E().forw_hor_f_code = qvtest::E().forw_vert_f_code = qvtest::E().pict_type != 1 ? ps.f_code : 15;
  qvtest::E().back_hor_f_code = qvtest::E().back_vert_f_code = qvtest::E().pict_type == 3 ? ps.f_code : 15;
  for (int i = 0; i < 64; i++) {
    // Runs from 8 to 29 and differs by position, so a coefficient quantised with the wrong matrix
    // entry is likely to change.
    qvtest::E().intra_q[i] = (unsigned char)(8 + (i % 8) + 2 * (i / 8));
    qvtest::E().inter_q[i] = 16;
  }

  qvtest::E().bit_rate = 1.5e6;
  qvtest::E().frame_rate = 25.0;
  qvtest::E().vbv_buffer_size = 112;
  qvtest::E().N = 12;
  qvtest::E().M = 3;
  qvtest::E().quiet = 1;

  std::FILE *stat = std::fopen("/dev/null", "w");
  std::FILE *out = std::tmpfile();
  qvtest::E().statout = qvtest::file_sink(stat);
  qvtest::E().outsink = qvtest::file_sink(out);

  int nmb = qvtest::E().mb_width * qvtest::E().mb_height2;
  std::vector<struct mbinfo> info(nmb);
  // Zeroed, so a macroblock without planned coefficients really has no residual.
  std::vector<short> blockstore((std::size_t)nmb * qvtest::E().block_count * 64, 0);
  // The encoder gets plain pointers into local vectors. They stay valid only during this call and
  // are cleared before it returns.
  qvtest::E().mbinfo = info.data();
  qvtest::E().blocks = reinterpret_cast<short (*)[64]>(blockstore.data());

  // Source luma for the activity measure: flat or noisy per macroblock.
  std::vector<unsigned char> frame((std::size_t)qvtest::E().width * qvtest::E().height, 128);
  unsigned seed = 12345;
  for (int k = 0; k < nmb; k++) {
    const MbPlan &m = ps.mbs[k];
    struct mbinfo &mi = info[k];
    mi.mb_type = m.mb_type;
    mi.motion_type = m.motion_type;
    mi.dct_type = m.dct_type;
    // Copies by the size of the encoder's arrays, so the arrays in MbPlan must keep the same
    // element type and shape.
    std::memcpy(mi.MV, m.MV, sizeof mi.MV);
    std::memcpy(mi.mv_field_sel, m.fsel, sizeof mi.mv_field_sel);
    std::memcpy(mi.dmvector, m.dmv, sizeof mi.dmvector);
    if (m.coeffs)
      for (int n = 0; n < qvtest::E().block_count; n++) {
        // Leave out some non-intra blocks so the pattern has gaps.
        if (!(m.mb_type & 1) && ((n + k) % 3 == 1)) continue;
        fill_residual(qvtest::E().blocks[k * qvtest::E().block_count + n], seed, n, m.mb_type & 1);
      }
    if (m.busy) {
      int x0 = 16 * (k % qvtest::E().mb_width), y0 = 16 * (k / qvtest::E().mb_width);
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          int line = qvtest::E().fieldpic ? 2 * (y0 + y) + (qvtest::E().pict_struct == 2) : y0 + y;
          frame[(std::size_t)line * qvtest::E().width + x0 + x] = (unsigned char)(lcg(seed) & 255);
        }
    }
  }

  // The bit writer and the rate control are started before putpict uses them. alignbits()
  // afterwards completes the last byte, so that the flush below brings out the whole picture.
  qvtest::E().initbits();
  qvtest::E().rc_init_seq();
  qvtest::E().rc_init_GOP(3, 8);
  qvtest::E().putpict(frame.data());
  qvtest::E().alignbits();

  Coded c;
  qvtest::E().flush_stream();
  std::fflush(out);
  // Both flushes must come first, since the file position is taken as the stream's length. A
  // failed ftell is negative and yields an empty stream.
  long size = std::ftell(out);
  c.stream.resize(size > 0 ? size : 0);
  std::rewind(out);
  if (size > 0) {
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function returns one.
    EXPECT_EQ(std::fread(c.stream.data(), 1, size, out), (std::size_t)size);
  }
  std::fclose(out);
  std::fclose(stat);
  qvtest::E().outsink = nullptr;
  qvtest::E().statout = nullptr;
  c.info = info;
  // Done while the encoder's pointer is still set, as the blocks are reached through it.
  for (int b = 0; b < nmb * qvtest::E().block_count; b++) {
    std::array<short, 64> a;
    std::memcpy(a.data(), qvtest::E().blocks[b], sizeof(short) * 64);
    c.blocks.push_back(a);
  }
  // The vectors behind these pointers end with this function.
  qvtest::E().mbinfo = nullptr;
  qvtest::E().blocks = nullptr;
  return c;
}

// The linear scale has quantiser steps of twice the code, so mquant 10 is sent as 5.
int scale_code(int mquant) { return mquant >> 1; }  // linear scale in these tests

// Everything putpict says it coded must be what the reader finds.
void check_consistent(const PicturePlan &ps, const Coded &c, const DecodedPicture &p) {
  int bc = ps.chroma_format == 1 ? 6 : ps.chroma_format == 2 ? 8 : 12;
  // ASSERT, because the loop after it indexes slice_rows up to mb_rows.
  ASSERT_EQ((int)p.slice_rows.size(), ps.mb_rows);
  for (int j = 0; j < ps.mb_rows; j++) { EXPECT_EQ(p.slice_rows[j], j); }
  EXPECT_EQ(p.picture_coding_type, ps.pict_type);
  if (!ps.mpeg1) {
    EXPECT_EQ(p.picture_structure, ps.pict_struct);
  }
  for (int k = 0; k < (int)p.mbs.size(); k++) {
    SCOPED_TRACE("macroblock " + std::to_string(k));
    const DecodedMb &d = p.mbs[k];
    const struct mbinfo &mi = c.info[k];
    EXPECT_EQ(d.coded, mi.skipped == 0);
    if (!d.coded) {
      EXPECT_EQ(mi.cbp, 0);
      // A skipped B macroblock takes its vectors from the predictors and
      // its directions from the macroblock before it.
      if (ps.pict_type == 3) {
        // The first macroblock of a slice can't be skipped. Stopping here also keeps k - 1 within
        // the same row.
        ASSERT_GT(k % ps.mb_width, 0);
        EXPECT_EQ(mi.mb_type & 12, c.info[k - 1].mb_type & 12);
        for (int s = 0; s < 2; s++) {
          if (!(mi.mb_type & (s ? 4 : 8))) continue;
          EXPECT_EQ(mi.MV[0][s][0], d.pmv_before[0][s][0]);
          EXPECT_EQ(mi.MV[0][s][1], d.pmv_before[0][s][1]);
        }
      }
      continue;
    }
    EXPECT_EQ(d.mb_type, mi.mb_type);
    EXPECT_EQ(d.cbp, mi.cbp);
    // Without coefficients the quantiser has no effect and isn't sent, so the two sides need not
    // agree on it.
    if (d.mb_type & 3) {
      EXPECT_EQ(d.qscode, scale_code(mi.mquant));
    }
    // A quantiser is only sent when it changes, and only with blocks.
    if (d.mb_type & 16) {
      EXPECT_NE(d.qscode, d.qscode_before);
      EXPECT_TRUE(d.mb_type & 3);
    }
    if (d.motion_type >= 0) {
      EXPECT_EQ(d.motion_type, mi.motion_type);
    }
    if (d.dct_type >= 0) {
      EXPECT_EQ(d.dct_type, mi.dct_type);
    }
    bool frame_pic = ps.pict_struct == 3;
    for (int s = 0; s < 2; s++) {
      if (!(d.mb_type & (s ? 4 : 8))) continue;
      int mt = d.motion_type < 0 ? 2 : d.motion_type;
      int count = frame_pic ? (mt == 1 ? 2 : 1) : (mt == 2 ? 2 : 1);
      // The encoder keeps these vertical vectors in frame lines, while the reader returns them in
      // field lines, hence the doubling below.
      bool field_vec_in_frame = frame_pic && mt != 2;
      for (int r = 0; r < count; r++) {
        EXPECT_EQ(d.vec[r][s][0], mi.MV[r][s][0]) << "r=" << r << " s=" << s;
        int v = field_vec_in_frame ? 2 * d.vec[r][s][1] : d.vec[r][s][1];
        EXPECT_EQ(v, mi.MV[r][s][1]) << "r=" << r << " s=" << s;
        // Only these cases carry a field select bit: field and 16x8 prediction in field pictures,
        // and field prediction in frame pictures.
        if (mt != 3 && (!frame_pic || mt == 1)) {
          EXPECT_EQ(d.fsel[r][s], mi.mv_field_sel[r][s]);
        }
      }
      if (mt == 3) {
        EXPECT_EQ(d.dmv[0], mi.dmvector[0]);
        EXPECT_EQ(d.dmv[1], mi.dmvector[1]);
      }
    }
    for (int n = 0; n < bc; n++) {
      const std::array<short, 64> &q = c.blocks[k * bc + n];
      // A block left out of the pattern must have been quantised to nothing; a level left in it
      // would be residual that the stream lost.
      bool sent = d.cbp & (1 << (bc - 1 - n));
      for (int i = 0; i < 64; i++) {
        if (sent)
          ASSERT_EQ(d.blk[n][i], q[i]) << "block " << n << " coefficient " << i;
        else
          ASSERT_EQ(q[i], 0) << "uncoded block " << n << " has coefficient " << i;
      }
    }
  }
}

DecodedPicture decode(const PicturePlan &ps, const Coded &c) {
  // The default height repeats the rule in code_picture(). It decides whether the reader expects
  // the slice extension, so the two must change together.
  ReaderConfig rc{ps.mpeg1, ps.mb_width, ps.mb_rows,
                  ps.vertical_size ? ps.vertical_size
                                   : (ps.pict_struct == 3 ? 16 : 32) * ps.mb_rows,
                  ps.chroma_format};
  PictureReader reader(rc, c.stream);
  return reader.read();
}

MbPlan intra(bool busy = false) {
  MbPlan m;
  m.mb_type = 1;
  m.coeffs = true;
  m.busy = busy;
  return m;
}
MbPlan none() { return MbPlan{}; }  // no motion compensation, no residual
// x1 and y1 are the second vector, needed only by types with two. In a frame picture, vertical
// values for field and dual-prime types must be even, since the stream carries half of them.
MbPlan fwd(int mt, int x0, int y0, int x1 = 0, int y1 = 0, bool coeffs = false) {
  MbPlan m;
  m.mb_type = 8;
  m.motion_type = mt;
  m.MV[0][0][0] = x0;
  m.MV[0][0][1] = y0;
  m.MV[1][0][0] = x1;
  m.MV[1][0][1] = y1;
  m.coeffs = coeffs;
  return m;
}
// Sets only the first backward vector; a caller that wants field prediction fills in MV[1][1]
// itself.
MbPlan bwd(int mt, int x0, int y0, bool coeffs = false) {
  MbPlan m;
  m.mb_type = 4;
  m.motion_type = mt;
  m.MV[0][1][0] = x0;
  m.MV[0][1][1] = y0;
  m.coeffs = coeffs;
  return m;
}
MbPlan interp(int fx, int fy, int bx, int by, bool coeffs = false) {
  MbPlan m;
  m.mb_type = 12;
  m.motion_type = 2;
  m.MV[0][0][0] = fx;
  m.MV[0][0][1] = fy;
  m.MV[0][1][0] = bx;
  m.MV[0][1][1] = by;
  m.coeffs = coeffs;
  return m;
}

// P frame picture: intra, frame / field / dual-prime forward prediction,
// skips and the "no motion, no residual" row.
PicturePlan p_frame_picture(int chroma) {
  // The first row holds one macroblock of each kind, with a skip between two forward ones. The
  // second row has nothing to code at all, which shows what must still be sent.
  PicturePlan ps;
  ps.chroma_format = chroma;
  ps.mb_width = 6;
  ps.mb_rows = 2;
  ps.pict_type = 2;
  ps.f_code = 2;
  MbPlan field = fwd(1, 4, 6, -2, -4, true);
  field.fsel[0][0] = 0;
  field.fsel[1][0] = 1;
  field.dct_type = 1;
  field.busy = true;
  MbPlan dp = fwd(3, 8, 4, 0, 0, true);
  dp.dmv[0] = 1;
  dp.dmv[1] = -1;
  MbPlan coded_frame = fwd(2, 6, -4, 0, 0, true);
  ps.mbs = {intra(true), coded_frame, none(), fwd(2, 10, 2), field, dp,
            none(),      none(),      none(), none(),        none(), none()};
  return ps;
}

class PFramePicture : public ::testing::TestWithParam<int> {};

TEST_P(PFramePicture, TypesSkipsVectorsAndCoefficients) {
  PicturePlan ps = p_frame_picture(GetParam());
  Coded c = code_picture(ps);
  DecodedPicture p;
  try {
    p = decode(ps, c);
  } catch (const ParseError &e) {
    // FAIL leaves the test here with the parse message, before the half-filled picture is
    // compared.
    FAIL() << "stream does not parse: " << e.what();
  }
  check_consistent(ps, c, p);

  // What the picture was meant to carry.
  const auto &m = p.mbs;
  EXPECT_TRUE(m[0].mb_type & 1);
  // The quantiser bit is masked out, as rate control decides whether it is set.
  EXPECT_EQ(m[1].mb_type & ~16, 8 | 2);
  EXPECT_FALSE(m[2].coded);                 // no motion, no residual: skipped
  EXPECT_TRUE(m[3].coded);                  // forward vector: never skipped in P
  EXPECT_EQ(m[3].mb_type, 8);
  EXPECT_EQ(m[3].inc, 2);
  EXPECT_EQ(m[3].vec[0][0][0], 10);         // predictor was reset by the skip
  EXPECT_EQ(m[4].motion_type, 1);
  EXPECT_EQ(m[4].dct_type, 1);
  EXPECT_EQ(m[5].motion_type, 3);
  // Second row: only the first and the last macroblock are sent, as forward
  // prediction without coefficients.
  EXPECT_TRUE(m[6].coded);
  EXPECT_EQ(m[6].inc, 1);
  EXPECT_EQ(m[6].mb_type, 8);
  for (int k = 7; k < 11; k++) { EXPECT_FALSE(m[k].coded) << k; }
  EXPECT_TRUE(m[11].coded);
  // From address 6 to 11, with four skipped macroblocks in between.
  EXPECT_EQ(m[11].inc, 5);
  EXPECT_EQ(m[11].mb_type, 8);
  EXPECT_EQ(m[11].vec[0][0][0], 0);
  // A busy intra macroblock next to flat ones gets its own quantiser.
  bool quant_change = false;
  for (const auto &mb : m) quant_change |= mb.coded && (mb.mb_type & 16);
  EXPECT_TRUE(quant_change);
}

INSTANTIATE_TEST_SUITE_P(ChromaFormats, PFramePicture, ::testing::Values(1, 2, 3));

TEST(PictureLayer, Mpeg1PFramePicture) {
  PicturePlan ps;
  ps.mpeg1 = true;
  ps.mb_width = 5;
  ps.mb_rows = 1;
  ps.pict_type = 2;
  // With f_code 1 there are no residual bits and vectors lie between -16 and 15.
  ps.f_code = 1;
  ps.mbs = {intra(true), fwd(2, 6, -4, 0, 0, true), none(), fwd(2, 5, 3), none()};
  Coded c = code_picture(ps);
  DecodedPicture p = decode(ps, c);
  check_consistent(ps, c, p);
  EXPECT_FALSE(p.mbs[2].coded);
  // The last macroblock has nothing to code but is still sent, directly after the one before it.
  EXPECT_EQ(p.mbs[4].inc, 1);
  EXPECT_EQ(p.mbs[1].motion_type, -1);  // no motion type in MPEG-1
}

// B frame picture: skips only where direction set and vectors allow.
TEST(PictureLayer, BFramePictureSkipRules) {
  PicturePlan ps;
  ps.mb_width = 8;
  ps.mb_rows = 1;
  ps.pict_type = 3;
  ps.f_code = 2;
  // Backward field prediction with two vectors, from the bottom field first and then from the top
  // field. The vertical values 4 and -2 are in frame lines and travel as 2 and -1.
  MbPlan field_b = bwd(1, 2, 4, true);
  field_b.MV[1][1][0] = 2;
  field_b.MV[1][1][1] = -2;
  field_b.fsel[0][1] = 1;
  field_b.fsel[1][1] = 0;
  ps.mbs = {interp(4, 2, -6, 0, true),  // coded
            interp(4, 2, -6, 0),        // same directions, vectors = predictors: skipped
            interp(4, 2, -6, 0),        // skipped
            bwd(2, -6, 0),              // other direction set: coded although all equal
            intra(true),
            bwd(2, 0, 0),               // after intra: coded
            field_b,
            interp(0, 0, 0, 0)};        // last of the row: coded
  Coded c = code_picture(ps);
  DecodedPicture p = decode(ps, c);
  check_consistent(ps, c, p);
  const auto &m = p.mbs;
  EXPECT_TRUE(m[0].coded);
  EXPECT_FALSE(m[1].coded);
  EXPECT_FALSE(m[2].coded);
  EXPECT_TRUE(m[3].coded);
  // Two skipped macroblocks lie between address 0 and this one.
  EXPECT_EQ(m[3].inc, 3);
  EXPECT_EQ(m[3].mb_type, 4);
  EXPECT_TRUE(m[5].coded);
  EXPECT_EQ(m[5].mb_type, 4);
  EXPECT_EQ(m[6].motion_type, 1);
  EXPECT_TRUE(m[7].coded);
}

// Field pictures: field, 16x8 and dual-prime vectors in a P field, and the
// same-parity rule for skipped B fields.
TEST(PictureLayer, PFieldPicture) {
  PicturePlan ps;
  ps.mb_width = 4;
  ps.mb_rows = 2;
  ps.pict_type = 2;
  // A bottom field. The first macroblock leaves its field select at 0 and so predicts from the top
  // field.
  ps.pict_struct = 2;
  ps.f_code = 3;
  MbPlan f = fwd(1, 4, -2, 0, 0, true);
  MbPlan m16 = fwd(2, 2, 2, -4, 6, true);
  m16.fsel[0][0] = 1;
  m16.fsel[1][0] = 0;
  MbPlan dp = fwd(3, 6, 2);
  dp.dmv[0] = -1;
  // Zero motion with a residual: coded with the pattern bit alone, which also resets the vector
  // predictors.
  MbPlan nomc_coded = none();
  nomc_coded.coeffs = true;
  ps.mbs = {f, m16, dp, intra(true), none(), nomc_coded, none(), none()};
  Coded c = code_picture(ps);
  DecodedPicture p = decode(ps, c);
  check_consistent(ps, c, p);
  const auto &m = p.mbs;
  EXPECT_EQ(m[1].motion_type, 2);
  EXPECT_EQ(m[2].motion_type, 3);
  EXPECT_EQ(m[2].mb_type, 8);
  EXPECT_EQ(m[4].mb_type, 8);             // first of its row
  EXPECT_EQ(m[5].mb_type & ~16, 2);       // no motion compensation, coded
  EXPECT_FALSE(m[6].coded);
  EXPECT_EQ(m[7].mb_type, 8);
  EXPECT_EQ(m[7].inc, 2);
}

TEST(PictureLayer, BFieldPictureSkipNeedsSameParity) {
  for (int structure : {1, 2}) {
    SCOPED_TRACE("picture_structure " + std::to_string(structure));
    // The field select value that names the current picture's own parity: 0 for a top field, 1 for
    // a bottom field.
    int own = structure == 2;
    PicturePlan ps;
    ps.mb_width = 5;
    ps.mb_rows = 1;
    ps.pict_type = 3;
    ps.pict_struct = structure;
    ps.f_code = 2;
    MbPlan a = fwd(1, 2, 2, 0, 0, true);
    a.fsel[0][0] = own;
    MbPlan same = fwd(1, 2, 2);
    same.fsel[0][0] = own;
    MbPlan other = fwd(1, 2, 2);
    other.fsel[0][0] = 1 - own;
    // Both halves have the same vector and parity as the neighbours, so the 16x8 type alone is
    // what prevents a skip.
    MbPlan m16 = fwd(2, 2, 2, 2, 2);
    m16.fsel[0][0] = m16.fsel[1][0] = own;
    // The second use of the skippable macroblock closes the row, where it has to be coded, so only
    // the one at address 1 is expected to be skipped.
    ps.mbs = {a, same, other, m16, same};
    Coded c = code_picture(ps);
    DecodedPicture p = decode(ps, c);
    check_consistent(ps, c, p);
    EXPECT_FALSE(p.mbs[1].coded);
    EXPECT_TRUE(p.mbs[2].coded);  // opposite parity
    EXPECT_TRUE(p.mbs[3].coded);  // 16x8
  }
}

// A run of more than 33 skipped macroblocks needs macroblock_escape.
TEST(PictureLayer, LongSkipRunUsesEscape) {
  PicturePlan ps;
  ps.mb_width = 40;
  ps.mb_rows = 1;
  ps.pict_type = 2;
  ps.mbs.assign(40, none());
  Coded c = code_picture(ps);
  DecodedPicture p = decode(ps, c);
  check_consistent(ps, c, p);
  EXPECT_EQ(p.mbs[0].inc, 1);
  // 38 macroblocks are skipped, so the increment is 39: one escape for 33 and then the code for 6.
  EXPECT_EQ(p.mbs[39].inc, 39);
  for (int k = 1; k < 39; k++) { EXPECT_FALSE(p.mbs[k].coded); }
}

// Pictures taller than 2800 lines carry slice_vertical_position_extension.
TEST(PictureLayer, TallPictureSliceExtension) {
  PicturePlan ps;
  ps.mb_width = 1;
  // 176 rows of 16 lines are 2816, just above the limit at which the extension appears.
  ps.mb_rows = 176;
  ps.vertical_size = 2816;
  ps.pict_type = 1;
  ps.mbs.assign(176, intra());
  Coded c = code_picture(ps);
  DecodedPicture p = decode(ps, c);  // the reader checks rows 0..175 in order
  check_consistent(ps, c, p);
  // Row 128 starts with slice_start_code 0x101 again.
  int found = 0;
  for (std::size_t i = 0; i + 4 < c.stream.size(); i++)
    if (c.stream[i] == 0 && c.stream[i + 1] == 0 && c.stream[i + 2] == 1 &&
        c.stream[i + 3] == 0x01)
      found++;
  // Rows 0 and 128 both use slice code 1, and only the extension bits tell them apart.
  EXPECT_EQ(found, 2);
}

// ---------------------------------------------------------------------------
// Vector component coding.

struct MvCase {
  // dmv is the difference to be coded, before any wrapping. The literals in bits are split where
  // code, sign and residual meet.
  int dmv, f_code;
  const char *bits;  // expected code, sign and residual bits
  bool warns;
};

class MotionVectorCode : public ::testing::TestWithParam<MvCase> {};

TEST_P(MotionVectorCode, WrapsAndWarns) {
  const MvCase &mc = GetParam();
  qvtest::fresh_encoder();
  // The warning is part of what is checked, so the encoder must not be silenced.
  qvtest::E().quiet = 0;
  std::FILE *out = std::tmpfile();
  qvtest::E().outsink = qvtest::file_sink(out);
  qvtest::E().initbits();
  testing::internal::CaptureStderr();
  qvtest::E().putmv(mc.dmv, mc.f_code);
  std::string err = testing::internal::GetCapturedStderr();
  // Taken before the padding, so that n counts the bits of the vector code alone. With n = 11 five
  // ones follow; with n = 8 none do.
  int n = qvtest::E().bitcount();
  // Pad to a byte with ones, so trailing zeros of the code stay visible.
  qvtest::E().putbits(-1, (8 - n % 8) % 8);
  qvtest::E().flush_stream();
  std::fflush(out);
  std::rewind(out);
  std::string bits;
  for (int ch; (ch = std::fgetc(out)) != EOF;)
    for (int b = 7; b >= 0; b--) bits += char('0' + ((ch >> b) & 1));
  std::fclose(out);
  qvtest::E().outsink = nullptr;
  // Cuts off the padding and compares the length as well as the bits, since the expected string
  // must be exactly n long.
  EXPECT_EQ(bits.substr(0, n), mc.bits);
  EXPECT_EQ(err, mc.warns ? "invalid motion vector\n" : "");
}

// The residual cases mirror the reader's formula: with f_code 2, difference 3 is (2 - 1) * 2 + 0 +
// 1 and 4 has residual 1. In the last case 50 - 32 = 18 is still above 15, so the warning is
// expected along with the largest code, 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, MotionVectorCode,
    ::testing::Values(MvCase{0, 1, "1", false},
                      MvCase{1, 1, "010", false},
                      MvCase{-1, 1, "011", false},
                      MvCase{20, 1, "0000010000" "1", false},  // wraps to -12: code 12, sign 1
                      MvCase{-16, 1, "0000001100" "1", false},
                      MvCase{15, 1, "0000001101" "0", false},
                      MvCase{3, 2, "001" "0" "0", false},     // code 2, residual 0
                      MvCase{4, 2, "001" "0" "1", false},     // code 2, residual 1
                      MvCase{-4, 2, "001" "1" "1", false},
                      MvCase{50, 1, "0000001100" "0", true}));  // 18 after the wrap

}  // namespace
