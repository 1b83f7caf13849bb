// Header parser and decoding loop of the decoder: header and extension
// fields read back from streams written bit by bit and from streams made by
// ffmpeg, quantiser matrices with defaults and reloads, slice headers, frame
// numbering, the fatal extensions, and the per-sequence geometry and stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tables.h"
#include "decoder/getbits.h"
#include "decoder/gethdr.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/vidunpack.h"
#include "tests/testutil.h"

using namespace dec;
using qvtest::TempDir;

namespace {

// MSB-first bit writer for building streams.
class Bits {
 public:
  // Shifts the low n bits of v into acc_, highest first, and moves a byte to out_ on each eighth
  // bit. Bits of v above n are dropped without notice, so 0x12D0 put in 12 bits is written as
  // 0x2D0; n may be 0 (nothing written) up to 32.
  Bits &put(unsigned v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      acc_ = acc_ << 1 | ((v >> i) & 1);
      if (++n_ == 8) {
        out_ += static_cast<char>(acc_);
        n_ = acc_ = 0;
      }
    }
    return *this;
  }
  // Pads with zero bits up to the next byte boundary and does nothing when already on one, so
  // repeated calls add no bytes.
  Bits &align() {
    while (n_) put(0, 1);
    return *this;
  }
  // Start codes have to begin on a byte boundary, hence the align() before the 24-bit prefix. The
  // fields that follow are put directly behind the code byte.
  Bits &code(unsigned c) { return align().put(0x000001, 24).put(c & 0xFF, 8); }
  // Leaves the stream four bits into a byte, because the extension identifier fills only half of
  // one; the extension's own fields go on from there.
  Bits &ext(int id) { return code(0xB5).put(static_cast<unsigned>(id), 4); }
  // Pads the last byte before handing out the data, since bits still held in acc_ would otherwise
  // be missing from the string.
  std::string str() {
    align();
    return out_;
  }

  // Sequence header; matrices in zig-zag order when given.
  Bits &sequence_header(int h, int v, const int *intra = nullptr, const int *non_intra = nullptr) {
    // Fixed values go in here for the fields the tests compare later: aspect ratio 2, frame rate
    // code 3, bit rate 5000 and, on the next line, buffer size 112. Sizes keep only their low 12
    // bits; the upper bits travel in the sequence extension.
    code(0xB3).put(h, 12).put(v, 12).put(2, 4).put(3, 4).put(0x3FFFF & 5000, 18).put(1, 1);
    put(112, 10).put(0, 1);
    // The load flag is written in either case; the 64 values follow only when it is 1. A null
    // pointer therefore means a single 0 bit and leaves the parser to use its default matrix.
    put(intra != nullptr, 1);
    if (intra)
      for (int i = 0; i < 64; i++) put(intra[i], 8);
    put(non_intra != nullptr, 1);
    if (non_intra)
      for (int i = 0; i < 64; i++) put(non_intra[i], 8);
    return *this;
  }
  // hext and vext are bits 12 and 13 of the picture size. The fixed extension values 1 and 2 on
  // the next line raise the header's bit rate to 5000 + (1 << 18) and its buffer size to 112 + (2
  // << 10).
  Bits &sequence_extension(int progressive, int chroma, int hext = 0, int vext = 0) {
    ext(1).put(0x48, 8).put(progressive, 1).put(chroma, 2).put(hext, 2).put(vext, 2);
    return put(1, 12).put(1, 1).put(2, 8).put(0, 1).put(0, 2).put(0, 5);
  }
  // The 1 between minute and second is a marker bit. The last two bits are closed_gop, set here,
  // and the broken link flag, clear.
  Bits &gop(int hour, int minute, int sec, int frame) {
    return code(0xB8).put(0, 1).put(hour, 5).put(minute, 6).put(1, 1).put(sec, 6).put(frame, 6)
        .put(1, 1).put(0, 1);
  }
  // Type 2 (P) carries one full-pel flag and f_code, type 3 (B) carries two such pairs, and type 1
  // (I) has none. The closing 0 says that no extra picture information follows.
  Bits &picture(int tr, int type, int fcode = 0) {
    code(0x00).put(tr, 10).put(type, 3).put(0xFFFF, 16);
    if (type == 2 || type == 3) put(0, 1).put(fcode, 3);
    if (type == 3) put(0, 1).put(fcode, 3);
    return put(0, 1);
  }
  // The four f_codes are written as 1, 2, 3, 4 so that a mix-up of direction or component shows
  // when they are read back. intra_vlc_format and alternate_scan are fixed at 1; qst is the
  // quantiser scale type.
  Bits &picture_coding(int structure, int tff, int rff, int progressive_frame, int qst = 0) {
    ext(8).put(1, 4).put(2, 4).put(3, 4).put(4, 4).put(1, 2).put(structure, 2).put(tff, 1);
    put(0, 1).put(0, 1).put(qst, 1).put(1, 1).put(1, 1).put(rff, 1).put(0, 1);
    return put(progressive_frame, 1).put(0, 1);
  }

 private:
  std::string out_;
  // Number of bits waiting in acc_, 0 to 7 between calls; put() empties both together when a byte
  // is complete.
  int n_ = 0;
  unsigned acc_ = 0;
};

// A stream in a file, read by the base layer in elementary mode.
class Stream {
 public:
  // Renews the fixture's decoder before attaching the file. Decoder fields that a test sets by
  // hand must therefore be set after the Stream is built, or they are lost.
  Stream(dectest::DecoderTest &t, const std::string &data) : d_(dectest::renewed(t)) {
    Decoder &d = d_;
    std::string name = dir_.file("s");
    qvtest::write_file(name, data);
    source_ = std::make_unique<qv::FdSource>(::open(name.c_str(), O_RDONLY));
    // The decoder gets a plain pointer while source_ keeps the ownership, so the Stream has to
    // stay alive as long as the decoder reads. Input and current layer are set before
    // Initialize_Buffer() is called.
    d.base.input = source_.get();
    d.ld = &d.base;
    d.Initialize_Buffer();
  }
  // Bits consumed so far (first window only).
  long consumed() const { return d_.ld->read_pointer * 8 - d_.ld->bit_count; }

 private:
  Decoder &d_;
  TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the source goes away before the temporary
  // directory that holds its file.
  std::unique_ptr<qv::FdSource> source_;
};

// Matrices are transmitted in zig-zag order but the decoder stores them in raster order.
// scan[0][i] is the raster position of the i-th transmitted value, so the result can be compared
// directly with a stored matrix.
std::vector<int> zigzag_to_raster(const int *zz) {
  std::vector<int> m(64);
  for (int i = 0; i < 64; i++) m[scan[0][i]] = zz[i];
  return m;
}
// Copies exactly 64 entries, so m must point to a full matrix. As vectors, whole matrices can be
// compared in one EXPECT_EQ.
std::vector<int> vec(const int *m) { return std::vector<int>(m, m + 64); }

// Shared fixture of the parser, loop and encoder tests. Its helpers are meant to run inside
// EXPECT_CORE_EXIT: a fatal error leaves them as a qv::Exit thrown by the decoder, and normal
// completion ends in qv::Exit(0, "") so that both outcomes are checked in the same way.
struct HeaderTest : dectest::DecoderTest {
  // Walks through all headers until Get_Hdr() returns 0 at the end of the data. Reaching the throw
  // below means that no header was fatal.
  void parse_all(const std::string &data) {
    Stream s(*this, data);
    while (d->Get_Hdr()) {
    }
    throw qv::Exit(0, "");
  }
  // A negative ll_m sets up a plain sequence. Otherwise the sequence is spatially scalable with a
  // 176x144 lower layer, and ll_m becomes the vertical factor's m, so that 0 gives the unusable
  // factor 0/2.
  void init_sequence(int h, int v, int chroma, int ll_m) {
    dectest::renew(*this);
    d->base.is_mpeg2 = 1;
    d->horizontal_size = h;
    d->vertical_size = v;
    d->progressive_sequence = 1;
    d->chroma_format = chroma;
    if (ll_m >= 0) {
      d->base.scalable_mode = SC_SPAT;
      d->lower_layer_prediction_horizontal_size = 176;
      d->lower_layer_prediction_vertical_size = 144;
      d->horizontal_subsampling_factor_m = 1;
      d->horizontal_subsampling_factor_n = 2;
      d->vertical_subsampling_factor_m = ll_m;
      d->vertical_subsampling_factor_n = 2;
    }
    d->Initialize_Sequence();
    throw qv::Exit(0, "");
  }
  // Sets up a 16x16 sequence with two streams, so that only the pair of scalability modes decides
  // whether Initialize_Sequence() accepts it.
  void two_streams(int base_mode, int enhan_mode) {
    dectest::renew(*this);
    d->Two_Streams = 1;
    d->base.scalable_mode = base_mode;
    d->enhan.scalable_mode = enhan_mode;
    d->horizontal_size = d->vertical_size = 16;
    d->chroma_format = 1;
    d->Initialize_Sequence();
    throw qv::Exit(0, "");
  }
  // A sequence header inside a running sequence: the same format is accepted,
  // a different one refused before any store is used with the wrong size.
  void repeated_header(int h2, int v2, int chroma2) {
    // Two complete headers, each followed by a picture, because Get_Hdr() returns at a picture.
    // The first call and Initialize_Sequence() make the sequence a running one; the second call
    // then has to judge the repeated header.
    Bits b;
    b.sequence_header(176, 144).sequence_extension(1, 1).picture(0, 1);
    b.sequence_header(h2, v2).sequence_extension(1, chroma2).picture(1, 1);
    Stream s(*this, b.str());
    // Status 3, and 4 below, mark a Get_Hdr() that returned without a picture, which keeps that
    // case apart from the decoder's own fatal status 1.
    if (d->Get_Hdr() != 1) throw qv::Exit(3, "");
    d->Initialize_Sequence();
    if (d->Get_Hdr() != 1) throw qv::Exit(4, "");
    throw qv::Exit(0, "");
  }
};

using HeaderParser = HeaderTest;

TEST_F(HeaderParser, MpegTwoSequenceGopPictureAndExtensionsReadBack) {
  int intra[64], chroma[64];
  // Every entry differs within a matrix and the two ranges stay distinguishable entry by entry (8
  // + i against 100 + i), so a wrong order or a wrong target matrix cannot pass.
  for (int i = 0; i < 64; i++) intra[i] = 8 + i, chroma[i] = 100 + i;
  Bits b;
  b.put(0xDEAD, 16).code(0x01).put(0x55, 8);  // garbage and a stray slice first
  // The width is split over two headers: 0x2D0 in the sequence header and 1 in the extension's
  // upper bits give 0x2D0 + (1 << 12) = 0x12D0.
  b.sequence_header(0x2D0, 0x240, intra).sequence_extension(0, 2, 1, 0);
  // The 0 after the video format says that no colour description follows, so the three colour
  // bytes are absent and the display width comes next.
  b.ext(2).put(5, 3).put(0, 1).put(700, 14).put(1, 1).put(500, 14);  // no colour description
  // The flags stand in the order intra, non-intra, chroma intra, chroma non-intra, each followed
  // by its matrix when set. That is why the last 0 is put only after the 64 values.
  b.ext(3).put(0, 1).put(0, 1).put(1, 1);  // quant matrix: chroma intra only
  for (int i = 0; i < 64; i++) b.put(chroma[i], 8);
  b.put(0, 1);
  b.code(0xB2).put(0x12345678, 32);  // user data
  b.gop(1, 2, 3, 4).picture(5, 2, 3).picture_coding(3, 1, 0, 1, 1);
  Stream s(*this, b.str());
  // Set after the Stream has renewed the decoder. The stream carries no colour description, so the
  // parser must leave this value alone.
  d->matrix_coefficients = 7;

  // A single call passes the garbage, the stray slice and all headers, and returns after the
  // picture header together with its extensions.
  ASSERT_EQ(d->Get_Hdr(), 1);
  EXPECT_EQ(d->horizontal_size, 0x12D0);
  EXPECT_EQ(d->vertical_size, 0x240);
  EXPECT_EQ(d->aspect_ratio_information, 2);
  EXPECT_EQ(d->frame_rate_code, 3);
  EXPECT_EQ(d->bit_rate_value, 5000 + (1 << 18));
  EXPECT_EQ(d->vbv_buffer_size, 112 + (2 << 10));
  EXPECT_EQ(d->base.is_mpeg2, 1);
  EXPECT_EQ(d->profile_and_level_indication, 0x48);
  EXPECT_EQ(d->progressive_sequence, 0);
  EXPECT_EQ(d->chroma_format, 2);
  EXPECT_EQ(d->video_format, 5);
  EXPECT_EQ(d->display_horizontal_size, 700);
  EXPECT_EQ(d->display_vertical_size, 500);
  EXPECT_EQ(d->matrix_coefficients, 7);
  EXPECT_EQ(vec(d->base.intra_quantizer_matrix), zigzag_to_raster(intra));
  // The luminance matrix from the sequence header also serves as the chroma one until an extension
  // replaces it; here the extension came later, so its values win.
  EXPECT_EQ(vec(d->base.chroma_intra_quantizer_matrix), zigzag_to_raster(chroma));
  EXPECT_EQ(vec(d->base.non_intra_quantizer_matrix), std::vector<int>(64, 16));
  EXPECT_EQ(vec(d->base.chroma_non_intra_quantizer_matrix), std::vector<int>(64, 16));
  // The load flags show the latest header that carried them: the quant matrix extension had 0 for
  // intra, yet the matrix loaded earlier stays in force.
  EXPECT_EQ(d->base.load_intra_quantizer_matrix, 0);  // last set by the extension
  EXPECT_EQ(d->base.load_chroma_intra_quantizer_matrix, 1);
  EXPECT_EQ((std::vector<int>{d->hour, d->minute, d->sec, d->frame, d->closed_gop}), (std::vector<int>{1, 2, 3, 4, 1}));
  EXPECT_EQ(d->temporal_reference, 5);
  EXPECT_EQ(d->picture_coding_type, P_TYPE);
  EXPECT_EQ(d->forward_f_code, 3);
  EXPECT_EQ((std::vector<int>{d->f_code[0][0], d->f_code[0][1], d->f_code[1][0], d->f_code[1][1]}),
            (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(d->intra_dc_precision, 1);
  EXPECT_EQ(d->picture_structure, FRAME_PICTURE);
  EXPECT_EQ(d->top_field_first, 1);
  EXPECT_EQ(d->base.q_scale_type, 1);
  EXPECT_EQ(d->intra_vlc_format, 1);
  EXPECT_EQ(d->base.alternate_scan, 1);
  EXPECT_EQ(d->progressive_frame, 1);
  // The picture follows a GOP header at the start of the stream, so the base is still 0 and the
  // frame number equals the temporal reference.
  EXPECT_EQ(d->True_Framenum, 5);
  EXPECT_EQ(d->Get_Hdr(), 0);  // end of data
}

TEST_F(HeaderParser, MatricesDefaultsAndReloads) {
  int intra[64], other[64];
  // The ranges are 20 to 83 and 200 down to 137; they do not overlap, so each comparison below
  // identifies the matrix it came from.
  for (int i = 0; i < 64; i++) intra[i] = 20 + i, other[i] = 200 - i;
  Bits b;
  b.sequence_header(176, 144);  // MPEG-1, no matrices
  b.picture(0, 1);
  b.sequence_header(176, 144, intra, other).sequence_extension(1, 1);
  b.ext(3).put(1, 1);  // intra only: luma and chroma
  for (int i = 0; i < 64; i++) b.put(other[i], 8);
  // Clears the remaining three flags: non-intra, chroma intra and chroma non-intra.
  b.put(0, 3);
  b.ext(3).put(0, 2).put(1, 1);  // then chroma intra only
  for (int i = 0; i < 64; i++) b.put(intra[i], 8);
  b.put(0, 1).picture(0, 1);
  Stream s(*this, b.str());
  std::vector<int> deflt(default_intra_quantizer_matrix, default_intra_quantizer_matrix + 64);

  // No sequence extension follows the first header, which makes the stream MPEG-1 and puts the
  // default matrices in force for luminance and chroma.
  ASSERT_EQ(d->Get_Hdr(), 1);
  EXPECT_EQ(d->base.is_mpeg2, 0);
  EXPECT_EQ(vec(d->base.intra_quantizer_matrix), deflt);
  EXPECT_EQ(vec(d->base.chroma_intra_quantizer_matrix), deflt);
  EXPECT_EQ(vec(d->base.non_intra_quantizer_matrix), std::vector<int>(64, 16));
  EXPECT_EQ(vec(d->base.chroma_non_intra_quantizer_matrix), std::vector<int>(64, 16));

  ASSERT_EQ(d->Get_Hdr(), 1);
  // The first extension replaced the header's intra matrix for both luminance and chroma, the
  // second only for chroma. Luminance therefore ends with other and chroma with intra, while both
  // non-intra matrices still come from the header.
  EXPECT_EQ(vec(d->base.intra_quantizer_matrix), zigzag_to_raster(other));
  EXPECT_EQ(vec(d->base.chroma_intra_quantizer_matrix), zigzag_to_raster(intra));
  EXPECT_EQ(vec(d->base.non_intra_quantizer_matrix), zigzag_to_raster(other));
  EXPECT_EQ(vec(d->base.chroma_non_intra_quantizer_matrix), zigzag_to_raster(other));
  // The enhancement layer's matrices are its own.
  EXPECT_EQ(vec(d->enhan.intra_quantizer_matrix), std::vector<int>(64, 0));
}

// The quantiser code is 31 in each case: scale 31 in MPEG-1, 62 with the linear MPEG-2 scale and
// 112 with the non-linear one. The bit counts start from 5 code bits plus 1 flag; tall pictures
// add 3, data partitioning adds 7, and the optional slice information adds 8 + 10.
TEST_F(HeaderParser, SliceHeaderQuantiserScaleAndExtensionBits) {
  struct Case {
    int mpeg2, q_scale_type, vsize, dp, ext_bit;
    int scale;
    long bits;  // consumed by slice_header
  } cases[] = {
      {0, 0, 576, 0, 0, 31, 6},  {1, 0, 576, 0, 0, 62, 6},      {1, 1, 576, 0, 0, 112, 6},
      {1, 0, 2801, 0, 0, 62, 9}, {1, 0, 576, 1, 0, 62, 13},     {1, 0, 576, 0, 1, 62, 6 + 8 + 10},
      {0, 0, 576, 0, 1, 31, 6 + 8 + 10},
  };
  for (auto &c : cases) {
    Bits b;
    // Above 2800 lines the slice start code cannot number all rows, so three more bits lead the
    // slice header; slice_header() returns them, and 0 for smaller pictures.
    if (c.vsize > 2800) b.put(5, 3);
    if (c.dp) b.put(77, 7);
    b.put(31, 5).put(c.ext_bit, 1);
    // After the flag come intra_slice and seven further bits (8 in all), then one extra
    // information byte with its leading 1 and a closing 0 (10 in all).
    if (c.ext_bit) b.put(1, 1).put(1, 1).put(0x2A, 6).put(1, 1).put(0xAB, 8).put(0, 1);
    // Filler of ones behind the header: reading too far would still find data and show up in the
    // consumed count.
    b.put(0xFFFFFF, 24);
    Stream s(*this, b.str());
    d->base.is_mpeg2 = c.mpeg2;
    d->base.q_scale_type = c.q_scale_type;
    d->base.scalable_mode = c.dp ? SC_DP : SC_NONE;
    d->vertical_size = c.vsize;
    EXPECT_EQ(d->slice_header(), c.vsize > 2800 ? 5 : 0);
    EXPECT_EQ(d->base.quantizer_scale, c.scale);
    EXPECT_EQ(s.consumed(), c.bits);
    EXPECT_EQ(d->base.intra_slice, c.ext_bit);
    if (c.dp) {
      EXPECT_EQ(d->base.priority_breakpoint, 77);
    }
  }
}

TEST_F(HeaderParser, SpatialScalableOffsetsAndPictureDisplayCounts) {
  // Offsets are 15-bit two's complement numbers: 0x7FFF is 32767 - 32768 = -1, 16383 is the
  // largest positive value and 16384 the most negative, -16384.
  struct Off {
    unsigned code;
    int value;
  } offs[] = {{0x7FFF, -1}, {16383, 16383}, {16384, -16384}, {0, 0}};
  for (auto &o : offs) {
    Bits b;
    b.put(9, 10).put(1, 1).put(o.code, 15).put(1, 1).put(o.code, 15).put(2, 2).put(1, 1).put(1, 1);
    Stream s(*this, b.str());
    d->picture_spatial_scalable_extension();
    EXPECT_EQ(d->base.has_spatial_extension, 1);
    EXPECT_EQ(d->lower_layer_horizontal_offset, o.value);
    EXPECT_EQ(d->lower_layer_vertical_offset, o.value);
    EXPECT_EQ(d->spatial_temporal_weight_code_table_index, 2);
    // 10 + 1 + 15 + 1 + 15 + 2 + 1 + 1 = 46, the marker bits included.
    EXPECT_EQ(s.consumed(), 46);
  }

  // The number of offset pairs follows the display time of the picture. In an interlaced sequence
  // a field picture has 1, a frame 2, or 3 with repeat_first_field. In a progressive one it is 1,
  // or with repeat_first_field 2 or 3 depending on top_field_first.
  struct Disp {
    int progressive, structure, rff, tff, count;
  } disps[] = {
      {0, 3, 1, 0, 3}, {0, 3, 0, 0, 2}, {0, 1, 1, 1, 1}, {0, 2, 0, 0, 1},
      {1, 3, 0, 1, 1}, {1, 3, 1, 1, 3}, {1, 3, 1, 0, 2},
  };
  for (auto &disp : disps) {
    Bits b;
    // Three pairs of 34 bits are always present, so the consumed count shows how many of them the
    // parser took.
    for (int i = 0; i < 3; i++) b.put(0x8000 + i, 16).put(1, 1).put(100 + i, 16).put(1, 1);
    Stream s(*this, b.str());
    d->progressive_sequence = disp.progressive;
    d->picture_structure = disp.structure;
    d->repeat_first_field = disp.rff;
    d->top_field_first = disp.tff;
    d->picture_display_extension();
    EXPECT_EQ(s.consumed(), 34 * disp.count);
    EXPECT_EQ(d->frame_center_horizontal_offset[disp.count - 1], 0x8000 + disp.count - 1);  // not sign-extended
  }
}

TEST_F(HeaderParser, FrameNumberingAcrossGopsAndTemporalReferenceWraps) {
  d->ld = &d->base;
  // Feeds one picture straight to the numbering code without any stream. ld must point to base,
  // since pictures of the other layer are not counted.
  auto pic = [this](int tr, int type) {
    d->temporal_reference = tr;
    d->picture_coding_type = type;
    d->Update_Temporal_Reference_Tacking_Data();
    return d->True_Framenum;
  };
  // A GOP after pictures numbered up to 49 restarts numbering at 50.
  for (int i = 0; i < 50; i++) pic(i, i == 0 ? I_TYPE : P_TYPE);
  // Sets by hand the state that a GOP header leaves: after pictures 0 to 49 the maximum is 49, so
  // the new base is 50 and reference 2 becomes frame 52.
  d->Temporal_Reference_GOP_Reset = 1;
  d->Temporal_Reference_Base = d->True_Framenum_max + 1;
  EXPECT_EQ(pic(2, I_TYPE), 52);
  EXPECT_EQ(pic(0, B_TYPE), 50);

  // No GOP headers: 1022, 1023, then an I picture with 1 after B pictures.
  dectest::renew(*this);
  d->ld = &d->base;
  EXPECT_EQ(pic(1022, I_TYPE), 1022);
  EXPECT_EQ(pic(1023, P_TYPE), 1023);
  // Temporal references have 10 bits and wrap at 1024: reference 1 after 1023 means 1024 + 1 =
  // 1025. The B picture with reference 0 belongs to the same new cycle and gets 1024.
  EXPECT_EQ(pic(1, I_TYPE), 1025);
  EXPECT_EQ(pic(0, B_TYPE), 1024);
  EXPECT_EQ(pic(4, P_TYPE), 1028);  // the base moves up, the wrap flag clears
  EXPECT_EQ(pic(2, B_TYPE), 1026);
  // The maximum is that of the P picture; the B picture after it has a lower number and must not
  // pull it down.
  EXPECT_EQ(d->True_Framenum_max, 1028);

  // Only the base layer counts.
  d->ld = &d->enhan;
  d->temporal_reference = 900;
  d->Update_Temporal_Reference_Tacking_Data();
  // Still the number of the last base picture, whatever reference the enhancement layer shows.
  EXPECT_EQ(d->True_Framenum, 1026);
  d->ld = &d->base;
}

TEST_F(HeaderParser, ExtraInformationAndReservedExtensions) {
  Bits b;
  // Two information bytes, each announced by a 1, and a closing 0. The two ones at the end check
  // that reading stops directly after that 0.
  b.put(1, 1).put(0xAA, 8).put(1, 1).put(0xBB, 8).put(0, 1).put(0x3, 2);
  {
    // The inner block ends this Stream before the next one renews the decoder.
    Stream s(*this, b.str());
    EXPECT_EQ(d->extra_bit_information(), 2);
    EXPECT_EQ(d->Get_Bits(2), 3u);
  }
  Bits r;
  // Extension 6 has a payload the parser does not know, and the other two are empty; in both
  // situations it has to find the next start code. The picture start code ends the loop.
  r.ext(6).put(0xFFFF, 16).ext(0).ext(11).code(0x00);
  Stream s(*this, r.str());
  dectest::LogEnv log;
  // Messages go through the decoder's environment, so the log has to be attached after the Stream
  // is built and before parsing.
  d->env = &log;
  d->extension_and_user_data();
  EXPECT_EQ(log.text,
            "reserved extension start code ID 6\nreserved extension start code ID 0\n"
            "reserved extension start code ID 11\n");
  EXPECT_EQ(d->Show_Bits(32), PICTURE_START_CODE);  // left unread
}


using HeaderErrors = HeaderTest;

TEST_F(HeaderErrors, TemporalScalabilityEndsTheDecoding) {
  Bits seq;
  // Scalable mode 3 in the sequence extension is temporal scalability. The picture-level extension
  // 10, further down, is refused separately with a message of its own.
  seq.sequence_header(176, 144).sequence_extension(1, 1).ext(5).put(3, 2).put(1, 4).picture(0, 1);
  EXPECT_CORE_EXIT(parse_all(seq.str()), 1,
              "^temporal scalability not implemented\n$");
  Bits pic;
  pic.sequence_header(176, 144).sequence_extension(1, 1).picture(0, 1).ext(10).put(0, 8);
  EXPECT_CORE_EXIT(parse_all(pic.str()), 1,
              "^temporal scalability not supported\n$");
}

TEST_F(HeaderParser, SequenceScalableExtensionModes) {
  for (int mode = 0; mode < 3; mode++) {
    Bits b;
    b.sequence_header(352, 288).sequence_extension(1, 1).ext(5).put(mode, 2).put(3, 4);
    // Only mode 1, spatial scalability, carries lower layer data: a 176x144 size with a marker bit
    // between the two numbers, then the factors 1/2 horizontally and 1/2 vertically.
    if (mode == 1) b.put(176, 14).put(1, 1).put(144, 14).put(1, 5).put(2, 5).put(1, 5).put(2, 5);
    b.picture(0, 1);
    Stream s(*this, b.str());
    ASSERT_EQ(d->Get_Hdr(), 1);
    // The stored value is the transmitted mode plus one, which leaves a value free for a sequence
    // without scalability.
    EXPECT_EQ(d->base.scalable_mode, mode + 1);
    EXPECT_EQ(d->layer_id, 3);
    if (mode == 1) {
      EXPECT_EQ(d->lower_layer_prediction_horizontal_size, 176);
      EXPECT_EQ(d->lower_layer_prediction_vertical_size, 144);
      EXPECT_EQ(d->vertical_subsampling_factor_n, 2);
    }
  }
}

// ---------------------------------------------------------------------------
// Geometry and frame stores.

using DecodingLoop = HeaderTest;

TEST_F(DecodingLoop, GeometryAndZeroFilledStores) {
  // An interlaced MPEG-2 height is rounded up to 32 lines so that each field holds whole
  // macroblocks: 486 gives 512 lines or 32 rows, while the same height in progressive mode gives
  // 496 lines or 31 rows. The MPEG-1 case asks for 4:4:4 and must still come out as 4:2:0.
  struct Case {
    int mpeg2, h, v, progressive, chroma;
    int mb_w, mb_h, cw, ch, blocks;
  } cases[] = {
      {1, 720, 480, 0, 1, 45, 30, 360, 240, 6}, {1, 720, 486, 0, 1, 45, 32, 360, 256, 6},
      {1, 720, 486, 1, 1, 45, 31, 360, 248, 6}, {1, 176, 144, 1, 2, 11, 9, 88, 144, 8},
      {1, 100, 20, 0, 3, 7, 2, 112, 32, 12},    {0, 352, 240, 0, 3, 22, 15, 176, 120, 6},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.v));
    dectest::renew(*this);
    d->base.is_mpeg2 = c.mpeg2;
    d->horizontal_size = c.h;
    d->vertical_size = c.v;
    d->progressive_sequence = c.progressive;
    d->chroma_format = c.chroma;
    // Derives the geometry and allocates the stores from the fields set above, so those must be
    // complete before the call.
    d->Initialize_Sequence();
    EXPECT_EQ(d->mb_width, c.mb_w);
    EXPECT_EQ(d->mb_height, c.mb_h);
    EXPECT_EQ(d->Coded_Picture_Width, 16 * c.mb_w);
    EXPECT_EQ(d->Coded_Picture_Height, 16 * c.mb_h);
    EXPECT_EQ(d->Chroma_Width, c.cw);
    EXPECT_EQ(d->Chroma_Height, c.ch);
    EXPECT_EQ(d->block_count, c.blocks);
    if (!c.mpeg2) {
      EXPECT_EQ(d->chroma_format, CHROMA420);
      EXPECT_EQ(d->progressive_frame, 1);
      EXPECT_EQ(d->picture_structure, FRAME_PICTURE);
      EXPECT_EQ(d->frame_pred_frame_dct, 1);
      EXPECT_EQ(d->matrix_coefficients, 5);
    }
    for (int cc = 0; cc < 3; cc++) {
      // Luminance and chroma planes differ in size; the product is formed in long from the coded
      // size, not from the picture size in the header.
      long size = cc ? static_cast<long>(d->Chroma_Width) * d->Chroma_Height
                     : static_cast<long>(d->Coded_Picture_Width) * d->Coded_Picture_Height;
      for (unsigned char *p : {d->backward_reference_frame[cc], d->forward_reference_frame[cc], d->auxframe[cc]}) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0] | p[size - 1], 0);  // whole plane addressable, zero-filled
      }
    }
    // Substitution and spatial scalability are both off, so their stores must not be allocated.
    EXPECT_EQ(d->substitute_frame[0], nullptr);
    EXPECT_EQ(d->llframe0[0], nullptr);
    // Must reset the MPEG-2 flag along with the stores, so that a following sequence without an
    // extension is taken as MPEG-1.
    d->Deinitialize_Sequence();
    EXPECT_EQ(d->base.is_mpeg2, 0);
    EXPECT_EQ(d->backward_reference_frame[0], nullptr);
  }
}

TEST_F(DecodingLoop, SubstitutionAndSpatialStores) {
  d->base.is_mpeg2 = 1;
  d->horizontal_size = 352;
  d->vertical_size = 288;
  d->progressive_sequence = 1;
  d->chroma_format = 1;
  d->Ersatz_Flag = 1;
  d->base.scalable_mode = SC_SPAT;
  d->lower_layer_prediction_horizontal_size = 176;
  // An odd height makes rounding visible: the chroma plane of the lower layer is taken as 176 *
  // 145 / 4 = 6380 bytes.
  d->lower_layer_prediction_vertical_size = 145;
  d->horizontal_subsampling_factor_m = 1;
  d->horizontal_subsampling_factor_n = 2;
  d->vertical_subsampling_factor_m = 1;
  d->vertical_subsampling_factor_n = 2;
  d->Initialize_Sequence();
  EXPECT_EQ(d->substitute_frame[2][176 * 144 - 1], 0);
  EXPECT_EQ(d->llframe0[0][176 * 145 - 1] | d->llframe1[0][176 * 145 - 1], 0);
  EXPECT_EQ(d->llframe1[1][176 * 145 / 4 - 1], 0);
  // The intermediate store keeps the lower layer's width but has the upsampled height: 145 lines
  // times 2/1 are 290.
  EXPECT_EQ(d->lltmp[176 * 290 - 1], 0);
  EXPECT_EQ(d->llframe_size, 176u * 145);
  EXPECT_EQ(d->lltmp_size, 176u * 290);
  d->Deinitialize_Sequence();
  // The sizes are cleared together with the pointers, so that none describes a store that is gone.
  EXPECT_EQ(d->llframe_size, 0u);
  EXPECT_EQ(d->lltmp, nullptr);
}



using DecodingLoopErrors = HeaderTest;

TEST_F(DecodingLoopErrors, AbsurdSizesAndScalabilityModesAreRefused) {
  // The arguments are the call, the expected exit status and a pattern for the message. A zero
  // width or height is refused at the first frame store; the last spatial case, with factor 1/2,
  // shows that the setup itself is acceptable.
  EXPECT_CORE_EXIT(init_sequence(0, 144, 1, -1), 1,
              "^backward_reference_frame\\[\\] malloc failed\n$");
  EXPECT_CORE_EXIT(init_sequence(176, 0, 1, -1), 1,
              "^backward_reference_frame\\[\\] malloc failed\n$");
  EXPECT_CORE_EXIT(init_sequence(176, 144, 1, 0), 1,
              "^unusable lower layer geometry \\(176x144, factors 1/2 0/2\\)\n$");
  EXPECT_CORE_EXIT(init_sequence(176, 144, 0, -1), 1, "chroma_format 0");
  EXPECT_CORE_EXIT(init_sequence(176, 144, 1, 1), 0, "");

  // Of the pairs tried here, two streams are accepted with an SNR enhancement layer or with a data
  // partitioned base; neither mode set, or a spatial enhancement layer, is refused.
  EXPECT_CORE_EXIT(two_streams(SC_NONE, SC_NONE), 1,
              "^unsupported scalability mode\n$");
  EXPECT_CORE_EXIT(two_streams(SC_NONE, SC_SPAT), 1,
              "^unsupported scalability mode\n$");
  EXPECT_CORE_EXIT(two_streams(SC_NONE, SC_SNR), 0, "");
  EXPECT_CORE_EXIT(two_streams(SC_DP, SC_NONE), 0, "");
}


TEST_F(DecodingLoopErrors, RepeatedSequenceHeaderMustKeepTheFormat) {
  EXPECT_CORE_EXIT(repeated_header(176, 144, 1), 0, "");
  const char *msg = "^sequence header changes the picture format inside a sequence\n$";
  EXPECT_CORE_EXIT(repeated_header(352, 144, 1), 1, msg);
  EXPECT_CORE_EXIT(repeated_header(176, 160, 1), 1, msg);
  // A width of 170 still needs 11 macroblocks, just like 176, yet it is refused: the comparison is
  // on the picture size, not on the size of the stores.
  EXPECT_CORE_EXIT(repeated_header(170, 144, 1), 1, msg);
  EXPECT_CORE_EXIT(repeated_header(176, 144, 2), 1, msg);
}

// ---------------------------------------------------------------------------
// Streams made by ffmpeg.

class FfmpegHeaders : public dectest::DecoderTest {
 protected:
  // Skipping in SetUp() keeps the test body from running, so the tests can rely on ffmpeg being
  // there.
  void SetUp() override {
    if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  }
  // Each call writes the same v.bin, so only the returned string survives the next one. The status
  // is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string make(const std::string &args) {
    std::string out = dir.file("v.bin");
    auto r = qvtest::sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 " +
                        args + " " + out);
    EXPECT_EQ(r.status, 0) << r.err;
    return qvtest::read_file(out);
  }
  TempDir dir;
};

TEST_F(FfmpegHeaders, FieldsMatrixAndPictureTypesReadBack) {
  std::ostringstream m;
  int want[64];
  for (int i = 0; i < 64; i++) {
    // Values run from 9 to 58 in raster order, with 8 for the DC entry. They are compared with the
    // stored matrix as they are, without zigzag_to_raster().
    want[i] = i == 0 ? 8 : 9 + (i * 7) % 50;
    m << (i ? "," : "") << want[i];
  }
  std::string es = make("-frames:v 9 -g 6 -bf 2 -c:v mpeg2video -intra_matrix " + m.str() +
                        " -f mpeg2video");
  Stream s(*this, es);
  std::string types;
  while (d->Get_Hdr()) {
    // Uses the coding type as an index: 1 is I, 2 is P, 3 is B and 4 is D.
    types += " IPBD"[d->picture_coding_type];
    if (d->picture_coding_type == P_TYPE) {
      EXPECT_NE(d->f_code[0][0], 15);
      EXPECT_EQ(d->f_code[1][0], 15);
    }
    if (d->picture_coding_type == I_TYPE) {
      EXPECT_EQ(d->f_code[0][0], 15);
    }
  }
  // Coded order, not display order: the frames are 0, 3, 1, 2, 6, 4, 5, 8, 7, because each B
  // picture follows both of its references.
  EXPECT_EQ(types, "IPBBIBBPB");
  EXPECT_EQ(d->horizontal_size, 176);
  EXPECT_EQ(d->vertical_size, 144);
  EXPECT_EQ(d->frame_rate_code, 3);
  EXPECT_EQ(d->base.is_mpeg2, 1);
  EXPECT_EQ(d->chroma_format, 1);
  EXPECT_EQ(d->picture_structure, FRAME_PICTURE);
  EXPECT_EQ(vec(d->base.intra_quantizer_matrix), std::vector<int>(want, want + 64));
}

TEST_F(FfmpegHeaders, MpegOneStreamKeepsDefaults) {
  std::string es = make("-frames:v 4 -g 2 -bf 0 -r 30000/1001 -c:v mpeg1video -f mpeg1video");
  Stream s(*this, es);
  std::string types;
  while (d->Get_Hdr()) types += " IPBD"[d->picture_coding_type];
  EXPECT_EQ(types, "IPIP");
  EXPECT_EQ(d->base.is_mpeg2, 0);
  // Code 4 stands for 30000/1001 frames per second.
  EXPECT_EQ(d->frame_rate_code, 4);
  EXPECT_EQ(vec(d->base.non_intra_quantizer_matrix), std::vector<int>(64, 16));
  EXPECT_EQ(vec(d->base.intra_quantizer_matrix),
            std::vector<int>(default_intra_quantizer_matrix, default_intra_quantizer_matrix + 64));
}

TEST_F(FfmpegHeaders, SizeMayChangeOnlyAfterASequenceEndCode) {
  std::string a = make("-frames:v 3 -c:v mpeg2video -f mpeg2video");
  std::string b = qvtest::read_file(dir.file("v.bin"));
  auto r = qvtest::sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 "
                      "-frames:v 3 -c:v mpeg2video -f mpeg2video " + dir.file("w.bin"));
  ASSERT_EQ(r.status, 0) << r.err;
  b = qvtest::read_file(dir.file("w.bin"));
  // The explicit length 4 is needed because the literal starts with zero bytes, at which a plain C
  // string would end.
  qvtest::write_file(dir.file("ok.m2v"), a + std::string("\x00\x00\x01\xB7", 4) + b);
  qvtest::write_file(dir.file("bad.m2v"), a + b);
  // Frame numbers continue into the second sequence, whose stores have the
  // new size; the last frame of each sequence is written, also at the end
  // of a stream without a sequence end code.
  auto ok = qvtest::run({QV_VIDUNPACK, "-b", dir.file("ok.m2v"), "-o0", dir.file("r%d")});
  EXPECT_EQ(ok.status, 0) << ok.err;
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(qvtest::read_file(dir.file("r" + std::to_string(i) + ".Y")).size(),
              i < 3 ? 176u * 144 : 352u * 288)
        << i;
  // Three frames from each sequence give numbers 0 to 5; a seventh file would mean that a frame
  // was written twice.
  EXPECT_FALSE(qvtest::file_exists(dir.file("r6.Y")));
  auto bad = qvtest::run({QV_VIDUNPACK, "-b", dir.file("bad.m2v")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("sequence header changes the picture format inside a sequence\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Streams of our own encoder: every header field reads back as written.

// An example parameter file with the first value of some lines replaced.
std::string par_file(const std::string &example, const std::map<int, std::string> &values) {
  // Replaces by line number, counted from 1; an entry for a line beyond the end of the example has
  // no effect.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/examples/" + example);
  std::string line, out;
  for (int n = 1; std::getline(in, line); n++) {
    auto it = values.find(n);
    // The examples keep their values in the first 16 columns.
    if (it != values.end()) line = it->second + "  " + line.substr(std::min<size_t>(line.size(), 16));
    out += line + "\n";
  }
  return out;
}

using EncoderStreams = HeaderTest;

TEST_F(EncoderStreams, MpegTwoHeaderFieldsReadBack) {
  TempDir tmp;
  // Runs in the temporary directory, as does the encoder later, so the relative names in the
  // parameter file resolve there.
  auto gen = qvtest::run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "176", "-h", "144", "-n", "7",
                          "-m", "objects", "f%03d"},
                         tmp.path());
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string matrix;
  int natural[64];
  for (int i = 0; i < 64; i++) {
    // Written in raster order, 8 for DC and 10 to 79 for the rest, and read back the same way: the
    // encoder does the zig-zag reordering for the stream.
    natural[i] = i == 0 ? 8 : 10 + (i * 13) % 70;
    matrix += std::to_string(natural[i]) + (i % 8 == 7 ? "\n" : " ");
  }
  qvtest::write_file(tmp.file("intra.mat"), matrix);
  qvtest::write_file(tmp.file("p.par"),
                     par_file("mpeg2_pal.par",
                              {{2, "f%03d"}, {4, "intra.mat"}, {6, "p.stat"}, {8, "7"},
                               {10, "01:02:03:04"}, {11, "6"}, {12, "3"}, {15, "176"}, {16, "144"},
                               {17, "3"}, {19, "2000000.0"}, {20, "100"}, {27, "2"},
                               {28, "1"}, {29, "1"}, {30, "1"}, {31, "170"}, {32, "140"},
                               {33, "1"}, {34, "0"}, {37, "0 1 0"}, {38, "1 0 1"},
                               {39, "0 1 1"}}));
  auto enc = qvtest::run({QV_VIDPACK, "p.par", "out.m2v"}, tmp.path());
  ASSERT_EQ(enc.status, 0) << enc.err;

  Stream s(*this, qvtest::read_file(tmp.file("out.m2v")));
  std::string types;
  bool first = true;
  while (d->Get_Hdr()) {
    if (first) {
      EXPECT_EQ(d->horizontal_size, 176);
      EXPECT_EQ(d->vertical_size, 144);
      EXPECT_EQ(d->aspect_ratio_information, 3);
      EXPECT_EQ(d->frame_rate_code, 3);
      // The header counts in units of 400 bits per second: 2000000 / 400 = 5000.
      EXPECT_EQ(d->bit_rate_value, 5000);
      EXPECT_EQ(d->vbv_buffer_size, 100);
      EXPECT_EQ(d->base.is_mpeg2, 1);
      EXPECT_EQ(d->profile_and_level_indication, 0x48);
      EXPECT_EQ(d->progressive_sequence, 0);
      EXPECT_EQ(d->chroma_format, 1);
      EXPECT_EQ(d->video_format, 2);
      EXPECT_EQ(d->color_primaries, 1);
      EXPECT_EQ(d->transfer_characteristics, 1);
      EXPECT_EQ(d->matrix_coefficients, 1);
      EXPECT_EQ(d->display_horizontal_size, 170);
      EXPECT_EQ(d->display_vertical_size, 140);
      EXPECT_EQ((std::vector<int>{d->hour, d->minute, d->sec, d->frame}), (std::vector<int>{1, 2, 3, 4}));
      EXPECT_EQ(vec(d->base.intra_quantizer_matrix), std::vector<int>(natural, natural + 64));
      EXPECT_EQ(vec(d->base.non_intra_quantizer_matrix), std::vector<int>(64, 16));
      first = false;
    }
    int t = d->picture_coding_type;
    // Guards the string index on the next line; a failed ASSERT leaves the test at once.
    ASSERT_TRUE(t >= 1 && t <= 3);
    types += " IPB"[t];
    EXPECT_EQ(d->intra_dc_precision, 1);
    EXPECT_EQ(d->top_field_first, 0);
    EXPECT_EQ(d->picture_structure, FRAME_PICTURE);
    // The triple 0 1 0 sets this flag for P pictures only; 1 0 1 for the VLC format and 0 1 1 for
    // the scan give the two checks that follow.
    EXPECT_EQ(d->base.q_scale_type, t == P_TYPE);
    EXPECT_EQ(d->intra_vlc_format, t != P_TYPE);
    EXPECT_EQ(d->base.alternate_scan, t != I_TYPE);
    if (t == P_TYPE) {
      EXPECT_EQ((std::vector<int>{d->f_code[0][0], d->f_code[0][1], d->f_code[1][0], d->f_code[1][1]}),
                (std::vector<int>{2, 2, 15, 15}));
    }
    if (t == B_TYPE) {
      EXPECT_EQ((std::vector<int>{d->f_code[0][0], d->f_code[0][1], d->f_code[1][0], d->f_code[1][1]}),
                (std::vector<int>{1, 1, 1, 1}));
    }
  }
  // Coded order again: the P picture three frames ahead comes before the two B pictures that refer
  // to it.
  EXPECT_EQ(types.substr(0, 4), "IPBB");
  EXPECT_EQ(types.size(), 7u);
}

TEST_F(EncoderStreams, MpegOneHeaderFieldsReadBack) {
  TempDir tmp;
  auto gen = qvtest::run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "176", "-h", "144", "-n", "4",
                          "-m", "pan", "f%03d"},
                         tmp.path());
  ASSERT_EQ(gen.status, 0) << gen.err;
  qvtest::write_file(tmp.file("p.par"),
                     par_file("mpeg1_cif.par", {{2, "f%03d"}, {6, "p.stat"}, {8, "4"}, {11, "6"},
                                                {12, "3"}, {15, "176"}, {16, "144"}, {18, "4"}}));
  auto enc = qvtest::run({QV_VIDPACK, "p.par", "out.m1v"}, tmp.path());
  ASSERT_EQ(enc.status, 0) << enc.err;
  Stream s(*this, qvtest::read_file(tmp.file("out.m1v")));
  std::string types;
  while (d->Get_Hdr()) {
    // The clamp keeps the index inside the string even for an unexpected coding type.
    types += " IPB"[std::clamp(d->picture_coding_type, 0, 3)];
    EXPECT_EQ(d->base.is_mpeg2, 0);
    if (d->picture_coding_type == P_TYPE) {
      EXPECT_EQ(d->forward_f_code, 2);
    }
    if (d->picture_coding_type == B_TYPE) {
      EXPECT_EQ(d->forward_f_code, 1);
      EXPECT_EQ(d->backward_f_code, 1);
    }
  }
  EXPECT_EQ(types, "IPBB");
  EXPECT_EQ(d->horizontal_size, 176);
  EXPECT_EQ(d->vertical_size, 144);
  EXPECT_EQ(d->aspect_ratio_information, 8);
  EXPECT_EQ(d->frame_rate_code, 4);
  EXPECT_EQ(vec(d->base.non_intra_quantizer_matrix), std::vector<int>(64, 16));
}

TEST_F(DecodingLoop, ClipTable) {
  // Fills the table behind Clip, which points into its middle so that negative indices are valid.
  // The values tried include both ends, -384 and 639, and the limits 0 and 255.
  d->Initialize_Decoder();
  for (int i : {-384, -1, 0, 1, 100, 255, 256, 639})
    EXPECT_EQ(Clip[i], i < 0 ? 0 : (i > 255 ? 255 : i)) << i;
}

}  // namespace
