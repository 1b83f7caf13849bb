// Source frame reader, chroma downsampling filters and the reconstruction
// writer, on files generated at test time.
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/hostlink.h"
#include "programs/runtime.h"
#include "encoder/encoder.h"
#include "encoder/readpic.h"
#include "encoder/writepic.h"
#include "testutil.h"

namespace {

using namespace enc;
using qvtest::TempDir;

// Runs the encoder's picture reader, chroma filters and reconstruction writer on small files in
// temporary directories and compares planes, files and error messages. setup() renews the shared
// encoder and derives its geometry, and has to come before alloc(), which sizes the planes from
// it; readframe then fills them through the pointers in Frame. The tests select input by
// inputtype: 0 for separate .Y, .U and .V files, 1 for a single .yuv file, 2 for .ppm. The host
// link tests add a shared memory record, through which frames are awaited, acknowledged or
// aborted. Cases that must end the program do their own set-up inside EXPECT_RUN_ENDS.
unsigned char clip_table[1024];

// The vectors own the samples and p mirrors their addresses in the form the reader and writer
// take. Copying a Frame would leave p pointing into the source, and resizing a plane needs alloc()
// again.
struct Frame {
  std::vector<unsigned char> plane[3];
  unsigned char *p[3];
};

// Geometry as the encoder's set-up derives it from the picture size.
void setup(int hs, int vs, int cf, int progressive = 1) {
  qvtest::fresh_encoder();
  for (int i = -384; i < 640; i++) clip_table[i + 384] = (unsigned char)(i < 0 ? 0 : (i > 255 ? 255 : i));
  // The pointer sits 384 entries in, so clp accepts indices from -384 to 639 and filter results
  // below 0 or above 255 need no branch.
  qvtest::E().clp = clip_table + 384;
  qvtest::E().horizontal_size = hs;
  qvtest::E().vertical_size = vs;
  qvtest::E().chroma_format = cf;
  qvtest::E().prog_seq = qvtest::E().prog_frame = progressive;
  qvtest::E().mb_width = (hs + 15) / 16;
  // Interlaced pictures need an even number of macroblock rows so that each field has whole ones:
  // 240 lines give 15 rows when progressive, but 2 * (271 / 32) = 16 when interlaced.
  qvtest::E().mb_height = progressive ? (vs + 15) / 16 : 2 * ((vs + 31) / 32);
  qvtest::E().width = 16 * qvtest::E().mb_width;
  qvtest::E().height = 16 * qvtest::E().mb_height;
  qvtest::E().chrom_width = cf == CHROMA444 ? qvtest::E().width : qvtest::E().width / 2;
  qvtest::E().chrom_height = cf == CHROMA420 ? qvtest::E().height / 2 : qvtest::E().height;
  qvtest::E().width2 = qvtest::E().width;
  qvtest::E().chrom_width2 = qvtest::E().chrom_width;
  qvtest::E().height2 = qvtest::E().height;
  qvtest::E().matrix_coefficients = 5;
  // Warnings stay on by default; the short file test relies on this switch.
  qvtest::E().quiet = 0;
}

// The fill value marks samples the reader did not touch, so tests choose one that the input would
// not produce.
void alloc(Frame &f, int fill) {
  for (int cc = 0; cc < 3; cc++) {
    f.plane[cc].assign(cc ? (std::size_t)qvtest::E().chrom_width * qvtest::E().chrom_height : (std::size_t)qvtest::E().width * qvtest::E().height,
                       (unsigned char)fill);
    f.p[cc] = f.plane[cc].data();
  }
}

std::string ppm(const std::string &header, const std::vector<unsigned char> &rgb) {
  return header + std::string(rgb.begin(), rgb.end());
}

// ---------------------------------------------------------------------------
// PPM input

TEST(Pbm, GetintSkipsSpaceAndComments) {
  TempDir dir;
  struct {
    const char *text;
    int v1, v2;
  } cases[] = {
      {"12 34 ", 12, 34},
      {"  \t\r\n7\n8\n", 7, 8},
      {"#comment\n5#x\n6 ", 5, 6},
      {"#a\r#b\n 42x9 ", 42, 9},
  };
  // Both numbers come from one reader, so the second call starts where the first stopped: in the
  // last case the x ends 42 and 9 must still be found. That case also has a comment ended by a
  // carriage return alone.
  for (auto &c : cases) {
    std::string name = dir.file("h");
    qvtest::write_file(name, c.text);
    std::unique_ptr<qv::ByteSource> src = qv::PosixFileSystem().open_read(name);
    ASSERT_TRUE(src);
    SourceReader f(*src, qvtest::test_env());
    EXPECT_EQ(pbm_getint(f), c.v1) << c.text;
    EXPECT_EQ(pbm_getint(f), c.v2) << c.text;
  }
}

struct ColourCase {
  int matrix;
  unsigned char r, g, b;
  int y, cb, cr;
};

class PpmColours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(PpmColours, ConvertsByMatrixRow) {
  const ColourCase c = GetParam();
  TempDir dir;
  // 4:4:4 keeps the downsampling filters out, so all three planes can be compared with the
  // converted colour directly, and the extension of a uniform picture has that colour too.
  setup(3, 2, CHROMA444);
  qvtest::E().inputtype = 2;
  qvtest::E().matrix_coefficients = c.matrix;
  // comments before and between the numbers, maximum on its own line
  std::vector<unsigned char> rgb;
  for (int k = 0; k < 6; k++) rgb.insert(rgb.end(), {c.r, c.g, c.b});
  qvtest::write_file(dir.file("f.ppm"), ppm("P6\n# made by hand\n3 # width\n2\n255\n", rgb));
  Frame fr;
  alloc(fr, 0);
  qvtest::E().readframe(dir.file("f").c_str(), fr.p);
  for (int y = 0; y < qvtest::E().height; y++)
    for (int x = 0; x < qvtest::E().width; x++) {
      ASSERT_EQ(fr.plane[0][y * qvtest::E().width + x], c.y) << x << "," << y;
      ASSERT_EQ(fr.plane[1][y * qvtest::E().width + x], c.cb);
      ASSERT_EQ(fr.plane[2][y * qvtest::E().width + x], c.cr);
    }
  EXPECT_TRUE(qvtest::file_exists(dir.file("f.ppm"))) << "deleted only with the host link on";
}

// White gives 234 because luma is scaled by 219 / 256: 255 * 219 / 256 + 16.5 = 234.6, cut to 234.
// White and black look the same under every matrix, so blue tells the rows apart, with luma 32,
// 40, 41 and 35 for matrices 1, 4, 5 and 7.
INSTANTIATE_TEST_SUITE_P(
    Rows, PpmColours,
    ::testing::Values(ColourCase{1, 255, 255, 255, 234, 128, 128},
                      ColourCase{2, 255, 255, 255, 234, 128, 128},
                      ColourCase{4, 255, 255, 255, 234, 128, 128},
                      ColourCase{7, 255, 255, 255, 234, 128, 128},
                      ColourCase{5, 0, 0, 0, 16, 128, 128}, ColourCase{1, 0, 0, 0, 16, 128, 128},
                      ColourCase{5, 0, 0, 255, 41, 240, 110},
                      ColourCase{6, 255, 0, 0, 81, 90, 240},
                      ColourCase{5, 200, 100, 50, 122, 91, 175},
                      ColourCase{1, 0, 0, 255, 32, 240, 118},
                      ColourCase{4, 0, 0, 255, 40, 240, 110},
                      ColourCase{7, 0, 0, 255, 35, 240, 116}));

// Pixels distinct per position, so the picture's placement and the
// extension are visible; 4:2:0 exercises both filters on the work planes.
TEST(Ppm, PlacesPictureAndExtendsIt) {
  TempDir dir;
  setup(5, 3, CHROMA444);
  std::vector<unsigned char> rgb;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++) {
      // The largest value is 20 * 4 + 70 * 2 = 220, so nothing wraps and all fifteen pixels stay
      // different.
      unsigned char v = (unsigned char)(20 * x + 70 * y);
      rgb.insert(rgb.end(), {v, v, v});
    }
  qvtest::write_file(dir.file("g.ppm"), ppm("P6\r5 3\r255\n", rgb));
  Frame fr;
  alloc(fr, 0);
  qvtest::E().read_ppm(dir.file("g").c_str(), fr.p);
  // For grey input the matrix weights add up to one, so luma depends on the grey value alone;
  // adding 16.5 and truncating rounds to nearest.
  auto lum = [](int v) { return (int)(v * 219.0 / 256.0 + 16.5); };
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      int sx = x < 5 ? x : 4, sy = y < 3 ? y : 2;
      ASSERT_EQ(fr.plane[0][y * 16 + x], lum(20 * sx + 70 * sy)) << x << "," << y;
    }

  // grey input through both downsampling filters: 128 stays 128 with the
  // MPEG-1 taps, the MPEG-2 horizontal taps (sum 514) make it 129
  for (int m1 : {1, 0}) {
    // setup() renews the encoder, so mpeg1 has to be set after it in each pass.
    setup(5, 3, CHROMA420);
    qvtest::E().mpeg1 = m1;
    alloc(fr, 0);
    qvtest::E().read_ppm(dir.file("g").c_str(), fr.p);
    // With a tap sum of 514 the result is (128 * 514 + 256) >> 9 = 129; with 512 it stays 128.
    for (int cc = 1; cc < 3; cc++)
      for (unsigned char v : fr.plane[cc]) { ASSERT_EQ(v, m1 ? 128 : 129); }
  }
  EXPECT_EQ(fr.plane[0][17], lum(20 * 1 + 70 * 1));
}

struct BadPpm {
  const char *what;
  std::string content;
};

class PpmEndsEarly : public ::testing::TestWithParam<BadPpm> {};

TEST_P(PpmEndsEarly, IsAnErrorNamingTheFile) {
  TempDir dir;
  qvtest::write_file(dir.file("bad.ppm"), GetParam().content);
  EXPECT_RUN_ENDS(
      {
        setup(4, 4, CHROMA420);
        Frame fr;
        alloc(fr, 0);
        qvtest::E().read_ppm(dir.file("bad").c_str(), fr.p);
      }, 1, "Premature end of PPM file .*bad\\.ppm");
}

// The file ends at a different stage in each case. The last one is a single byte short: 4 * 4
// pixels need 48 bytes and 47 are given.
INSTANTIATE_TEST_SUITE_P(
    Cases, PpmEndsEarly,
    ::testing::Values(BadPpm{"empty", ""}, BadPpm{"in comment", "P6\n# a comment that never"},
                      BadPpm{"after width", "P6\n4 "}, BadPpm{"no data", "P6\n4 4\n255\n"},
                      BadPpm{"short data", "P6\n4 4\n255\n" + std::string(47, 'x')}),
    [](const auto &info) {
      // Test names may not contain spaces, so "in comment" becomes in_comment.
      std::string n = info.param.what;
      for (char &ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(Ppm, MissingFileAndOverlongName) {
  TempDir dir;
  std::string missing = dir.file("none");
  EXPECT_RUN_ENDS(
      {
        setup(4, 4, CHROMA420);
        qvtest::E().inputtype = 2;
        Frame fr;
        alloc(fr, 0);
        qvtest::E().readframe(missing.c_str(), fr.p);
      }, 1, "Couldn't open .*none\\.ppm");
  std::string longname(126, 'a');  // 126 + ".Y" leaves no room for the end
  EXPECT_RUN_ENDS(
      {
        setup(4, 4, CHROMA420);
        qvtest::E().inputtype = 0;
        Frame fr;
        alloc(fr, 0);
        qvtest::E().readframe(longname.c_str(), fr.p);
      }, 1, "File name too long");
}

// ---------------------------------------------------------------------------
// Host link with PPM input

// The encoder's host handshakes over a link, as the program has them.
struct LinkHooks : enc::HostHooks {
  explicit LinkHooks(qv::HostLink &l) : link(l) {}
  bool attached() const override { return link.attached(); }
  bool wait_frame(int n) override { return link.wait_frame(n); }
  void frame_read(int n) override { link.frame_read(n); }
  // Not owned: the link has to outlive the hooks. The fixture declares link before hooks, so hooks
  // is destroyed first.
  qv::HostLink &link;
};

class HostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs running at the same time from sharing one record.
    number_ = 700000 + (long)getpid();
    qv_hostlink_name(number_, name_, sizeof name_);
    // O_EXCL makes a record left under this name fail the set-up instead of supplying old values.
    int fd = shm_open(name_, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A new shared memory object has no size until this call, and the added bytes read as zero, so
    // the frame counters and the abort request start at 0.
    ASSERT_EQ(ftruncate(fd, (off_t)QV_RECORD_SIZE), 0);
    // The object stays in existence without this descriptor; the link finds it again by number.
    close(fd);
    ASSERT_TRUE(link.attach(std::to_string(number_).c_str()));
  }
  void TearDown() override {
    link.detach();
    shm_unlink(name_);
    // The break flag belongs to the whole process, so an abort in one test would otherwise still
    // be pending in the next.
    qvprog::break_flag().store(0);
  }
  // Geometry as setup() makes it, with the link's handshakes.
  void setup_linked(int hs, int vs, int cf) {
    setup(hs, vs, cf);
    // The hooks go in after setup(), which starts from a fresh encoder. The encoder holds only a
    // pointer to this fixture's member.
    qvtest::E().hooks = &hooks;
  }
  int break_pending() const { return qvprog::break_flag().load(); }
  long number_ = 0;
  char name_[64] = {};
  qv::HostLink link{&qvprog::break_flag()};
  LinkHooks hooks{link};
};

TEST_F(HostLink, WaitsReadsDeletesAndRecords) {
  TempDir dir;
  setup_linked(2, 2, CHROMA420);
  qvtest::E().inputtype = 2;
  // Frame 3 is wanted while the host has announced only 2, so readframe has to wait for the thread
  // below.
  qvtest::E().Read_Frame = 3;
  link.set(QV_FRAME_COUNT, 2);
  link.set(QV_HIGHEST_FRAME_READ, 1);
  std::vector<unsigned char> rgb(12, 255);
  qvtest::write_file(dir.file("h.ppm"), ppm("P6\n2 2\n255\n", rgb));
  // the host makes the frame available a little later
  std::thread host([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.set(QV_FRAME_COUNT, 3);
  });
  Frame fr;
  alloc(fr, 0);
  qvtest::E().readframe(dir.file("h").c_str(), fr.p);
  // The thread uses the fixture's link, so it is joined before any check and before the link is
  // detached.
  host.join();
  EXPECT_EQ(fr.plane[0][0], 234);
  EXPECT_FALSE(qvtest::file_exists(dir.file("h.ppm")));
  EXPECT_EQ(link.get(QV_HIGHEST_FRAME_READ), 3);
  // an earlier frame never lowers the mark
  qvtest::write_file(dir.file("h.ppm"), ppm("P6\n2 2\n255\n", rgb));
  // The count is already 3, so reading frame 2 does not wait, and the mark stays at 3 because it
  // records the highest frame.
  qvtest::E().Read_Frame = 2;
  qvtest::E().readframe(dir.file("h").c_str(), fr.p);
  EXPECT_EQ(link.get(QV_HIGHEST_FRAME_READ), 3);
  EXPECT_EQ(break_pending(), 0);
}

TEST_F(HostLink, AbortStopsBeforeTheRead) {
  TempDir dir;
  setup_linked(2, 2, CHROMA420);
  qvtest::E().inputtype = 2;
  qvtest::E().Read_Frame = 1;
  link.set(QV_FRAME_COUNT, 5);  // enough frames, yet the abort wins
  link.set(QV_ABORT_REQUEST, 1);
  std::vector<unsigned char> rgb(12, 255);
  qvtest::write_file(dir.file("h.ppm"), ppm("P6\n2 2\n255\n", rgb));
  Frame fr;
  // A fill of 9 shows that the planes were left alone when the read was abandoned.
  alloc(fr, 9);
  qvtest::E().readframe(dir.file("h").c_str(), fr.p);
  EXPECT_EQ(fr.plane[0][0], 9);
  EXPECT_TRUE(qvtest::file_exists(dir.file("h.ppm")));
  // The request is cleared once it has been taken, and the abort is passed on through the
  // process's break flag checked below.
  EXPECT_EQ(link.get(QV_ABORT_REQUEST), 0);
  EXPECT_EQ(link.get(QV_HIGHEST_FRAME_READ), 0);
  EXPECT_NE(break_pending(), 0);
}

TEST_F(HostLink, YuvInputNeitherWaitsNorDeletes) {
  TempDir dir;
  setup_linked(2, 2, CHROMA420);
  qvtest::E().inputtype = 1;
  qvtest::E().Read_Frame = 10;  // far beyond frame_count 0: a wait would hang
  // A 2 by 2 picture in 4:2:0 takes 4 luma bytes and one for each chroma plane, so 6 in all.
  qvtest::write_file(dir.file("y.yuv"), std::string(6, '\x50'));
  Frame fr;
  alloc(fr, 0);
  qvtest::E().readframe(dir.file("y").c_str(), fr.p);
  EXPECT_EQ(fr.plane[0][0], 0x50);
  EXPECT_TRUE(qvtest::file_exists(dir.file("y.yuv")));
}

// ---------------------------------------------------------------------------
// Y/U/V and YUV input, writer

TEST(RawInput, BothFormsFromTheGeneratorAgree) {
  struct {
    // The sizes cover both kinds of padding: 350 by 238 grows to 352 by 240 and 40 by 20 to 48 by
    // 32, while 64 by 48 fits exactly.
    int w, h, cf;
  } cases[] = {{350, 238, CHROMA420}, {64, 48, CHROMA422}, {40, 20, CHROMA444}};
  for (auto c : cases) {
    TempDir dir;
    const std::string gen = std::string(QV_TOOLS_DIR) + "/qvframes";
    const char *fmt = c.cf == CHROMA420 ? "420" : (c.cf == CHROMA422 ? "422" : "444");
    for (const char *form : {"0", "1"}) {
      // One frame numbered 4 is generated in each form, which is why the names read below end in
      // _04.
      auto r = qvtest::run({gen, "-w", std::to_string(c.w), "-h", std::to_string(c.h), "-n", "1",
                            "-f", "4", "-c", fmt, "-t", form, "-m", "objects",
                            dir.file(std::string("s") + form + "_%02d")});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    setup(c.w, c.h, c.cf);
    Frame a, b;
    // The two frames start with different fills, so a sample that neither read sets cannot compare
    // equal.
    alloc(a, 1);
    alloc(b, 2);
    qvtest::E().inputtype = 0;
    qvtest::E().readframe(dir.file("s0_04").c_str(), a.p);
    qvtest::E().inputtype = 1;
    qvtest::E().readframe(dir.file("s1_04").c_str(), b.p);
    for (int cc = 0; cc < 3; cc++) { ASSERT_EQ(a.plane[cc], b.plane[cc]) << "plane " << cc; }

    // luma rows are the file's rows, the extension repeats column and line
    std::string y = qvtest::read_file(dir.file("s0_04.Y"));
    ASSERT_EQ(y.size(), (std::size_t)c.w * c.h);
    for (int row = 0; row < qvtest::E().height; row++)
      for (int col = 0; col < qvtest::E().width; col++) {
        int sr = row < c.h ? row : c.h - 1, sc = col < c.w ? col : c.w - 1;
        ASSERT_EQ(a.plane[0][row * qvtest::E().width + col], (unsigned char)y[sr * c.w + sc]);
      }

    // written back, only the picture area: the files equal the input
    TempDir out;
    // The writer must leave out the padding columns and lines, or the files would be larger than
    // the generated ones.
    qvtest::E().writeframe(out.file("r").c_str(), a.p);
    for (const char *ext : {".Y", ".U", ".V"})
      EXPECT_EQ(qvtest::read_file(out.file(std::string("r") + ext)),
                qvtest::read_file(dir.file(std::string("s0_04") + ext)))
          << ext;
  }
}

TEST(RawInput, ShortFileWarnsAndKeepsTheRest) {
  TempDir dir;
  setup(16, 16, CHROMA420);
  // These 160 bytes cover ten of the sixteen luma lines and no chroma. Raw input that ends early
  // is only warned about, whereas a short PPM file ends the program.
  qvtest::write_file(dir.file("p.yuv"), std::string(16 * 10, '\x21'));
  for (int q : {0, 1}) {
    qvtest::E().quiet = q;
    qvtest::E().inputtype = 1;
    Frame fr;
    alloc(fr, 77);
    ::testing::internal::CaptureStderr();
    qvtest::E().readframe(dir.file("p").c_str(), fr.p);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (q)
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find("Warning: " + dir.file("p.yuv")), std::string::npos) << err;
    EXPECT_EQ(fr.plane[0][9 * 16], 0x21);
    EXPECT_EQ(fr.plane[0][10 * 16], 77);
    EXPECT_EQ(fr.plane[1][0], 77);
  }
}

TEST(RawInput, OtherInputTypeReadsNothing) {
  setup(16, 16, CHROMA420);
  qvtest::E().inputtype = 3;
  Frame fr;
  alloc(fr, 5);
  // The path does not exist, so an attempt to open it would end the program; an input type outside
  // 0 to 2 must return before that.
  qvtest::E().readframe("/nonexistent/file", fr.p);
  for (int cc = 0; cc < 3; cc++)
    for (unsigned char v : fr.plane[cc]) { ASSERT_EQ(v, 5); }
}

TEST(Writer, PictureAreaOnlyAndDashWritesNothing) {
  TempDir dir;
  setup(350, 238, CHROMA420);
  EXPECT_EQ(qvtest::E().width, 352);
  EXPECT_EQ(qvtest::E().height, 240);
  Frame fr;
  alloc(fr, 3);
  qvtest::E().writeframe(dir.file("w").c_str(), fr.p);
  EXPECT_EQ(qvtest::read_file(dir.file("w.Y")).size(), 350u * 238u);
  EXPECT_EQ(qvtest::read_file(dir.file("w.U")).size(), 175u * 119u);
  EXPECT_EQ(qvtest::read_file(dir.file("w.V")).size(), 175u * 119u);
  // A leading dash turns output off. Both spellings are checked, with the dash kept in the name
  // and with it stripped.
  std::string dash = "-" + dir.file("x");
  qvtest::E().writeframe(dash.c_str(), fr.p);
  EXPECT_FALSE(qvtest::file_exists(dash + ".Y"));
  EXPECT_FALSE(qvtest::file_exists(dir.file("x.Y")));
}

TEST(Writer, UncreatableFileIsAnError) {
  // The luma file is the first to be created, so the message names .Y.
  EXPECT_RUN_ENDS(
      {
        setup(16, 16, CHROMA420);
        Frame fr;
        alloc(fr, 0);
        qvtest::E().writeframe("/nonexistent/dir/r", fr.p);
      }, 1, "Couldn't create /nonexistent/dir/r\\.Y");
}

TEST(BorderExtend, RepeatsLastColumnAndLine) {
  std::vector<unsigned char> p(352 * 240, 0);
  for (int y = 0; y < 238; y++)
    for (int x = 0; x < 350; x++) p[y * 352 + x] = (unsigned char)(x * 7 + y * 3);
  border_extend(p.data(), 350, 238, 352, 240);
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 352; x++) {
      int sx = x < 350 ? x : 349, sy = y < 238 ? y : 237;
      ASSERT_EQ(p[y * 352 + x], (unsigned char)(sx * 7 + sy * 3)) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// Chroma downsampling, against tap sums worked out by hand

TEST(Downsample, HorizontalTapsAtTheEdges) {
  setup(16, 2, CHROMA422);
  qvtest::E().height = 2;  // the filter runs over the whole store: two lines here
  std::vector<unsigned char> src(16 * 2), dst(8 * 2);
  // Both lines hold the same ramp, 0 to 150. Taps left of column 0 repeat x[0], which is 0, so
  // they drop out of the sums for output 0.
  for (int x = 0; x < 16; x++) src[x] = src[16 + x] = (unsigned char)(10 * x);
  qvtest::E().mpeg1 = 1;
  qvtest::E().conv444to422(src.data(), dst.data());
  // i = 0: 228*10 + 70*20 - 37*30 - 21*40 + 11*50 + 5*60 = 2580
  EXPECT_EQ(dst[0], (2580 + 256) >> 9);
  // i = 14: x[15] stands in for x[16] .. x[20]: sum 74220
  EXPECT_EQ(dst[7], (74220 + 256) >> 9);
  // Index 15 is the last column of the second line, which shows that edge handling starts afresh
  // on each line.
  EXPECT_EQ(dst[15], dst[7]);
  qvtest::E().mpeg1 = 0;
  qvtest::E().conv444to422(src.data(), dst.data());
  // i = 0: 159*10 - 52*30 + 22*50 = 1130; i = 14: 72120
  EXPECT_EQ(dst[0], (1130 + 256) >> 9);
  EXPECT_EQ(dst[7], (72120 + 256) >> 9);

  // flat planes: the MPEG-2 taps sum to 514
  for (auto c : {std::pair{200, 201}, std::pair{255, 255}, std::pair{0, 0}, std::pair{100, 100}}) {
    // At 200 the surplus in the tap sum shows: (200 * 514 + 256) >> 9 = 201. At 100 it is lost in
    // the shift, and at 255 the result of 256 is clipped back.
    std::fill(src.begin(), src.end(), (unsigned char)c.first);
    qvtest::E().mpeg1 = 0;
    qvtest::E().conv444to422(src.data(), dst.data());
    for (unsigned char v : dst) { ASSERT_EQ(v, c.second) << c.first; }
    qvtest::E().mpeg1 = 1;
    qvtest::E().conv444to422(src.data(), dst.data());
    for (unsigned char v : dst) { ASSERT_EQ(v, c.first); }
  }

  // negative sums clip to 0: a lone bright sample three places away
  std::fill(src.begin(), src.end(), 0);
  // This sample meets the tap of -52 for output 0: (-52 * 255 + 256) >> 9 = -26, an index that
  // only the part of the clip table below zero can serve.
  src[3] = 255;
  qvtest::E().mpeg1 = 0;
  qvtest::E().conv444to422(src.data(), dst.data());
  EXPECT_EQ(dst[0], 0);
}

TEST(Downsample, VerticalProgressiveAndInterlaced) {
  setup(2, 16, CHROMA420);  // width 16 -> 8 chroma columns, 16 lines
  std::vector<unsigned char> src(8 * 16, 100), dst(8 * 8, 0);
  auto line = [&](int l) { return (int)dst[l * 8 + 3]; };

  // progressive, line 0 raised to 200: output 0 sees it through the
  // clamped taps (coefficient 228+70-37-21+11+5 = 256), output 1 through
  // -37-21+11+5 = -42
  qvtest::E().prog_frame = 1;
  // Raising one line by 100 adds 100 times its total tap weight to the flat sum of 512 * 100 =
  // 51200, so output 0 becomes 150 and output 1 becomes 92.
  for (int x = 0; x < 8; x++) src[x] = 200;
  qvtest::E().conv422to420(src.data(), dst.data());
  EXPECT_EQ(line(0), (51200 + 25600 + 256) >> 9);
  EXPECT_EQ(line(1), (51200 - 4200 + 256) >> 9);
  EXPECT_EQ(line(7), 100);

  // interlaced, line 1 (bottom field) raised: the top field never sees it;
  // output line 1 weighs it 192+35-38-10+11+2, output line 3 -38-10+11+2
  qvtest::E().prog_frame = 0;
  std::fill(src.begin(), src.end(), 100);
  for (int x = 0; x < 8; x++) src[8 + x] = 200;
  qvtest::E().conv422to420(src.data(), dst.data());
  // Even output lines are built from even source lines only. Mixing in the raised line would blend
  // two fields taken at different times.
  for (int l = 0; l < 8; l += 2) { EXPECT_EQ(line(l), 100) << l; }
  // The weights of the raised line add up to 192, since the taps above the bottom field's first
  // line repeat it: (70400 + 256) >> 9 = 138.
  EXPECT_EQ(line(1), (51200 + 19200 + 256) >> 9);
  EXPECT_EQ(line(3), (51200 - 3500 + 256) >> 9);
  EXPECT_EQ(line(7), 100);

  // flat planes stay flat through both
  for (int pf : {0, 1}) {
    // A flat plane shows that the taps of both filters, including those repeated at the edges, add
    // up to unit gain.
    qvtest::E().prog_frame = pf;
    std::fill(src.begin(), src.end(), 37);
    qvtest::E().conv422to420(src.data(), dst.data());
    for (unsigned char v : dst) { ASSERT_EQ(v, 37); }
  }
}

}  // namespace
