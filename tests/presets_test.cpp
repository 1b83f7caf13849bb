// The presets of examples/ as shipped (only line 3 names a reconstruction
// to compare with): a few frames of ffmpeg's test pictures at the preset's
// size, rate and chroma go through a real pipe into qv_vidpack, which reads
// them from standard input up to their end.  ffmpeg must see the stream
// the preset is about (size, rate, interlacing, frame count) and decode it
// within inverse-DCT rounding of our reconstruction; mpeg2dec must decode
// every frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/testutil.h"

using qvtest::RunResult;
using qvtest::TempDir;

namespace {

const std::string kSource = QV_SOURCE_DIR;
constexpr int kFrames = 5;

struct Preset {
  const char *name;
  int width, height;
  const char *rate;        // ffmpeg's and ffprobe's frame rate
  int chroma;              // 1 4:2:0, 2 4:2:2
  const char *field_order;  // ffprobe's, "" for MPEG-1
  const char *profile;     // ffprobe's
  bool to_stdout;          // the stream on standard output ("-")
  const char *messages;    // expected on standard error besides the progress
};

void PrintTo(const Preset &p, std::ostream *os) { *os << p.name; }

// The preset with line 3 set to rec/r%03d.
std::string with_reconstruction(const std::string &text) {
  std::size_t a = text.find('\n');
  a = text.find('\n', a + 1);
  const std::size_t b = text.find('\n', a + 1);
  return text.substr(0, a + 1) + "rec/r%03d" + text.substr(b);
}

// Standard error without the per-frame progress lines.
std::string messages(const std::string &err) {
  std::string out;
  for (std::size_t p = 0; p < err.size();) {
    std::size_t e = err.find('\n', p);
    if (e == std::string::npos) e = err.size() - 1;
    const std::string l = err.substr(p, e + 1 - p);
    if (l.rfind("Encoding frame ", 0) != 0) out += l;
    p = e + 1;
  }
  return out;
}

std::string probe(const std::string &dir, const std::string &entry) {
  RunResult r = qvtest::sh("cd " + dir + " && ffprobe -v error -count_frames -select_streams v:0 " +
                           "-show_entries stream=" + entry + " -of default=nw=1:nk=1 out.m2v");
  std::string v = r.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

class Presets : public ::testing::TestWithParam<Preset> {};

TEST_P(Presets, PipedTestPicturesGiveTheStreamOfThePreset) {
  if (!qvtest::have_tool("ffmpeg") || !qvtest::have_tool("ffprobe"))
    GTEST_SKIP() << "ffmpeg not installed";
  const Preset &p = GetParam();
  TempDir dir;
  const std::string &d = dir.path();
  ASSERT_EQ(qvtest::sh("mkdir " + d + "/rec").status, 0);
  const std::string text = qvtest::read_file(kSource + "/examples/" + p.name + ".par");
  ASSERT_FALSE(text.empty());
  qvtest::write_file(dir.file("p.par"), with_reconstruction(text));

  const std::string pix = p.chroma == 1 ? "yuv420p" : "yuv422p";
  const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
  RunResult e = qvtest::sh(
      "cd " + d + " && ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=" +
      p.rate + " -frames:v " + std::to_string(kFrames) + " -pix_fmt " + pix +
      " -f yuv4mpegpipe - | " + QV_VIDPACK + " p.par " + (p.to_stdout ? "- > out.m2v" : "out.m2v"));
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(messages(e.err), p.messages);

  EXPECT_EQ(probe(d, "width"), std::to_string(p.width));
  EXPECT_EQ(probe(d, "height"), std::to_string(p.height));
  EXPECT_EQ(probe(d, "r_frame_rate"), std::string(p.rate).find('/') == std::string::npos
                                           ? std::string(p.rate) + "/1"
                                           : std::string(p.rate));
  EXPECT_EQ(probe(d, "nb_read_frames"), std::to_string(kFrames));
  if (*p.field_order) {
    EXPECT_EQ(probe(d, "field_order"), p.field_order);
  }
  EXPECT_EQ(probe(d, "profile"), p.profile);
  const std::string stream = qvtest::read_file(dir.file("out.m2v"));
  ASSERT_GT(stream.size(), 12u);
  if (!*p.field_order) {
    EXPECT_EQ(((unsigned char)stream[11] >> 2) & 1, 1) << "constrained_parameters_flag";
  }

  // ffmpeg's pictures against our reconstruction.
  const int cw = p.width / 2, ch = p.chroma == 1 ? p.height / 2 : p.height;
  const std::size_t fs = (std::size_t)p.width * p.height + 2 * (std::size_t)cw * ch;
  RunResult ff = qvtest::sh("cd " + d + " && ffmpeg -nostdin -v error -i out.m2v -fps_mode passthrough -f rawvideo -pix_fmt " +
                            pix + " -y ff.yuv");
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(ff.err, "");
  const std::string got = qvtest::read_file(dir.file("ff.yuv"));
  ASSERT_EQ(got.size(), fs * kFrames);
  for (int f = 0; f < kFrames; f++) {
    char n[32];
    std::snprintf(n, sizeof n, "/rec/r%03d", f);
    const std::string rec = qvtest::read_file(d + n + ".Y") + qvtest::read_file(d + n + ".U") +
                            qvtest::read_file(d + n + ".V");
    EXPECT_GE(qvtest::psnr(got.substr(fs * f, fs), rec), 45.0) << "frame " << f;
  }

  if (qvtest::have_tool("mpeg2dec")) {
    RunResult m = qvtest::sh("cd " + d + " && mpeg2dec -o pgmpipe out.m2v > m2.pgm");
    EXPECT_EQ(m.status, 0) << m.err;
    const std::string pgm = qvtest::read_file(dir.file("m2.pgm"));
    int images = 0;
    for (std::size_t q = 0; q + 2 < pgm.size();) {
      int w = 0, h = 0, used = 0;
      if (std::sscanf(pgm.c_str() + q, "P5 %d %d 255%n", &w, &h, &used) != 2 || used == 0) break;
      images++;
      q += (std::size_t)used + 1 + (std::size_t)w * h;
    }
    EXPECT_EQ(images, kFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Presets,
    ::testing::Values(
        Preset{"dvd_pal", 720, 576, "25", 1, "tt", "Main", true, ""},
        Preset{"dvd_ntsc", 720, 480, "30000/1001", 1, "tt", "Main", false, ""},
        Preset{"svcd_pal", 480, 576, "25", 1, "tt", "Main", false, ""},
        Preset{"svcd_ntsc", 480, 480, "30000/1001", 1, "tt", "Main", true, ""},
        Preset{"vcd_pal", 352, 288, "25", 1, "", "unknown", true, ""},
        Preset{"vcd_ntsc", 352, 240, "30000/1001", 1, "", "unknown", false, ""},
        Preset{"hd_1080i", 1920, 1080, "25", 1, "tt", "Main", true, ""},
        Preset{"hd_720p", 1280, 720, "50", 1, "progressive", "Main", false, ""},
        Preset{"studio_422", 720, 576, "25", 2, "tt", "4:2:2", true,
               "Warning: profile uses a reserved value, conformance checks skipped\n"}),
    [](const ::testing::TestParamInfo<Preset> &i) { return std::string(i.param.name); });

}  // namespace
