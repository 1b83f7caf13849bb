// Picture substitution: which picture is read into which reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/subspic.h"
#include "tests/testutil.h"

namespace {

using namespace dec;

// These tests fill picture files with known constant values, let the decoder read them into
// caller-owned planes, and tell from the samples which picture landed where. A Store takes its
// plane sizes from the decoder, so the geometry must be set before one is built. Its fill value
// marks planes that were not written. Besides the choice of picture, the tests cover offsets in a
// concatenated file, a missing component, field copies and a refused name pattern.
struct Store {
  std::vector<unsigned char> p[3];
  unsigned char *planes[3];
  explicit Store(const Decoder &d, int fill = 0) {
    p[0].assign((size_t)d.Coded_Picture_Width * d.Coded_Picture_Height, (unsigned char)fill);
    for (int c = 1; c < 3; c++)
      p[c].assign((size_t)d.Chroma_Width * d.Chroma_Height, (unsigned char)fill);
    for (int c = 0; c < 3; c++) planes[c] = p[c].data();
  }
};

struct SubsTest : dectest::DecoderTest {
  void geometry(int w, int h) {
    d->Coded_Picture_Width = w;
    d->Coded_Picture_Height = h;
    d->Chroma_Width = w / 2;
    d->Chroma_Height = h / 2;
    d->chroma_format = CHROMA420;
  }
  // Substitution pictures k: every sample of plane c equals 10 * k + c.
  void write_pictures(const std::string &base, int count) {
    for (int k = 0; k < count; k++)
      for (int c = 0; c < 3; c++) {
        size_t n = c ? (size_t)d->Chroma_Width * d->Chroma_Height
                     : (size_t)d->Coded_Picture_Width * d->Coded_Picture_Height;
        // The names are base, picture number and component suffix, so a pattern such as "s%d"
        // without a suffix finds them.
        qvtest::write_file(base + std::to_string(k) + (c == 0 ? ".Y" : c == 1 ? ".U" : ".V"),
                           std::string(n, (char)(10 * k + c)));
      }
  }
};


using Substitution = SubsTest;

TEST_F(Substitution, IPBBReadsPicturesZeroThenThree) {
  geometry(16, 16);
  qvtest::TempDir dir;
  write_pictures(dir.file("s"), 4);
  // 255 occurs in none of the four pictures, whose samples run from 0 to 32, so it shows that a
  // reference was left alone.
  Store sub(*d), fwd(*d, 255), bwd(*d, 255);
  for (int c = 0; c < 3; c++) {
    d->substitute_frame[c] = sub.planes[c];
    d->forward_reference_frame[c] = fwd.planes[c];
    d->backward_reference_frame[c] = bwd.planes[c];
  }
  std::snprintf(d->Substitute_Picture_Filename, sizeof d->Substitute_Picture_Filename, "%s",
                dir.file("s%d").c_str());
  d->Big_Picture_Flag = 0;
  d->picture_structure = FRAME_PICTURE;
  d->Second_Field = 0;

  struct Pic {
    int type, tref, n, s;
    int fwd_after, bwd_after;  // sample 0 of plane 0 after the call
  } pics[] = {{I_TYPE, 0, 0, 0, 255, 255},
              {P_TYPE, 3, 1, 1, 0, 255},
              {B_TYPE, 1, 2, 2, 0, 30},
              {B_TYPE, 2, 3, 3, 0, 30}};
  for (auto &p : pics) {
    d->picture_coding_type = p.type;
    d->temporal_reference = p.tref;
    if (p.type == B_TYPE) fwd.p[0][0] = 0;  // only B pictures leave it alone
    d->Substitute_Frame_Buffer(p.n, p.s);
    EXPECT_EQ(fwd.p[0][0], p.fwd_after) << "picture " << p.tref;
    EXPECT_EQ(bwd.p[0][0], p.bwd_after) << "picture " << p.tref;
  }
  // 10 * 3 + 2: the V plane came from picture 3 too, not only the luma checked above.
  EXPECT_EQ(bwd.p[2][5], 32);
}

TEST_F(Substitution, ConcatenatedFileOffsets) {
  geometry(352, 288);
  const size_t frame = 352 * 288 * 3 / 2;
  EXPECT_EQ(frame, 152064u);
  qvtest::TempDir dir;
  std::string big;
  // Values start at 1, so the zero fill of the Store cannot pass for picture data.
  for (int k = 0; k < 3; k++) big += std::string(frame, (char)(k + 1));
  qvtest::write_file(dir.file("all.yuv"), big);
  Store s(*d);
  ASSERT_EQ(d->Extract_Components(dir.file("all.yuv").c_str(), s.planes, 2), 0);
  // Index 2 starts at byte 2 * 152064 = 304128. Checking the first Y and the last V sample covers
  // both ends of that frame.
  EXPECT_EQ(s.p[0][0], 3);
  EXPECT_EQ(s.p[2].back(), 3);
  // A file that cannot be opened is reported through the return value instead of ending the run.
  EXPECT_EQ(d->Extract_Components(dir.file("none.yuv").c_str(), s.planes, 0), -1);
}

TEST_F(Substitution, MissingComponentIsReportedAndKept) {
  geometry(16, 16);
  qvtest::TempDir dir;
  write_pictures(dir.file("m"), 1);
  std::remove(dir.file("m0.U").c_str());
  // 99 differs from the file values 0, 1 and 2, so a plane that was not read can be recognised.
  Store s(*d, 99);
  qv::MemorySink printed;
  d->out = &printed;
  d->Read_Components(dir.file("m%d").c_str(), s.planes, 0);
  const std::string &out = printed.data;
  // The U plane has 8 * 8 = 64 samples, and -1 stands for the file that could not be opened.
  EXPECT_NE(out.find("was able to read only -1 bytes of 64 of file"), std::string::npos) << out;
  EXPECT_EQ(s.p[0][0], 0);
  EXPECT_EQ(s.p[1][0], 99);
  // V is still read after U has failed.
  EXPECT_EQ(s.p[2][0], 2);
}

TEST_F(Substitution, FieldCopyTakesLinesOfTheSameParity) {
  std::vector<unsigned char> src(4 * 8), dst(4 * 8, 0);
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) src[i * 4 + j] = (unsigned char)i;
  // Bottom field: the destination already points at line 1.
  Copy_Frame(src.data(), dst.data() + 4, 4, 8, 0, 1);
  for (int i = 0; i < 8; i++) { EXPECT_EQ(dst[i * 4], i & 1 ? i : 0) << i; }
}

TEST_F(Substitution, PatternWithOtherConversionsIsRefused) {
  geometry(16, 16);
  Store s(*d);
  for (int c = 0; c < 3; c++) d->substitute_frame[c] = s.planes[c];
  EXPECT_CORE_EXIT(d->Read_Frame("x%s", s.planes, 1), 1, "pattern");
}

}  // namespace
