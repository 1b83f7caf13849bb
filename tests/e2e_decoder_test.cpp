// qv_vidunpack end to end.
// - Streams made by ffmpeg at test time: our pictures match ffmpeg's own
//   decoding of the same stream in count and display order, within
//   inverse-transform rounding (per-plane PSNR of at least 45 dB), with the
//   fast and with the reference inverse DCT (-r).
// - Streams of our own encoder: the decoded pictures are exactly the
//   encoder's reconstruction (field pictures, dual prime, 4:4:4, ... which
//   ffmpeg does not write), also around sequence ends and lone fields.
// - Hand-made streams for slice addressing, resynchronisation, D pictures
//   and the slice vertical position extension.
// - Damaged streams (cut short, bits flipped in slice data) decode to the
//   end without crash or hang.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/testutil.h"

using namespace qvtest;

namespace {

constexpr int kW = 176, kH = 144, kFrames = 12;

struct Frame {
  std::string plane[3];
};

int chroma_height(bool is422) { return is422 ? kH : kH / 2; }

// ffmpeg's decoding of the stream as raw planar frames.
std::vector<Frame> reference_frames(const TempDir &dir, const std::string &stream, bool is422) {
  std::string raw = dir.file("ref.yuv");
  RunResult r = sh("ffmpeg -nostdin -loglevel error -y -i '" + stream +
                   "' -fps_mode passthrough -f rawvideo -pix_fmt " +
                   (is422 ? "yuv422p" : "yuv420p") + " '" + raw + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string data = read_file(raw);
  size_t ysize = kW * kH, csize = (kW / 2) * chroma_height(is422);
  size_t fsize = ysize + 2 * csize;
  std::vector<Frame> frames;
  for (size_t off = 0; off + fsize <= data.size(); off += fsize) {
    Frame f;
    f.plane[0] = data.substr(off, ysize);
    f.plane[1] = data.substr(off + ysize, csize);
    f.plane[2] = data.substr(off + ysize + csize, csize);
    frames.push_back(f);
  }
  return frames;
}

// Our output written with the pattern prefix%d%c: one "f" file per frame, or
// two field files "a" (top) and "b" (bottom) that are interleaved here.
bool our_frame(const std::string &prefix, int n, int width0, int chroma_width, Frame *f) {
  static const char *suffix[3] = {".Y", ".U", ".V"};
  std::string base = prefix + std::to_string(n);
  for (int k = 0; k < 3; k++) {
    int width = k ? chroma_width : width0;
    if (file_exists(base + "f" + suffix[k])) {
      f->plane[k] = read_file(base + "f" + suffix[k]);
    } else if (file_exists(base + "a" + suffix[k]) && file_exists(base + "b" + suffix[k])) {
      std::string a = read_file(base + "a" + suffix[k]), b = read_file(base + "b" + suffix[k]);
      if (a.size() != b.size() || a.size() % width) return false;
      std::string out;
      for (size_t line = 0; line * width < a.size(); line++) {
        out += a.substr(line * width, width);
        out += b.substr(line * width, width);
      }
      f->plane[k] = out;
    } else {
      return false;
    }
  }
  return true;
}

double psnr(const std::string &a, const std::string &b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); i++) {
    double d = (unsigned char)a[i] - (unsigned char)b[i];
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Number of frames qv_vidunpack wrote with the pattern prefix%d%c.
int count_frames(const std::string &prefix) {
  int n = 0;
  for (;; n++) {
    std::string base = prefix + std::to_string(n);
    if (!file_exists(base + "f.Y") && !file_exists(base + "a.Y")) return n;
  }
}

RunResult decode(const TempDir &dir, const std::string &stream, const std::string &outdir,
                 bool reference_idct) {
  sh("mkdir -p '" + dir.file(outdir) + "'");
  std::vector<std::string> argv = {QV_VIDUNPACK, "-b", stream, "-o0",
                                   dir.file(outdir) + "/out%d%c"};
  if (reference_idct) argv.push_back("-r");
  return run(argv);
}

struct StreamCase {
  const char *name;
  const char *args;  // ffmpeg output options
  const char *ext;
  bool is422;
};

// A quantiser matrix that differs from the defaults.
const char *kMatrix =
    "8,9,10,11,12,13,14,15,11,12,13,14,15,16,17,18,14,15,16,17,18,19,20,21,"
    "17,18,19,20,21,22,23,24,20,21,22,23,24,25,26,27,23,24,25,26,27,28,29,30,"
    "26,27,28,29,30,31,32,33,29,30,31,32,33,34,35,36";

const StreamCase kCases[] = {
    {"mpeg1_es", "-an -c:v mpeg1video -bf 2 -b:v 150k", "m1v", false},
    {"mpeg1_system", "-an -c:v mpeg1video -bf 2 -b:v 300k -f mpeg", "mpg", false},
    {"mpeg2_progressive", "-an -c:v mpeg2video -bf 2 -b:v 300k", "m2v", false},
    {"mpeg2_interlaced_tff", "-an -c:v mpeg2video -bf 2 -b:v 300k -flags +ilme+ildct -top 1",
     "m2v", false},
    {"mpeg2_interlaced_bff", "-an -c:v mpeg2video -bf 2 -b:v 300k -flags +ilme+ildct -top 0",
     "m2v", false},
    {"mpeg2_422", "-an -c:v mpeg2video -bf 2 -b:v 400k -pix_fmt yuv422p -flags +ilme+ildct",
     "m2v", true},
    {"mpeg2_altscan_intravlc_nonlinear",
     "-an -c:v mpeg2video -bf 2 -b:v 150k -qmax 28 -alternate_scan 1 -intra_vlc 1 "
     "-non_linear_quant 1",
     "m2v", false},
    {"mpeg2_matrices", "-an -c:v mpeg2video -bf 2 -b:v 200k -intra_matrix MATRIX "
     "-inter_matrix MATRIX",
     "m2v", false},
    {"mpeg1_matrices", "-an -c:v mpeg1video -bf 2 -b:v 200k -intra_matrix MATRIX "
     "-inter_matrix MATRIX",
     "m1v", false},
    {"mpeg2_open_gop", "-an -c:v mpeg2video -bf 2 -g 6 -b:v 300k -flags -cgop", "m2v", false},
    {"mpeg2_dvd_program_stream", "-c:v mpeg2video -bf 2 -b:v 400k -c:a mp2 -f vob", "vob",
     false},
};

std::string make_stream(const TempDir &dir, const StreamCase &c) {
  std::string args = c.args;
  for (size_t p; (p = args.find("MATRIX")) != std::string::npos;) args.replace(p, 6, kMatrix);
  std::string stream = dir.file(std::string("s.") + c.ext);
  RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                   "-f lavfi -i sine=frequency=440 -frames:v " +
                   std::to_string(kFrames) + " -shortest -pix_fmt " +
                   (c.is422 ? "yuv422p " : "yuv420p ") + args + " '" + stream + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return stream;
}

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class FfmpegStreams : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  }
};

TEST_P(FfmpegStreams, MatchFfmpegDecoding) {
  const StreamCase &c = GetParam();
  TempDir dir;
  std::string stream = make_stream(dir, c);
  std::vector<Frame> ref = reference_frames(dir, stream, c.is422);
  ASSERT_GE(ref.size(), size_t(kFrames - 1));

  for (bool reference_idct : {false, true}) {
    SCOPED_TRACE(reference_idct ? "reference IDCT" : "fast IDCT");
    std::string outdir = reference_idct ? "r" : "f";
    RunResult r = decode(dir, stream, outdir, reference_idct);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string prefix = dir.file(outdir) + "/out";
    ASSERT_EQ(count_frames(prefix), int(ref.size()));
    for (size_t n = 0; n < ref.size(); n++) {
      Frame f;
      ASSERT_TRUE(our_frame(prefix, int(n), kW, kW / 2, &f)) << "frame " << n;
      for (int k = 0; k < 3; k++) {
        ASSERT_EQ(f.plane[k].size(), ref[n].plane[k].size()) << "frame " << n << " plane " << k;
        EXPECT_GE(psnr(f.plane[k], ref[n].plane[k]), 45.0) << "frame " << n << " plane " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase> &i) {
                           return std::string(i.param.name);
                         });

class DecoderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  }
};

// Two sequences separated by a sequence end code: the first one's last
// reference frame is written at the end code and the numbering runs on.
// (ffmpeg's elementary streams end without one; it is added here.)
TEST_F(DecoderE2E, TwoSequencesNumberedOnwards) {
  TempDir dir;
  std::string a = make_stream(dir, kCases[3]);
  std::vector<Frame> ref = reference_frames(dir, a, false);
  std::string first = read_file(a);
  std::string b = make_stream(dir, kCases[0]);
  std::vector<Frame> ref_b = reference_frames(dir, b, false);
  ref.insert(ref.end(), ref_b.begin(), ref_b.end());
  ASSERT_EQ(ref.size(), size_t(2 * kFrames));
  std::string both = dir.file("both.bin");
  write_file(both, first + std::string("\0\0\1\xb7", 4) + read_file(b));
  RunResult r = decode(dir, both, "o", false);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string prefix = dir.file("o") + "/out";
  ASSERT_EQ(count_frames(prefix), 2 * kFrames);
  for (int n = 0; n < 2 * kFrames; n++) {
    Frame f;
    ASSERT_TRUE(our_frame(prefix, n, kW, kW / 2, &f));
    for (int k = 0; k < 3; k++) { EXPECT_GE(psnr(f.plane[k], ref[n].plane[k]), 45.0) << n; }
  }
}

// The exact loop with our own encoder: for each configuration qv_vidunpack
// writes exactly the encoder's reconstruction, in display order, one "f"
// file per frame with -f, and field files "a"/"b" without it for interlaced
// frames.  These streams carry what ffmpeg never writes: field pictures in
// both orders, dual prime, 4:4:4, concealment vectors, 11-bit DC.
struct EncoderCase {
  const char *name;
  const char *chroma;  // qvframes -c
  int width, height;
  std::vector<std::pair<int, std::string>> lines;  // parameter file line, value
};

std::vector<EncoderCase> encoder_cases() {
  return {
      {"mpeg1", "420", 176, 144, {{13, "1"}, {14, "0"}, {25, "1"}, {41, "1"}}},
      {"progressive", "420", 176, 144, {{25, "1"}, {41, "1"}}},
      {"interlaced_frames", "420", 176, 144, {}},
      {"field_pictures_tff", "420", 176, 144, {{14, "1"}}},
      {"field_pictures_bff", "420", 176, 144, {{14, "1"}, {34, "0"}}},
      {"dual_prime_frames", "420", 176, 144, {{12, "1"}}},
      {"dual_prime_fields", "420", 176, 144, {{12, "1"}, {14, "1"}}},
      {"fields_422", "422", 176, 144, {{14, "1"}, {23, "1"}, {24, "4"}, {26, "2"}}},
      {"frames_444", "444", 176, 144, {{23, "8"}, {26, "3"}}},
      {"fields_444_dual_prime", "444", 176, 144, {{12, "1"}, {14, "1"}, {23, "8"}, {26, "3"}}},
      {"nonlinear_intravlc_altscan", "420", 176, 144,
       {{37, "1 1 1"}, {38, "1 1 1"}, {39, "1 1 1"}}},
      {"matrices_concealment_dc11", "420", 176, 144,
       {{4, "MATRIX"}, {5, "MATRIX"}, {23, "8"}, {33, "3"}, {36, "1 1 1"}}},
      {"odd_size", "420", 170, 136, {{14, "1"}}},
  };
}

void PrintTo(const EncoderCase &c, std::ostream *os) { *os << c.name; }

class OwnEncoder : public ::testing::TestWithParam<EncoderCase> {};

// Replaces the value (the text before the first run of two spaces) of a line.
void set_value(std::vector<std::string> &lines, int n, const std::string &value) {
  std::string &l = lines.at(n - 1);
  size_t end = l.find("  ");
  l = value + (end == std::string::npos ? "" : l.substr(end));
}

// Writes source frames, a parameter file for case c and encodes them;
// returns the stream (the reconstruction is dir/rec%d).
std::string encode_own(const TempDir &dir, const EncoderCase &c, int frames) {
  std::string w = std::to_string(c.width), h = std::to_string(c.height);
  sh("mkdir -p '" + dir.file("src") + "'");
  RunResult g = run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", w, "-h", h, "-n",
                     std::to_string(frames), "-c", c.chroma, "-t", "1", "-m", "objects", "-i",
                     dir.file("src") + "/f%03d"});
  EXPECT_EQ(g.status, 0) << g.err;

  std::string matrix = kMatrix;
  for (char &ch : matrix)
    if (ch == ',') ch = ' ';
  write_file(dir.file("m.txt"), matrix + "\n");

  std::vector<std::string> lines;
  std::string tpl = read_file(std::string(QV_SOURCE_DIR) + "/examples/mpeg2_pal.par");
  for (size_t p = 0, q; p < tpl.size(); p = q + 1) {
    q = tpl.find('\n', p);
    if (q == std::string::npos) q = tpl.size();
    lines.push_back(tpl.substr(p, q - p));
  }
  set_value(lines, 2, dir.file("src") + "/f%03d");
  set_value(lines, 3, dir.file("rec") + "%d");
  set_value(lines, 6, dir.file("stat.txt"));
  set_value(lines, 8, std::to_string(frames));
  set_value(lines, 15, w);
  set_value(lines, 16, h);
  set_value(lines, 19, "1000000.0");
  set_value(lines, 31, w);
  set_value(lines, 32, h);
  for (auto &[n, v] : c.lines) set_value(lines, n, v == "MATRIX" ? dir.file("m.txt") : v);
  std::string par;
  for (auto &l : lines) par += l + "\n";
  write_file(dir.file("p.par"), par);

  std::string stream = dir.file("s.m2v");
  RunResult e = run({QV_VIDPACK, dir.file("p.par"), stream});
  EXPECT_EQ(e.status, 0) << e.err;
  return stream;
}

TEST_P(OwnEncoder, DecodesToTheReconstruction) {
  const EncoderCase &c = GetParam();
  TempDir dir;
  const int frames = 8;
  std::string stream = encode_own(dir, c, frames);
  ASSERT_FALSE(::testing::Test::HasFailure());

  for (bool frame_store : {true, false}) {
    SCOPED_TRACE(frame_store ? "-f" : "fields");
    std::string out = frame_store ? "f" : "a";
    sh("mkdir -p '" + dir.file(out) + "'");
    std::vector<std::string> argv = {QV_VIDUNPACK, "-b", stream, "-o0",
                                     dir.file(out) + "/out%d%c"};
    if (frame_store) argv.push_back("-f");
    RunResult d = run(argv);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    std::string prefix = dir.file(out) + "/out";
    ASSERT_EQ(count_frames(prefix), frames);
    for (int n = 0; n < frames; n++) {
      Frame f;
      int cw = c.chroma == std::string("444") ? c.width : c.width / 2;
      ASSERT_TRUE(our_frame(prefix, n, c.width, cw, &f));
      std::string base = prefix + std::to_string(n);
      if (frame_store) { EXPECT_TRUE(file_exists(base + "f.Y")) << n; }
      static const char *suffix[3] = {".Y", ".U", ".V"};
      for (int k = 0; k < 3; k++)
        EXPECT_TRUE(f.plane[k] == read_file(dir.file("rec") + std::to_string(n) + suffix[k]))
            << "frame " << n << " plane " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, OwnEncoder, ::testing::ValuesIn(encoder_cases()),
                         [](const ::testing::TestParamInfo<EncoderCase> &i) {
                           return std::string(i.param.name);
                         });

// Offsets of the picture start codes (00 00 01 00) of a stream.
std::vector<size_t> picture_starts(const std::string &s) {
  std::vector<size_t> v;
  for (size_t i = 0; i + 3 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0) v.push_back(i);
  return v;
}

// A field-picture sequence that ends after the first field of its last
// frame: the half frame is not written and the decoder says so, all frames
// before it are written exactly, and a following sequence pairs its fields
// afresh (its frames are exact too, numbered on).
TEST(OwnEncoderFields, SequenceEndingWithSingleField) {
  TempDir dir;
  const int frames = 7;
  std::string stream =
      encode_own(dir, {"fields", "420", 176, 144, {{14, "1"}}}, frames);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string s = read_file(stream);
  std::vector<size_t> pics = picture_starts(s);
  ASSERT_EQ(pics.size(), size_t(2 * frames));

  // Coded I0 P3 B1 B2 P6 B4 B5.  Cut in B5: frames 0 to 4, then the waiting
  // reference P6 (under the next number: frames are numbered as they are
  // written).  Cut in P6: frames 0 to 3, the last being the waiting P3.
  struct Cut {
    size_t picture;
    std::vector<int> first;  // reconstructions written before the second sequence
  } cuts[] = {{pics.size() - 1, {0, 1, 2, 3, 4, 6}}, {9, {0, 1, 2, 3}}};
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.picture);
    std::string cut = dir.file("cut.m2v");
    write_file(cut, s.substr(0, pics[c.picture]) + std::string("\0\0\1\xb7", 4) + s);
    std::string out = dir.file("o" + std::to_string(c.picture));
    sh("mkdir -p '" + out + "'");
    RunResult d = run({QV_VIDUNPACK, "-b", cut, "-o0", out + "/out%d%c", "-f"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, "last frame incomplete, not stored\n");
    std::vector<int> expect = c.first;
    for (int i = 0; i < frames; i++) expect.push_back(i);
    ASSERT_EQ(count_frames(out + "/out"), int(expect.size()));
    for (size_t i = 0; i < expect.size(); i++) {
      Frame f;
      ASSERT_TRUE(our_frame(out + "/out", int(i), 176, 88, &f));
      EXPECT_TRUE(f.plane[0] == read_file(dir.file("rec") + std::to_string(expect[i]) + ".Y"))
          << i;
    }
  }
}

// An unpaired field followed by a frame picture: the field is dropped with
// a message and decoding goes on with the frames.
TEST(OwnEncoderFields, UnpairedFieldBeforeFramePicture) {
  TempDir fields_dir, frames_dir;
  std::string fields = encode_own(fields_dir, {"fields", "420", 176, 144, {{14, "1"}}}, 4);
  std::string frames = encode_own(frames_dir, {"frames", "420", 176, 144, {}}, 4);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string a = read_file(fields);
  std::vector<size_t> pics = picture_starts(a);
  ASSERT_EQ(pics.size(), size_t(8));
  std::string spliced = fields_dir.file("spliced.m2v");
  write_file(spliced, a.substr(0, pics.back()) + read_file(frames));

  sh("mkdir -p '" + fields_dir.file("o") + "'");
  RunResult d = run({QV_VIDUNPACK, "-b", spliced, "-o0", fields_dir.file("o") + "/out%d%c", "-f"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "odd number of field pictures\n");
  // Coded I0 P3 B1 B2 | I0 P3 B1 B2: the three complete field frames, the
  // reference written when the frame I picture completes (under the number
  // the lost B frame would have had), and the four frames: 7 pictures.
  EXPECT_EQ(count_frames(fields_dir.file("o") + "/out"), 7);
}

// Offsets of the bytes that follow slice start codes (00 00 01 01..AF).
std::vector<size_t> slice_starts(const std::string &s) {
  std::vector<size_t> v;
  for (size_t i = 0; i + 4 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (unsigned char)s[i + 3] >= 0x01 &&
        (unsigned char)s[i + 3] <= 0xAF)
      v.push_back(i + 4);
  return v;
}

// Run the decoder under a time limit; a crash (sanitizer report, signal) or a
// hang shows as a status other than 0.
RunResult decode_limited(const TempDir &dir, const std::string &stream, const std::string &out) {
  sh("mkdir -p '" + dir.file(out) + "'");
  return sh("timeout 120 '" QV_VIDUNPACK "' -b '" + stream + "' -o0 '" + dir.file(out) +
            "/out%d%c' >/dev/null");
}

// Cuts a stream at arbitrary bytes and flips bits in its slice data; every
// damaged version decodes to the end.
void check_damaged(const TempDir &dir, const std::string &stream, const std::string &name,
                   bool flip) {
  std::string good = read_file(stream);
  RunResult full = decode_limited(dir, stream, "full_" + name);
  ASSERT_EQ(full.status, 0) << full.err;
  int full_count = count_frames(dir.file("full_" + name) + "/out");

  // Cut at arbitrary bytes, inside picture data and near the end.
  for (size_t cut : {good.size() / 3 + 1, good.size() / 2 + 7, good.size() - 5}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string file = dir.file("cut.bin");
    write_file(file, good.substr(0, cut));
    std::string out = "cut" + std::to_string(cut) + name;
    RunResult r = decode_limited(dir, file, out);
    EXPECT_EQ(r.status, 0) << r.err;
    // A cut that leaves 00 00 01 at the end turns the zero padding of the
    // last window into a picture start code: one frame more at most.
    EXPECT_LE(count_frames(dir.file(out) + "/out"), full_count + 1);
  }

  // Bits flipped in slice data: after every fifth slice start, a few bytes
  // past the slice header, flip bits in three places.  Picture headers stay
  // intact, so the frame count stays.
  if (!flip) return;
  std::string bad = good;
  std::vector<size_t> starts = slice_starts(good);
  for (size_t i = 0; i < starts.size(); i += 5) {
    size_t next = good.find(std::string("\0\0\1", 3), starts[i]);
    for (size_t off : {3u, 11u, 23u})
      if (starts[i] + off + 2 < next && starts[i] + off < bad.size())
        bad[starts[i] + off] ^= char(0x24 << (i % 3));
  }
  std::string file = dir.file("flip.bin");
  write_file(file, bad);
  std::string out = "flip_" + name;
  RunResult r = decode_limited(dir, file, out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_frames(dir.file(out) + "/out"), full_count);
}

TEST_F(DecoderE2E, DamagedStreamsDecodeToTheEnd) {
  TempDir dir;
  for (int ci : {0, 1, 3}) {  // MPEG-1 elementary, MPEG-1 system, MPEG-2 interlaced
    const StreamCase &c = kCases[ci];
    SCOPED_TRACE(c.name);
    // Packet headers of the system stream are not slice data: no flips there.
    check_damaged(dir, make_stream(dir, c), c.name, ci != 1);
  }
}

// The same on our own encoder's field pictures with dual prime, in 4:2:2.
TEST(OwnEncoderFields, DamagedStreamsDecodeToTheEnd) {
  TempDir dir;
  std::string stream = encode_own(
      dir, {"fields", "422", 176, 144, {{12, "1"}, {14, "1"}, {23, "1"}, {24, "4"}, {26, "2"}}},
      8);
  ASSERT_FALSE(::testing::Test::HasFailure());
  check_damaged(dir, stream, "fields", true);
}

}  // namespace
