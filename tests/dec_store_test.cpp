// Frame writers and chroma upsampling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/store.h"
#include "tests/testutil.h"

namespace {

using namespace dec;

// A small decoder geometry with frame stores filled by a function.
struct Frame {
  std::vector<unsigned char> y, u, v;
  // These point into the vectors above. Moving a Frame keeps them valid because the vectors'
  // buffers move along, but a copy would still point into the original.
  unsigned char *planes[3];
};

// Shared by the writer and the upsampling tests. set_geometry has to run before make_frame, which
// sizes its planes from the decoder's coded and chroma dimensions.
struct StoreTest : dectest::DecoderTest {
  void set_geometry(int w, int h, int cf, int mpeg2) {
    d->horizontal_size = w;
    d->vertical_size = h;
    d->chroma_format = cf;
    // Sizes round up to whole macroblocks: 352 gives 22 and stays 352, while a width of 17 would
    // give 2 and a coded width of 32.
    d->mb_width = (w + 15) / 16;
    d->mb_height = (h + 15) / 16;
    d->Coded_Picture_Width = 16 * d->mb_width;
    d->Coded_Picture_Height = 16 * d->mb_height;
    // 4:2:0 halves both chroma dimensions, 4:2:2 only the width, and 4:4:4 neither.
    d->Chroma_Width = cf == CHROMA444 ? d->Coded_Picture_Width : d->Coded_Picture_Width >> 1;
    d->Chroma_Height = cf == CHROMA420 ? d->Coded_Picture_Height >> 1 : d->Coded_Picture_Height;
    d->base.is_mpeg2 = mpeg2;
    // Progressive is the default here, so a test that wants interlaced behaviour must clear these
    // flags after this call.
    d->progressive_sequence = 1;
    d->progressive_frame = 1;
    d->Frame_Store_Flag = 0;
    d->matrix_coefficients = 5;
  }
  Frame make_frame(int yv, int uv, int vv) {
    Frame f;
    f.y.assign((size_t)d->Coded_Picture_Width * d->Coded_Picture_Height, (unsigned char)yv);
    f.u.assign((size_t)d->Chroma_Width * d->Chroma_Height, (unsigned char)uv);
    f.v.assign((size_t)d->Chroma_Width * d->Chroma_Height, (unsigned char)vv);
    f.planes[0] = f.y.data();
    f.planes[1] = f.u.data();
    f.planes[2] = f.v.data();
    return f;
  }
};


using Writers = StoreTest;

TEST_F(Writers, TgaAndPpmHeadersAndMidGrey) {
  set_geometry(352, 288, CHROMA420, 1);
  Frame f = make_frame(128, 128, 128);
  qvtest::TempDir dir;
  std::string pat = dir.file("pic%d");
  std::snprintf(d->Output_Picture_Filename, sizeof d->Output_Picture_Filename, "%s", pat.c_str());

  d->Output_Type = 2;
  d->Write_Frame(f.planes, 7);
  std::string tga = qvtest::read_file(dir.file("pic7.tga"));
  // Width and height are stored low byte first: 96 + 256 = 352 and 32 + 256 = 288.
  const unsigned char head[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 1, 32, 1, 24, 32};
  ASSERT_EQ(tga.size(), 18u + 352 * 288 * 3);
  EXPECT_EQ(std::memcmp(tga.data(), head, 18), 0);
  // Luma 128 lies 112 above black at 16; stretched by 255/219 that is 130.4, stored as 130. Chroma
  // of 128 adds no colour.
  EXPECT_EQ((unsigned char)tga[18], 130);

  d->Output_Type = 3;
  d->Write_Frame(f.planes, 8);
  std::string ppm = qvtest::read_file(dir.file("pic8.ppm"));
  // The three header lines take 3, 8 and 4 bytes, which is why the samples start at byte 15.
  EXPECT_EQ(ppm.substr(0, 15), "P6\n352 288\n255\n");
  ASSERT_EQ(ppm.size(), 15u + 352 * 288 * 3);
  // 4099 leaves remainder 1 when divided by 3, so successive probes move through all three colour
  // components while skipping along the picture.
  for (size_t i = 15; i < ppm.size(); i += 4099) { EXPECT_EQ((unsigned char)ppm[i], 130) << i; }
}

TEST_F(Writers, FieldsGoToTwoFilesUnlessFrameStorage) {
  set_geometry(32, 32, CHROMA420, 1);
  d->progressive_sequence = 0;
  d->progressive_frame = 0;
  Frame f = make_frame(0, 128, 128);
  // Even lines form the top field with 50 and odd lines the bottom field with 200, so a line
  // written to the wrong file changes its contents.
  for (int i = 0; i < 32; i++) std::memset(f.planes[0] + i * 32, i & 1 ? 200 : 50, 32);
  qvtest::TempDir dir;
  // The %c receives the letter that tells the files apart: a and b for the two fields, f for a
  // whole frame.
  std::snprintf(d->Output_Picture_Filename, sizeof d->Output_Picture_Filename, "%s",
                dir.file("rec%d%c").c_str());
  d->Output_Type = 0;
  d->Write_Frame(f.planes, 3);
  std::string a = qvtest::read_file(dir.file("rec3a.Y"));
  std::string b = qvtest::read_file(dir.file("rec3b.Y"));
  ASSERT_EQ(a.size(), 32u * 16);
  ASSERT_EQ(b.size(), 32u * 16);
  EXPECT_EQ(a, std::string(32 * 16, (char)50));
  // Both sides hold the same byte even where char is signed and 200 becomes negative.
  EXPECT_EQ(b, std::string(32 * 16, (char)200));
  // The 16 by 16 chroma plane is split by fields as well, leaving 8 lines in each file.
  EXPECT_EQ(qvtest::read_file(dir.file("rec3a.U")).size(), 16u * 8);

  d->Frame_Store_Flag = 1;
  d->Write_Frame(f.planes, 4);
  // With frame storage on, all 32 lines go into one file although the picture is still interlaced.
  EXPECT_EQ(qvtest::read_file(dir.file("rec4f.Y")).size(), 32u * 32);
  d->Frame_Store_Flag = 0;
}

TEST_F(Writers, SifByteOrderUYVY) {
  set_geometry(16, 16, CHROMA422, 1);
  Frame f = make_frame(0, 10, 20);
  // Luma equals the column number, so the order of the interleaved bytes can be read off directly.
  for (int i = 0; i < 16 * 16; i++) f.y[i] = (unsigned char)(i % 16);
  qvtest::TempDir dir;
  std::snprintf(d->Output_Picture_Filename, sizeof d->Output_Picture_Filename, "%s",
                dir.file("s%d").c_str());
  d->Output_Type = 1;
  d->Write_Frame(f.planes, 0);
  std::string s = qvtest::read_file(dir.file("s0.SIF"));
  // In 4:2:2 each pair of pixels takes one U, two Y and one V, hence two bytes per pixel.
  ASSERT_EQ(s.size(), 16u * 16 * 2);
  const unsigned char first[8] = {10, 0, 20, 1, 10, 2, 20, 3};
  EXPECT_EQ(std::memcmp(s.data(), first, 8), 0);
}

TEST_F(Writers, BadPatternsAreRefusedBeforeWriting) {
  set_geometry(16, 16, CHROMA420, 1);
  d->Output_Type = 0;
  // Apart from a number the writer supplies at most one character, in that order. These patterns
  // would treat the number as a pointer, swap or repeat arguments, or take a field width from
  // them.
  for (const char *pat : {"x%s", "x%n%d", "x%c%d", "x%d%d", "x%*d"}) {
    std::snprintf(d->Output_Picture_Filename, sizeof d->Output_Picture_Filename, "%s", pat);
    SCOPED_TRACE(pat);
    EXPECT_CORE_EXIT(d->Check_Output_Pattern(), 1, "pattern");
  }
}

TEST_F(Writers, NoOutputTypesStillCountOnTheHostLink) {
  // Every stored picture is counted; only PPM output waits for the host and
  // flags the finished file.
  struct Hooks : dec::HostHooks {
    // Each hook appends a letter, so one string records both the number and the order of the
    // calls.
    void count_picture() override { calls += "c"; }
    void wait_ready() override { calls += "w"; }
    void picture_written() override { calls += "p"; }
    std::string calls;
  } hooks;
  d->hooks = &hooks;
  set_geometry(16, 16, CHROMA420, 1);
  Frame f = make_frame(16, 128, 128);
  qvtest::TempDir dir;
  std::snprintf(d->Output_Picture_Filename, sizeof d->Output_Picture_Filename, "%s",
                dir.file("n%d").c_str());
  for (int type : {4, 5, 9}) {
    d->Output_Type = type;
    d->Write_Frame(f.planes, 1);
  }
  EXPECT_EQ(hooks.calls, "ccc");
  EXPECT_FALSE(qvtest::file_exists(dir.file("n1.Y")));
  d->Output_Type = 3;
  d->Write_Frame(f.planes, 2);
  // The string keeps growing: the three earlier counts are followed by one count, one wait and one
  // finished file, in that order.
  EXPECT_EQ(hooks.calls, "ccccwp");
  EXPECT_TRUE(qvtest::file_exists(dir.file("n2.ppm")));
}

using Upsampling = StoreTest;

TEST_F(Upsampling, FlatPlanesStayFlatAndCositedKeepsSamples) {
  for (int mpeg2 : {0, 1})
    for (int prog : {0, 1}) {
      set_geometry(32, 32, CHROMA420, mpeg2);
      d->progressive_frame = prog;
      // The first step doubles the lines, 16 to 32, and the second the columns, so mid has the
      // 4:2:2 size.
      std::vector<unsigned char> src(16 * 16, 77), mid(16 * 32), out(32 * 32);
      d->conv420to422(src.data(), mid.data());
      d->conv422to444(mid.data(), out.data());
      // A flat plane stays flat only if the filter weights add up to one, at the picture edges
      // too.
      for (unsigned char c : out) { ASSERT_EQ(c, 77); }
    }
  set_geometry(32, 32, CHROMA422, 1);
  std::vector<unsigned char> src(16 * 32), out(32 * 32);
  // 37 is odd, so the values run through all 256 bytes before repeating, and a shifted sample is
  // noticed.
  for (size_t i = 0; i < src.size(); i++) src[i] = (unsigned char)(i * 37);
  d->conv422to444(src.data(), out.data());
  // Only even output columns are compared, as they coincide with input samples; the odd ones are
  // interpolated.
  for (int line = 0; line < 32; line++)
    for (int i = 0; i < 16; i++) { ASSERT_EQ(out[line * 32 + 2 * i], src[line * 16 + i]); }
}

TEST_F(Upsampling, InterlacedFilterNeverMixesFields) {
  set_geometry(32, 64, CHROMA420, 1);
  // This must follow set_geometry, which turns the flag on.
  d->progressive_frame = 0;
  const int w = 16, h = 32;
  std::vector<unsigned char> src(w * h, 100), a(w * 2 * h), b(w * 2 * h);
  d->conv420to422(src.data(), a.data());
  // Only bottom-field lines change between the two conversions.
  for (int j = 1; j < h; j += 2)
    for (int x = 0; x < w; x++) src[j * w + x] = (unsigned char)(x * 13 + j * 7);
  d->conv420to422(src.data(), b.data());
  // Even output lines belong to the top field, whose input stayed at 100, so they must match
  // exactly.
  for (int r = 0; r < 2 * h; r += 2)
    for (int x = 0; x < w; x++) { ASSERT_EQ(a[r * w + x], b[r * w + x]) << r; }
}

}  // namespace
