// Bit writer, header writers and the VBV delay model of the encoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "common/tables.h"
#include "enc_bitcapture.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/puthdr.h"
#include "encoder/ratectl.h"

using qvtest::BitCapture;
using qvtest::BitString;

namespace {

// Two uppercase digits for each byte without separators, so expected bytes can be written as one
// literal.
std::string hex(const std::vector<unsigned char> &v) {
  std::string s;
  char b[4];
  for (unsigned char c : v) {
    std::snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

// ---------------------------------------------------------------- bit writer

TEST(PutBits, StartsEmptyAndAlignsToWholeBytes) {
  // Creating the capture attaches a memory sink to the current encoder and resets its bit writer,
  // so each test starts at bit 0. It has to be created after any call that replaces the encoder,
  // or the new one would have no sink.
  BitCapture cap;
  EXPECT_EQ(qvtest::E().bitcount(), 0);
  qvtest::E().alignbits();
  EXPECT_EQ(qvtest::E().bitcount(), 0);
  EXPECT_TRUE(cap.bytes().empty());

  // 101 followed by five zero bits of alignment gives 1010 0000, which is A0.
  qvtest::E().putbits(5, 3);
  EXPECT_EQ(qvtest::E().bitcount(), 3);
  qvtest::E().alignbits();
  EXPECT_EQ(qvtest::E().bitcount(), 8);
  EXPECT_EQ(hex(cap.bytes()), "A0");
  qvtest::E().alignbits();  // already aligned: nothing
  EXPECT_EQ(qvtest::E().bitcount(), 8);
}

TEST(PutBits, LowBitsOfValueAndWideFields) {
  BitCapture cap;
  qvtest::E().putbits(-1, 4);          // four one bits
  qvtest::E().putbits(0x7fffffff, 0);  // nothing
  qvtest::E().putbits(0x12345, 4);     // low 4 bits: 0101
  EXPECT_EQ(cap.bits(), "11110101");
  // A full 32-bit field must work without a shift by the whole word width. The total is 1 + 4 + 4
  // = 9 bytes, or 72 bits.
  qvtest::E().putbits(0x1B3, 32);
  qvtest::E().putbits(-2, 32);
  EXPECT_EQ(hex(cap.bytes()), "F5000001B3FFFFFFFE");
  EXPECT_EQ(qvtest::E().bitcount(), 72);
}

TEST(PutBits, ByteLeavesOnlyWithItsEighthBit) {
  BitCapture cap;
  // The seven bits wait in the encoder's byte buffer. bytes() flushes complete bytes only, so
  // nothing appears before the eighth bit arrives.
  qvtest::E().putbits(0x7f, 7);
  EXPECT_TRUE(cap.bytes().empty());
  EXPECT_EQ(qvtest::E().bitcount(), 7);
  qvtest::E().putbits(1, 1);
  EXPECT_EQ(hex(cap.bytes()), "FF");
}

// The one-bit-at-a-time writer the output must equal.
struct BitModel {
  std::string bits;
  void put(int val, int n) {
    // Widths of 0 and -1 write nothing, the same as the random test expects of putbits. The check
    // also keeps the shift below from getting a negative count.
    if (n <= 0) return;
    unsigned mask = 1u << (n - 1);
    for (int i = 0; i < n; i++, mask >>= 1) bits += ((unsigned)val & mask) ? '1' : '0';
  }
};

TEST(PutBits, EqualsBitSerialWriterOnRandomFields) {
  // A fixed seed makes the sequence the same in each run, so a reported field number can be
  // reproduced.
  std::mt19937 rng(12345);
  BitCapture cap;
  BitModel model;
  for (int k = 0; k < 5000; k++) {
    int n = (int)(rng() % 34) - 1;  // -1 .. 32
    int val = (int)rng();
    if (rng() % 5 == 0) {
      qvtest::E().alignbits();
      // Alignment modelled as zero bits up to the next multiple of 8: 13 bits need 3 more, and 16
      // need none thanks to the outer remainder.
      model.put(0, (8 - model.bits.size() % 8) % 8);
    } else {
      qvtest::E().putbits(val, n);
      model.put(val, n);
    }
    // The length is checked after each field to find the first one that goes wrong. The contents
    // are compared once at the end, because bits() rebuilds the whole string.
    ASSERT_EQ((size_t)qvtest::E().bitcount(), model.bits.size()) << "after field " << k;
  }
  EXPECT_EQ(cap.bits(), model.bits);
}

// ------------------------------------------------------------- header writers

class Headers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The encoder is replaced first, since the statistics sink set afterwards would be lost with
    // the old one.
    qvtest::fresh_sequence_encoder(720, 576);
    stat_ = std::tmpfile();
    qvtest::E().statout = qvtest::file_sink(stat_);
  }
  void TearDown() override {
    // The encoder lets go of the sink before the file is closed. The sink doesn't own the file, so
    // it is closed here.
    qvtest::E().statout = nullptr;
    std::fclose(stat_);
  }
  std::string stat_text() {
    // Flushing makes pending output readable. Reading on to the end of the file leaves the
    // position there, so later statistics are appended and each call returns the text from the
    // start.
    std::fflush(stat_);
    std::rewind(stat_);
    std::string s;
    int c;
    while ((c = std::fgetc(stat_)) != EOF) s += (char)c;
    return s;
  }
  std::FILE *stat_ = nullptr;
};

TEST_F(Headers, TimeCodeFields) {
  // The time code is packed as hours from bit 19, minutes from bit 13, a marker at bit 12, seconds
  // from bit 6 and pictures below that. At zero only the marker is set.
  EXPECT_EQ(qvtest::E().frametotc(0), 0x1000);
  // 25 h 1 min 1 s at 25 pictures/s: hours wrap at 24
  int f = ((25 * 60 + 1) * 60 + 1) * 25;
  EXPECT_EQ(qvtest::E().frametotc(f), (1 << 19) | (1 << 13) | (1 << 12) | (1 << 6));
  EXPECT_EQ(qvtest::E().frametotc(f + 24), (1 << 19) | (1 << 13) | (1 << 12) | (1 << 6) | 24);
  qvtest::E().frame_rate = 30000.0 / 1001.0;  // counts 30 pictures per second
  // 1859 pictures at 30 per second are 1 minute, 1 second and 29 pictures. Counting at the exact
  // rate of 29.97 would give other fields.
  EXPECT_EQ(qvtest::E().frametotc(30 * 61 + 29), (1 << 13) | (1 << 12) | (1 << 6) | 29);
  qvtest::E().frame_rate = 24000.0 / 1001.0;
  EXPECT_EQ(qvtest::E().frametotc(24 * 3600), (1 << 19) | (1 << 12));
}

TEST_F(Headers, SequenceHeaderAndExtensions) {
  for (int i = 0; i < 64; i++) {
    // The two tables hold different values at each position, so the checks below show both which
    // matrix was written and that its entries follow the zigzag order.
    qvtest::E().intra_q[i] = (unsigned char)(i + 1);
    qvtest::E().inter_q[i] = (unsigned char)(100 + i);
  }
  qvtest::E().load_iquant = 1;
  qvtest::E().load_niquant = 1;
  // Values wider than the 12-bit fields of the sequence header: 0x1234 splits into 0x234 there and
  // 1 in the extension, 0x2345 into 0x345 and 2.
  qvtest::E().horizontal_size = 0x1234;  // extension bits in use
  qvtest::E().vertical_size = 0x2345;
  qvtest::E().vbv_buffer_size = 0x4C70;  // 112 + (19 << 10)
  qvtest::E().bit_rate = 400.0 * 0x55555 + 1;  // rounds up to the next 400 bit/s unit
  qvtest::E().prog_seq = 1;
  qvtest::E().chroma_format = 2;
  BitCapture cap;
  // Puts the writer at bit 1, so the header has to align before its start code. The reader skips
  // the same bit and the seven padding bits.
  qvtest::E().putbits(1, 1);  // unaligned on entry
  qvtest::E().putseqhdr();
  qvtest::E().putseqext();
  qvtest::E().video_format = 5;
  qvtest::E().color_primaries = 1;
  qvtest::E().transfer_characteristics = 6;
  qvtest::E().matrix_coefficients = 7;
  qvtest::E().display_horizontal_size = 704;
  qvtest::E().display_vertical_size = 480;
  qvtest::E().putseqdispext();
  BitString b(cap.bits());
  b.get(1);
  b.align();
  EXPECT_EQ(b.get(32), 0x1B3u);
  EXPECT_EQ(b.get(12), 0x234u);
  EXPECT_EQ(b.get(12), 0x345u);
  EXPECT_EQ(b.get(4), 2u);
  EXPECT_EQ(b.get(4), 3u);
  // The rate is one bit/s above 0x55555 units of 400, so it rounds up to 0x55556. The low 18 bits
  // go into the header and the rest, which is 1, into the extension.
  const unsigned B = 0x55556;
  EXPECT_EQ(b.get(18), B & 0x3ffff);
  EXPECT_EQ(b.get(1), 1u);
  EXPECT_EQ(b.get(10), 0x70u);
  EXPECT_EQ(b.get(1), 0u);  // constrained_parameters_flag
  EXPECT_EQ(b.get(1), 1u);
  for (int i = 0; i < 64; i++) { ASSERT_EQ(b.get(8), zig_zag_scan[i] + 1u) << i; }
  EXPECT_EQ(b.get(1), 1u);
  for (int i = 0; i < 64; i++) { ASSERT_EQ(b.get(8), zig_zag_scan[i] + 100u) << i; }
  b.align();
  EXPECT_EQ(b.get(32), 0x1B5u);
  EXPECT_EQ(b.get(4), 1u);
  // Profile 4 in the upper half and level 8 in the lower.
  EXPECT_EQ(b.get(8), 0x48u);
  EXPECT_EQ(b.get(1), 1u);   // progressive_sequence
  EXPECT_EQ(b.get(2), 2u);   // chroma_format
  EXPECT_EQ(b.get(2), 1u);   // horizontal_size_extension
  EXPECT_EQ(b.get(2), 2u);   // vertical_size_extension
  EXPECT_EQ(b.get(12), B >> 18);
  EXPECT_EQ(b.get(1), 1u);
  EXPECT_EQ(b.get(8), 19u);  // vbv_buffer_size_extension
  EXPECT_EQ(b.get(1), 0u);   // low_delay
  EXPECT_EQ(b.get(7), 0u);   // frame_rate_extension_n, _d
  b.align();
  EXPECT_EQ(b.get(32), 0x1B5u);
  EXPECT_EQ(b.get(4), 2u);
  EXPECT_EQ(b.get(3), 5u);
  EXPECT_EQ(b.get(1), 1u);
  EXPECT_EQ(b.get(8), 1u);
  EXPECT_EQ(b.get(8), 6u);
  EXPECT_EQ(b.get(8), 7u);
  EXPECT_EQ(b.get(14), 704u);
  EXPECT_EQ(b.get(1), 1u);
  EXPECT_EQ(b.get(14), 480u);
  // The display extension ends with its last field: 32 + 61 = 93 bits, not a multiple of 8, so
  // padding is left to the next start code.
  EXPECT_EQ(b.left(), 0u);
}

TEST_F(Headers, BitRateUnitsAndBufferSizeWithoutMatrices) {
  struct {
    double rate;
    unsigned units;
  } cases[] = {{5000000.0, 12500}, {5000001.0, 12501}, {5000399.0, 12501}, {5000400.0, 12501}};
  // Units are rounded up: 5000000 / 400 is exactly 12500, one bit/s more already needs 12501, and
  // that holds up to 5000400.
  for (auto &c : cases) {
    qvtest::E().bit_rate = c.rate;
    BitCapture cap;
    qvtest::E().putseqhdr();
    qvtest::E().putseqext();
    BitString b(cap.bits());
    // Skips 64 bits. The value returned is meaningless, as the reader's 32-bit result drops the
    // upper bits, but the position is right. The same goes for the skip in the sequence extension.
    b.get(32 + 12 + 12 + 4 + 4);
    EXPECT_EQ(b.get(18), c.units) << c.rate;
    b.get(1);
    EXPECT_EQ(b.get(10), 112u);
    b.get(1);
    EXPECT_EQ(b.get(1), 0u);  // no intra matrix
    EXPECT_EQ(b.get(1), 0u);  // no non-intra matrix
    b.align();
    b.get(32 + 4 + 8 + 1 + 2 + 2 + 2 + 12 + 1);
    EXPECT_EQ(b.get(8), 0u);  // vbv_buffer_size_extension
  }
}

TEST_F(Headers, UserDataGopAndSequenceEnd) {
  qvtest::E().tc0 = 25 * 61;
  BitCapture cap;
  qvtest::E().putuserdata("qv 1.0");
  qvtest::E().putbits(3, 2);
  // 1525 + 26 = 1551 pictures at 25 per second are 1 minute, 2 seconds and 1 picture. The two bits
  // written before leave the writer unaligned, so this header has to align itself.
  qvtest::E().putgophdr(26, 1);
  qvtest::E().putgophdr(0, 0);
  qvtest::E().putseqend();
  BitString b(cap.bits());
  EXPECT_EQ(b.get(32), 0x1B2u);
  // The text is written without a terminator or length: the two bits written by the test follow
  // straight after the last character.
  for (char c : std::string("qv 1.0")) { EXPECT_EQ(b.get(8), (unsigned char)c); }
  b.get(2);
  b.align();
  EXPECT_EQ(b.get(32), 0x1B8u);
  EXPECT_EQ(b.get(25), (unsigned)qvtest::E().frametotc(25 * 61 + 26));
  EXPECT_EQ(b.get(2), 2u);  // closed_gop 1, broken_link 0
  b.align();
  EXPECT_EQ(b.get(32), 0x1B8u);
  EXPECT_EQ(b.get(25), (unsigned)((1 << 13) | (1 << 12) | (1 << 6)));
  EXPECT_EQ(b.get(2), 0u);
  b.align();
  EXPECT_EQ(b.get(32), 0x1B7u);
  EXPECT_EQ(b.left(), 0u);
  EXPECT_EQ(qvtest::E().bitcount() % 8, 0);
}

TEST_F(Headers, PictureHeaderFCodes) {
  qvtest::E().forw_hor_f_code = 3;
  qvtest::E().back_hor_f_code = 5;
  qvtest::E().temp_ref = 1029;  // low 10 bits: 5
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++)
    for (int type = 1; type <= 3; type++) {
      qvtest::E().mpeg1 = mpeg1;
      qvtest::E().pict_type = type;
      // A new capture for each case restarts the writer at bit 0, so the start code is the first
      // thing read.
      BitCapture cap;
      qvtest::E().putpicthdr();
      BitString b(cap.bits());
      EXPECT_EQ(b.get(32), 0x100u);
      EXPECT_EQ(b.get(10), 5u);
      EXPECT_EQ(b.get(3), (unsigned)type);
      b.get(16);
      if (type >= 2) {
        EXPECT_EQ(b.get(1), 0u);
        // MPEG-1 carries the real f code in the picture header. MPEG-2 writes 7 here, with the
        // real codes in the picture coding extension.
        EXPECT_EQ(b.get(3), mpeg1 ? 3u : 7u);
      }
      if (type == 3) {
        EXPECT_EQ(b.get(1), 0u);
        EXPECT_EQ(b.get(3), mpeg1 ? 5u : 7u);
      }
      EXPECT_EQ(b.get(1), 0u);  // extra_bit_picture
      EXPECT_EQ(b.left(), 0u) << "mpeg1=" << mpeg1 << " type=" << type;
    }
}

TEST_F(Headers, PictureCodingExtension) {
  qvtest::E().forw_hor_f_code = 1;
  qvtest::E().forw_vert_f_code = 2;
  qvtest::E().back_hor_f_code = 15;
  qvtest::E().back_vert_f_code = 14;
  qvtest::E().dc_prec = 2;
  qvtest::E().topfirst = 1;
  qvtest::E().frame_pred_dct = 1;
  qvtest::E().q_scale_type = 1;
  qvtest::E().intravlc = 0;
  qvtest::E().altscan = 1;
  qvtest::E().repeatfirst = 0;
  qvtest::E().prog_frame = 1;
  // A frame picture, then a first field: topfirst stays 1 in the encoder, but the flag has to be
  // written as 0 for a field picture.
  for (int ps : {3, 1}) {
    qvtest::E().pict_struct = ps;
    BitCapture cap;
    qvtest::E().putpictcodext();
    BitString b(cap.bits());
    EXPECT_EQ(b.get(32), 0x1B5u);
    EXPECT_EQ(b.get(4), 8u);
    // Forward horizontal and vertical, then backward horizontal and vertical, four bits each: 1,
    // 2, 15, 14.
    EXPECT_EQ(b.get(16), 0x12FEu);
    EXPECT_EQ(b.get(2), 2u);
    EXPECT_EQ(b.get(2), (unsigned)ps);
    EXPECT_EQ(b.get(1), ps == 3 ? 1u : 0u);  // top_field_first
    // frame_pred_frame_dct, concealment, q_scale_type, intra_vlc_format,
    // alternate_scan, repeat_first_field, chroma_420_type, progressive_frame,
    // composite_display_flag
    EXPECT_EQ(b.get(9), 0b101010110u);
    EXPECT_EQ(b.left(), 0u);
  }
}

// ------------------------------------------------------------------ VBV model

class Vbv : public Headers {
 protected:
  void SetUp() override {
    Headers::SetUp();
    qvtest::E().prog_seq = 1;
    qvtest::E().pict_struct = 3;
    // Created after the base SetUp, because the capture attaches to the encoder that exists at
    // that moment. TearDown goes the other way and detaches it first.
    cap_ = std::make_unique<BitCapture>();
  }
  void TearDown() override {
    cap_.reset();
    Headers::TearDown();
  }
  // Writes a picture header and returns the vbv_delay field it carries.
  unsigned picture(int type, int payload_bits = 0) {
    qvtest::E().pict_type = type;
    std::vector<unsigned char> before = cap_->bytes();
    // The bits written so far are the complete bytes plus those pending; outcnt counts the free
    // bits, so 5 means 3 pending and 8 means none. Rounding this up to a byte below gives the
    // place of the new start code.
    size_t start = before.size() * 8 + (8 - qvtest::E().outcnt) % 8;
    qvtest::E().putpicthdr();
    std::string all = cap_->bits();
    BitString b(all.substr((start + 7) / 8 * 8));
    b.get(32 + 10 + 3);
    unsigned v = b.get(16);
    // The payload is written in pieces of at most 32 bits: 1000 bits become 31 full words and one
    // field of 8.
    for (int i = 0; i < payload_bits / 32; i++) qvtest::E().putbits(0, 32);
    qvtest::E().putbits(0, payload_bits % 32);
    // Has to come after the payload, since it records where the picture ends and the delay of the
    // next one is reckoned from that.
    qvtest::E().vbv_end_of_picture();
    return v;
  }
  // decoding_time of the last statistics line
  double last_decoding_time() {
    std::string s = stat_text();
    // The statistics build up over a test, so the last occurrence belongs to the latest picture.
    // 14 is the length of the searched text, and stod stops at the comma after the number.
    size_t p = s.rfind("decoding_time=");
    return std::stod(s.substr(p + 14));
  }
  std::unique_ptr<BitCapture> cap_;
};

TEST_F(Vbv, FirstPictureWaitsForSevenEighthsOfTheBuffer) {
  // 112 * 14336 * 90000 / 5e6 = 28901.376 ticks, minus the 32 start code bits
  EXPECT_EQ(picture(1), 28900u);
  EXPECT_EQ(qvtest::E().vbv_delay, 28900);
  EXPECT_EQ(stat_text(),
            "\nvbv_delay=28900 (bitcount=32, decoding_time=28901.38, bitcnt_EOP=0)\n");
}

TEST_F(Vbv, ProgressiveIntervals) {
  picture(1, 1000);
  double t0 = last_decoding_time();
  picture(2, 1000);  // one frame period after the I frame
  EXPECT_NEAR(last_decoding_time() - t0, 3600.0, 0.01);
  picture(3, 1000);
  EXPECT_NEAR(last_decoding_time() - t0, 7200.0, 0.01);
  // In a progressive sequence both flags together show a picture three times, so decoding moves on
  // by 3 * 3600 = 10800, from 7200 to 18000. With repeatfirst alone it is shown twice, which adds
  // 7200 and gives 25200.
  qvtest::E().repeatfirst = 1;
  qvtest::E().topfirst = 1;
  picture(3, 1000);
  EXPECT_NEAR(last_decoding_time() - t0, 18000.0, 0.01);
  qvtest::E().topfirst = 0;
  picture(3, 1000);
  EXPECT_NEAR(last_decoding_time() - t0, 25200.0, 0.01);
  // the next anchor waits for the display interval of the previous anchor (3600)
  picture(2, 1000);
  EXPECT_NEAR(last_decoding_time() - t0, 28800.0, 0.01);
  picture(2, 1000);  // ... which itself was shown for 7200
  EXPECT_NEAR(last_decoding_time() - t0, 36000.0, 0.01);
}

TEST_F(Vbv, InterlacedFramePictures) {
  qvtest::E().prog_seq = 0;
  picture(1, 1000);
  double t0 = last_decoding_time();
  qvtest::E().repeatfirst = 1;
  picture(3, 1000);  // B: 270000 / (2F)
  EXPECT_NEAR(last_decoding_time() - t0, 5400.0, 0.01);
  picture(2, 1000);  // previous anchor shown without repeat: 3600
  EXPECT_NEAR(last_decoding_time() - t0, 9000.0, 0.01);
  picture(2, 1000);
  EXPECT_NEAR(last_decoding_time() - t0, 14400.0, 0.01);
}

TEST_F(Vbv, FieldPicturesShareOneFramePeriodPerAnchorFrame) {
  qvtest::E().prog_seq = 0;
  qvtest::E().fieldpic = 1;
  qvtest::E().topfirst = 1;
  qvtest::E().frame_rate = 30000.0 / 1001.0;
  const double field = 90000.0 / (2.0 * qvtest::E().frame_rate);  // 1501.5
  const double frame_period = 90000.0 / qvtest::E().frame_rate;  // 3003.003, not rounded
  struct Step {
    // The advance is measured from the previous picture. For the second field of an anchor it is
    // the frame period less one field, so a pair of fields adds up to one frame period.
    int type, structure;
    double advance;
  } steps[] = {
      {1, 1, 0.0},                          // I, first field: starts the stream
      {2, 2, frame_period - field},         // its second field (a P field)
      {2, 1, field},                        // P frame, first field
      {2, 2, frame_period - field},         // second field
      {3, 1, field},                        // B fields: one field period each
      {3, 2, field},
      {2, 1, field},
      {2, 2, frame_period - field},         // unchanged after every second field
  };
  double prev = 0.0;
  for (const Step &s : steps) {
    qvtest::E().pict_struct = s.structure;
    picture(s.type, 500);
    double t = last_decoding_time();
    // Zero marks that there is no earlier picture. Real decoding times are well above it, since
    // the first picture waits for the buffer to fill.
    if (prev != 0.0) {
      EXPECT_NEAR(t - prev, s.advance, 1e-6) << s.type << "/" << s.structure;
    }
    prev = t;
  }
}

TEST_F(Vbv, UnderflowWarningsAndClamp) {
  qvtest::E().quiet = 0;
  ::testing::internal::CaptureStderr();
  // The buffer holds 112 * 16384 = 1835008 bits, fewer than this one picture, so its last bit
  // arrives after its decoding time.
  picture(1, 2000000);  // far more than the buffer holds
  unsigned v = picture(2);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The computed delay is negative and the field is unsigned 16 bits, so the header carries 0.
  EXPECT_EQ(v, 0u);
  // the I picture ends at 62 + 2000000 bits, 2000064 rounded up to a byte:
  // t_EOP = 36001.152, while it was decoded at 28901.376
  EXPECT_NE(err.find("vbv_delay underflow! (decoding_time=28901.4, t_EOP=36001.2\n)"),
            std::string::npos)
      << err;
  // The P picture's own clamp (32501.376 - (2000064 + 32) * 90000 / 5e6,
  // truncated: -3500) is not reported again: one warning per stream.
  EXPECT_EQ(err.find("vbv_delay underflow: -3500\n"), std::string::npos) << err;
}

TEST_F(Vbv, LowDelaySkipsTheArrivalTestButStillClamps) {
  qvtest::E().quiet = 0;
  qvtest::E().low_delay = 1;
  ::testing::internal::CaptureStderr();
  picture(1, 2000000);
  picture(2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "vbv_delay underflow: -3500\n");
}

TEST_F(Vbv, OverflowWarningsAndClamp) {
  qvtest::E().quiet = 0;
  qvtest::E().vbv_buffer_size = 1000;
  qvtest::E().bit_rate = 1000000.0;
  ::testing::internal::CaptureStderr();
  unsigned v = picture(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  // 1000 * 14336 * 0.09 = 1290240 ticks to fill 7/8 of the buffer is more
  // than vbv_delay counts: decoding starts earlier, at the largest value
  // short of 0xFFFF after the start code's 32 bits (2.88 ticks).
  EXPECT_EQ(v, 65534u);
  // 65534 ticks plus the 2.88 of the start code put decoding at 65536.88 ticks, shown as 65537 in
  // the warning.
  EXPECT_EQ(qvtest::E().vbv_delay, 65534);
  EXPECT_EQ(err,
            "Warning: the VBV buffer is too large for the bit rate (vbv_delay reaches at most "
            "65534); decoding starts 65537 ticks after the first bit\n");
}

TEST_F(Vbv, BufferOverflowWhenPicturesAreTooSmall) {
  qvtest::E().quiet = 0;
  // The first picture waits for 7/8 of this, about 258 ticks, and fits. The second is decoded 3600
  // ticks later with hardly any bits used, far beyond what the buffer can hold, so it reports the
  // overflow.
  qvtest::E().vbv_buffer_size = 1;  // 16384 bits = 294.9 ticks at 5 Mbit/s
  ::testing::internal::CaptureStderr();
  picture(1);
  std::string first = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  picture(2);
  std::string second = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "vbv_delay overflow!\n");

  // The third picture meets the same condition, so an empty capture shows that quiet suppresses
  // the message.
  qvtest::E().quiet = 1;  // silenced, still clamped
  ::testing::internal::CaptureStderr();
  picture(2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
