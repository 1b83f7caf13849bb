// qv_vidpack end to end: generated sequences are encoded in a table of
// configurations (parameter files derived from one base text) and the
// streams are decoded by outside decoders, ffmpeg and (for 4:2:0) libmpeg2's
// mpeg2dec.  Each decoder must accept the stream without an error message,
// return every frame in display order, and match the reconstruction our
// encoder wrote (tplref) to within inverse-DCT rounding: at least 45 dB PSNR
// in every plane of every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

using qvtest::RunResult;
using qvtest::TempDir;

namespace {

const std::string kTools = QV_TOOLS_DIR;

struct Config {
  const char *name;
  int width = 352, height = 288, nframes = 13;
  int M = 3;
  int chroma = 1;         // 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool fields = false;    // field pictures
  std::string frames_opts;  // extra qvframes options
  std::map<int, std::string> lines;  // parameter file line -> value
  std::string motion;     // motion search lines (empty: default for M)
};

// Parameter file lines 1 .. 50: MPEG-2 Main Profile at Main Level,
// progressive 352x288 at 25 frames/s, YUV input.
std::vector<std::string> base_lines() {
  return {
      "qv_vidpack end-to-end test",
      "frames/f%03d",
      "rec/r%03d",
      "-",
      "-",
      "stat.txt",
      "1",            // input form
      "13",           // frames
      "0",            // first frame
      "00:00:00:00",  // time code
      "12",           // N
      "3",            // M
      "0",            // mpeg1
      "0",            // field pictures
      "352",
      "288",
      "2",            // aspect ratio
      "3",            // 25 frames/s
      "3000000.0",    // bit rate
      "112",          // vbv_buffer_size
      "0",            // low_delay
      "0",            // constrained_parameters_flag
      "4",            // Main profile
      "8",            // Main level
      "1",            // progressive_sequence
      "1",            // chroma_format
      "1",            // video_format
      "5", "5", "5",  // colour description
      "352", "288",   // display size
      "0",            // intra_dc_precision
      "0",            // top_field_first
      "1 1 1",        // frame_pred_frame_dct
      "0 0 0",        // concealment
      "0 0 0",        // q_scale_type
      "0 0 0",        // intra_vlc_format
      "0 0 0",        // alternate_scan
      "0",            // repeat_first_field
      "1",            // progressive_frame
      "0",            // P
      "0", "0.0", "0", "0", "0", "0", "0", "0",  // rate control start values
  };
}

std::string parameter_file(const Config &c) {
  return qvtest::parameter_text(base_lines(),
                                {c.nframes, c.M, c.fields, c.width, c.height, c.chroma}, c.lines,
                                c.motion);
}

// One frame of planes, display order.
struct Frame {
  std::string y, u, v;
};

// Raw planar frames (ffmpeg rawvideo output).
std::vector<Frame> split_raw(const std::string &data, int w, int h, int cw, int ch) {
  std::vector<Frame> out;
  std::size_t ys = (std::size_t)w * h, cs = (std::size_t)cw * ch, fs = ys + 2 * cs;
  for (std::size_t off = 0; off + fs <= data.size(); off += fs)
    out.push_back({data.substr(off, ys), data.substr(off + ys, cs), data.substr(off + ys + cs, cs)});
  return out;
}

// mpeg2dec -o pgmpipe: per frame a P5 image of W x 3H/2 holding Y, then
// H/2 lines each with a U line and a V line side by side (4:2:0 only).
std::vector<Frame> split_pgm(const std::string &data, int w, int h) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    int pw = 0, ph = 0, maxv = 0, used = 0;
    if (std::sscanf(data.c_str() + pos, "P5 %d %d %d%n", &pw, &ph, &maxv, &used) != 3) break;
    pos += used + 1;
    int yh = ph * 2 / 3;
    if (pw < w || yh < h || pos + (std::size_t)pw * ph > data.size()) break;
    Frame f;
    for (int j = 0; j < h; j++) f.y += data.substr(pos + (std::size_t)j * pw, w);
    std::size_t c0 = pos + (std::size_t)pw * yh;
    for (int j = 0; j < h / 2; j++) f.u += data.substr(c0 + (std::size_t)j * pw, w / 2);
    for (int j = 0; j < h / 2; j++) f.v += data.substr(c0 + (std::size_t)j * pw + pw / 2, w / 2);
    out.push_back(f);
    pos += (std::size_t)pw * ph;
  }
  return out;
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

void PrintTo(const Config &c, std::ostream *os) { *os << c.name; }

// Macroblock type characters of all maps in a statistics file.
std::string type_maps(const std::string &st) {
  std::string maps;
  const std::string head = "\nmacroblock_type map:\n", tail = "\nmquant map:\n";
  for (std::size_t p = st.find(head); p != std::string::npos; p = st.find(head, p + 1)) {
    std::size_t e = st.find(tail, p);
    if (e == std::string::npos) break;
    maps += st.substr(p + head.size(), e - p - head.size());
  }
  return maps;
}

class Encode : public ::testing::TestWithParam<Config> {};

TEST_P(Encode, OutsideDecodersMatchReconstruction) {
  if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const Config &c = GetParam();
  TempDir dir;
  const std::string &d = dir.path();
  ASSERT_EQ(qvtest::sh("mkdir " + d + "/frames " + d + "/rec").status, 0);

  // Source frames in the form the parameter file asks for.
  std::string form = c.lines.count(7) ? c.lines.at(7) : "1";
  std::string chroma = c.chroma == 1 ? "420" : c.chroma == 2 ? "422" : "444";
  std::vector<std::string> gen = {kTools + "/qvframes", "-w", std::to_string(c.width),
                                  "-h", std::to_string(c.height), "-n", std::to_string(c.nframes),
                                  "-t", form, "-c", chroma};
  std::istringstream extra(c.frames_opts);
  for (std::string w; extra >> w;) gen.push_back(w);
  gen.push_back("frames/f%03d");
  RunResult g = qvtest::run(gen, d);
  ASSERT_EQ(g.status, 0) << g.err;

  if (c.lines.count(4) && c.lines.at(4) == "iq.txt") {
    // Matrices unlike the defaults, in natural order; the intra DC entry
    // is not used by the quantiser and stays 8.
    std::string iq, niq;
    for (int i = 0; i < 64; i++) {
      iq += std::to_string(i == 0 ? 8 : 8 + 2 * (i % 8) + 3 * (i / 8)) + (i % 8 == 7 ? "\n" : " ");
      niq += std::to_string(12 + (i * 7) % 23) + (i % 8 == 7 ? "\n" : "  ");
    }
    qvtest::write_file(dir.file("iq.txt"), iq);
    qvtest::write_file(dir.file("niq.txt"), niq);
  }
  qvtest::write_file(dir.file("t.par"), parameter_file(c));
  RunResult e = qvtest::run({QV_VIDPACK, "t.par", "out.mpg"}, d);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err.find("invalid"), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find("Couldn't"), std::string::npos) << e.err;
  // No setting was changed behind the configuration's back.
  EXPECT_EQ(e.err.find("Warning: setting"), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find("Warning: reducing"), std::string::npos) << e.err;

  // The stream carries what the configuration is about.
  {
    std::string s = qvtest::read_file(dir.file("out.mpg"));
    const std::string ext("\0\0\1\xB5", 4);
    int fields = 0, frames = 0, seq_chroma = -1, seq_progressive = -1, flags = -1;
    for (std::size_t q = s.find(ext); q != std::string::npos && q + 10 <= s.size();
         q = s.find(ext, q + 1)) {
      const unsigned char *b = (const unsigned char *)s.data() + q + 4;
      int id = b[0] >> 4;
      if (id == 1) {
        seq_progressive = (b[1] >> 3) & 1;
        seq_chroma = (b[1] >> 1) & 3;
      } else if (id == 8) {
        int structure = b[2] & 3;
        (structure == 3 ? frames : fields)++;
        flags = b[3] & 0x1c;  // q_scale_type, intra_vlc_format, alternate_scan
      }
    }
    bool mpeg1 = c.lines.count(13) && c.lines.at(13) == "1";
    if (!mpeg1) {
      EXPECT_EQ(seq_chroma, c.chroma);
      bool interlaced = c.lines.count(25) && c.lines.at(25) == "0";
      EXPECT_EQ(seq_progressive, interlaced ? 0 : 1);
      EXPECT_EQ(fields, c.fields ? 2 * c.nframes : 0);
      EXPECT_EQ(frames, c.fields ? 0 : c.nframes);
      bool all_three = c.lines.count(37) && c.lines.at(37) == "1 1 1";
      EXPECT_EQ(flags, all_three ? 0x1c : 0);
    }
  }

  // The statistics file holds every report: one header per frame, the
  // rate-control, VBV, SNR and macroblock reports per picture.
  std::string st = qvtest::read_file(dir.file("stat.txt"));
  int pictures = c.nframes * (c.fields ? 2 : 1);
  EXPECT_EQ(count(st, " in display order):\n"), c.nframes);
  for (int i = 0; i < c.nframes; i++)
    EXPECT_NE(st.find("\nFrame " + std::to_string(i) + " (#"), std::string::npos) << i;
  EXPECT_EQ(count(st, "\nrate control: start of picture\n"), pictures);
  EXPECT_EQ(count(st, "\nrate control: end of picture\n"), pictures);
  EXPECT_EQ(count(st, "\nvbv_delay="), pictures);
  EXPECT_EQ(count(st, "\nY: variance="), pictures);
  EXPECT_EQ(count(st, "\nU: variance="), pictures);
  EXPECT_EQ(count(st, "\nV: variance="), pictures);
  EXPECT_EQ(count(st, "\npicture statistics:\n"), pictures);
  EXPECT_EQ(count(st, "\nmacroblock_type map:\n"), pictures);
  EXPECT_EQ(count(st, "\nmquant map:\n"), pictures);
  EXPECT_GE(count(st, "\nrate control: new group of pictures (GOP)\n"), 1);
  if (c.M == 1 && c.lines.count(35) && c.lines.at(35) == "0 0 0") {
    EXPECT_NE(type_maps(st).find('p'), std::string::npos) << "no dual-prime macroblock";
  }

  // Our reconstruction, display order.
  int cw = c.chroma == 3 ? c.width : c.width / 2;
  int ch = c.chroma == 1 ? c.height / 2 : c.height;
  std::vector<Frame> rec;
  for (int f = 0; f < c.nframes; f++) {
    char n[64];
    std::snprintf(n, sizeof n, "/rec/r%03d", f);
    rec.push_back({qvtest::read_file(d + n + ".Y"), qvtest::read_file(d + n + ".U"),
                   qvtest::read_file(d + n + ".V")});
    ASSERT_EQ(rec.back().y.size(), (std::size_t)c.width * c.height) << f;
    ASSERT_EQ(rec.back().u.size(), (std::size_t)cw * ch) << f;
  }

  auto compare = [&](const std::vector<Frame> &got, const char *who) {
    ASSERT_EQ((int)got.size(), c.nframes) << who;
    double worst = 99.0;
    for (int f = 0; f < c.nframes; f++) {
      double p[3] = {qvtest::psnr(got[f].y, rec[f].y), qvtest::psnr(got[f].u, rec[f].u),
                     qvtest::psnr(got[f].v, rec[f].v)};
      for (int k = 0; k < 3; k++) {
        EXPECT_GE(p[k], 45.0) << who << " frame " << f << " plane " << k;
        worst = std::min(worst, p[k]);
      }
    }
    RecordProperty(std::string(who) + "_worst_psnr", (int)worst);
  };

  const char *pix = c.chroma == 1 ? "yuv420p" : c.chroma == 2 ? "yuv422p" : "yuv444p";
  RunResult ff = qvtest::sh("cd " + d + " && ffmpeg -nostdin -v error -i out.mpg -fps_mode passthrough -f rawvideo -pix_fmt " +
                            pix + " -y ff.yuv");
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(ff.err, "") << "ffmpeg complained";
  compare(split_raw(qvtest::read_file(dir.file("ff.yuv")), c.width, c.height, cw, ch), "ffmpeg");

  if (c.chroma == 1 && qvtest::have_tool("mpeg2dec")) {
    RunResult m2 = qvtest::sh("cd " + d + " && mpeg2dec -o pgmpipe out.mpg > m2.pgm");
    EXPECT_EQ(m2.status, 0) << m2.err;
    compare(split_pgm(qvtest::read_file(dir.file("m2.pgm")), c.width, c.height), "mpeg2dec");
  }

  if (c.name == std::string("bit_rate_two_gops")) {
    double seconds = c.nframes / 25.0;
    double rate = 8.0 * (double)qvtest::read_file(dir.file("out.mpg")).size() / seconds;
    EXPECT_NEAR(rate, 3000000.0, 0.15 * 3000000.0);
    RecordProperty("bit_rate", (int)rate);
  }
  if (c.name == std::string("mpeg1_constrained")) {
    // Sequence header: constrained_parameters_flag is bit 1 of byte 11.
    std::string s = qvtest::read_file(dir.file("out.mpg"));
    ASSERT_GT(s.size(), 12u);
    EXPECT_EQ((unsigned char)s[3], 0xB3);
    EXPECT_EQ(((unsigned char)s[11] >> 2) & 1, 1);
    EXPECT_EQ(s.find(std::string("\0\0\1\xB5", 4)), std::string::npos);  // no extensions
  }
}

Config cfg(const char *name) {
  Config c;
  c.name = name;
  return c;
}

std::vector<Config> configs() {
  std::vector<Config> v;
  {
    Config c = cfg("mpeg1_constrained");
    c.lines = {{13, "1"}, {17, "8"}, {19, "1150000.0"}, {20, "20"}, {22, "1"}};
    v.push_back(c);
  }
  {
    Config c = cfg("mpeg2_progressive_720x576");
    c.width = 720;
    c.height = 576;
    c.lines = {{19, "5000000.0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("interlaced_frame_pictures");
    c.frames_opts = "-i";
    c.lines = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("field_pictures_top_first");
    c.fields = true;
    c.frames_opts = "-i";
    c.lines = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("field_pictures_bottom_first");
    c.fields = true;
    c.frames_opts = "-i";
    c.lines = {{25, "0"}, {41, "0"}, {34, "0"}, {35, "0 0 0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("dual_prime_frame_pictures");
    c.M = 1;
    c.frames_opts = "-i";
    c.lines = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("dual_prime_field_pictures");
    c.M = 1;
    c.fields = true;
    c.frames_opts = "-i";
    c.lines = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("chroma_422");
    c.chroma = 2;
    c.lines = {{23, "1"}};  // High profile
    v.push_back(c);
  }
  {
    Config c = cfg("chroma_444");
    c.chroma = 3;
    c.lines = {{23, "8"}};  // reserved profile: checks skipped
    v.push_back(c);
  }
  {
    Config c = cfg("nonlinear_intravlc_altscan");
    c.lines = {{37, "1 1 1"}, {38, "1 1 1"}, {39, "1 1 1"}};
    v.push_back(c);
  }
  {
    Config c = cfg("loaded_quant_matrices");
    c.lines = {{4, "iq.txt"}, {5, "niq.txt"}};
    v.push_back(c);
  }
  {
    Config c = cfg("size_350x238");
    c.width = 350;
    c.height = 238;
    v.push_back(c);
  }
  {
    Config c = cfg("input_y_u_v");
    c.lines = {{7, "0"}};
    v.push_back(c);
  }
  {
    Config c = cfg("input_ppm");
    c.lines = {{7, "2"}};
    v.push_back(c);
  }
  {
    Config c = cfg("bit_rate_two_gops");
    c.nframes = 22;
    c.frames_opts = "-m objects";
    v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Configurations, Encode, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<Config> &i) { return i.param.name; });

}  // namespace

namespace {

struct OrderCase {
  const char *name;
  int N, M, nframes;
  std::vector<int> display;   // display number per coding step (prefix)
  std::vector<int> tref;      // temporal_reference per coding step (prefix)
  std::vector<std::pair<int, int>> gops;  // (Np, Nb) of each GOP report
  std::vector<std::pair<int, int>> gop_headers;  // (time code picture count, closed_gop)
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class CodingOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CodingOrder, PictureReportsAndGops) {
  const OrderCase &oc = GetParam();
  TempDir dir;
  const std::string &d = dir.path();
  ASSERT_EQ(qvtest::sh("mkdir " + d + "/frames " + d + "/rec").status, 0);
  RunResult g = qvtest::run({kTools + "/qvframes", "-w", "32", "-h", "32", "-n",
                             std::to_string(oc.nframes), "-t", "1", "frames/f%03d"},
                            d);
  ASSERT_EQ(g.status, 0) << g.err;
  Config c;
  c.name = oc.name;
  c.width = c.height = 32;
  c.nframes = oc.nframes;
  c.M = oc.M;
  c.lines = {{11, std::to_string(oc.N)}, {3, "-"}};
  qvtest::write_file(dir.file("t.par"), parameter_file(c));
  RunResult e = qvtest::run({QV_VIDPACK, "t.par", "out.mpg"}, d);
  ASSERT_EQ(e.status, 0) << e.err;

  std::string st = qvtest::read_file(dir.file("stat.txt"));
  std::size_t p = 0;
  for (std::size_t i = 0; i < oc.display.size(); i++) {
    std::string head = "\nFrame " + std::to_string(i) + " (#";
    p = st.find(head, p);
    ASSERT_NE(p, std::string::npos) << "no report for coding step " << i;
    int f = -1, t = -1;
    char type = 0;
    ASSERT_EQ(std::sscanf(st.c_str() + p + head.size(),
                          "%d in display order):\n picture_type=%c\n temporal_reference=%d", &f,
                          &type, &t),
              3);
    EXPECT_EQ(f, oc.display[i]) << "coding step " << i;
    EXPECT_EQ(t, oc.tref[i]) << "coding step " << i;
  }
  std::vector<std::pair<int, int>> gops;
  const std::string gh = "\nrate control: new group of pictures (GOP)\n";
  for (std::size_t q = st.find(gh); q != std::string::npos; q = st.find(gh, q + 1)) {
    std::size_t a = st.find("Np=", q), b = st.find("Nb=", q);
    ASSERT_NE(b, std::string::npos);
    gops.push_back({std::atoi(st.c_str() + a + 3), std::atoi(st.c_str() + b + 3)});
  }
  EXPECT_EQ(gops, oc.gops);

  // GOP headers: time code (25 frames/s, so the picture count is the
  // frame number while it stays below 25) and closed_gop.
  std::string s = qvtest::read_file(dir.file("out.mpg"));
  std::vector<std::pair<int, int>> hdrs;
  for (std::size_t q = s.find(std::string("\0\0\1\xB8", 4)); q != std::string::npos && q + 8 <= s.size();
       q = s.find(std::string("\0\0\1\xB8", 4), q + 1)) {
    unsigned v = ((unsigned char)s[q + 4] << 24) | ((unsigned char)s[q + 5] << 16) |
                 ((unsigned char)s[q + 6] << 8) | (unsigned char)s[q + 7];
    int pictures = (v >> 7) & 63;  // the 6 bits after the 25-bit time code's first 19
    int closed = (v >> 6) & 1;
    hdrs.push_back({pictures, closed});
  }
  EXPECT_EQ(hdrs, oc.gop_headers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodingOrder,
    ::testing::Values(
        OrderCase{"N12_M3_10_frames", 12, 3, 10, {0, 3, 1, 2, 6, 4, 5, 9, 7, 8},
                  {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, {{3, 6}}, {{0, 1}}},
        OrderCase{"N12_M3_30_frames", 12, 3, 30,
                  {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 15, 13, 14},
                  {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 2, 0, 1, 5, 3, 4},
                  {{3, 6}, {3, 8}, {2, 5}},
                  {{0, 1}, {10, 0}, {22, 0}}},
        // The last P frame is capped at the last frame and has no B frames.
        OrderCase{"N15_M3_11_frames", 15, 3, 11, {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 10},
                  {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 10}, {{4, 6}}, {{0, 1}}},
        OrderCase{"N4_M1_6_frames", 4, 1, 6, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 0, 1},
                  {{3, 0}, {1, 0}}, {{0, 1}, {4, 0}}}),
    [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

// Field pictures, bottom field first: progress lines name the fields, and
// an I frame's second field is coded as a P field.
TEST(FieldPictures, BottomFirstProgressAndSecondFieldOfIFrame) {
  TempDir dir;
  const std::string &d = dir.path();
  ASSERT_EQ(qvtest::sh("mkdir " + d + "/frames").status, 0);
  RunResult g = qvtest::run({kTools + "/qvframes", "-w", "32", "-h", "32", "-n", "1", "-t", "1",
                             "-i", "frames/f%03d"},
                            d);
  ASSERT_EQ(g.status, 0) << g.err;
  Config c;
  c.name = "fields";
  c.width = c.height = 32;
  c.nframes = 1;
  c.fields = true;
  c.lines = {{3, "-"}, {25, "0"}, {41, "0"}, {34, "0"}, {35, "0 0 0"}};
  qvtest::write_file(dir.file("t.par"), parameter_file(c));
  RunResult e = qvtest::run({QV_VIDPACK, "t.par", "out.mpg"}, d);
  ASSERT_EQ(e.status, 0) << e.err;
  std::size_t first = e.err.find("\nfirst field  (bot) ");
  std::size_t second = e.err.find("second field (top) ");
  EXPECT_NE(first, std::string::npos) << e.err;
  EXPECT_NE(second, std::string::npos) << e.err;
  EXPECT_LT(first, second);
  // Picture headers: picture_coding_type I, then P.
  std::string s = qvtest::read_file(dir.file("out.mpg"));
  std::vector<int> types;
  for (std::size_t q = s.find(std::string("\0\0\1\0", 4)); q != std::string::npos && q + 6 <= s.size();
       q = s.find(std::string("\0\0\1\0", 4), q + 1))
    types.push_back(((unsigned char)s[q + 5] >> 3) & 7);
  EXPECT_EQ(types, (std::vector<int>{1, 2}));
}

}  // namespace
