// Two-layer decoding end to end (qv_vidunpack -b base -e enhancement), on
// streams that qvlayers makes at test time:
// - data partitioning: single-layer MPEG-2 streams (our encoder's and
//   ffmpeg's) split at several priority breakpoints must decode to exactly
//   the pictures of the unsplit stream;
// - SNR scalability: a base layer and a refinement layer must decode to
//   exactly the pictures qvlayers computes from the coefficients it wrote,
//   also when the enhancement layer ends early, is out of step or says
//   nothing at all;
// - both modes also from program streams and across a sequence end;
// - pairs of other scalable modes are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil.h"

using namespace qvtest;

namespace {

const std::string kLayers = std::string(QV_TOOLS_DIR) + "/qvlayers";
const char *const kPlanes[3] = {".Y", ".U", ".V"};

// Decodes into dir/<out>/d%d (-f: whole frames); returns the run.
RunResult decode(const TempDir &dir, const std::string &out, const std::string &base,
                 const std::string &enh = "") {
  sh("mkdir -p '" + dir.file(out) + "'");
  std::vector<std::string> argv = {QV_VIDUNPACK, "-b", base};
  if (!enh.empty()) {
    argv.push_back("-e");
    argv.push_back(enh);
  }
  for (const char *a : {"-f", "-o0"}) argv.push_back(a);
  argv.push_back(dir.file(out) + "/d%d");
  return run(argv);
}

int count_frames(const std::string &prefix) {
  int n = 0;
  while (file_exists(prefix + std::to_string(n) + ".Y")) n++;
  return n;
}

// Frames prefix_a<n> and prefix_b<n> agree for n < frames; returns the
// first difference ("" when there is none).
std::string first_difference(const std::string &a, const std::string &b, int frames) {
  for (int n = 0; n < frames; n++)
    for (const char *p : kPlanes) {
      std::string fa = a + std::to_string(n) + p, fb = b + std::to_string(n) + p;
      std::string da = read_file(fa), db = read_file(fb);
      if (da.empty() || da != db) return "frame " + std::to_string(n) + " plane " + p;
    }
  return "";
}

// ---------------------------------------------------------------------------
// Data partitioning

enum class Maker { own_encoder, ffmpeg, qvlayers_base };

struct DpSource {
  const char *name;
  Maker maker;
  const char *ffmpeg;                              // ffmpeg: its options
  std::vector<std::pair<int, std::string>> lines;  // our encoder: changed lines
  const char *chroma;
};

void PrintTo(const DpSource &s, std::ostream *os) { *os << s.name; }

std::vector<DpSource> dp_sources() {
  return {
      {"own_interlaced_frames", Maker::own_encoder, nullptr, {}, "420"},
      {"own_field_pictures_422", Maker::own_encoder, nullptr,
       {{14, "1"}, {23, "1"}, {24, "4"}, {26, "2"}}, "422"},
      {"own_dual_prime_fields", Maker::own_encoder, nullptr, {{12, "1"}, {14, "1"}}, "420"},
      {"own_444_concealment_altscan_dc11", Maker::own_encoder, nullptr,
       {{23, "8"}, {26, "3"}, {33, "3"}, {36, "1 1 1"}, {39, "1 1 1"}}, "444"},
      {"ffmpeg_progressive", Maker::ffmpeg, "-bf 2", {}, "420"},
      {"ffmpeg_interlaced_422", Maker::ffmpeg,
       "-bf 2 -flags +ildct+ilme -alternate_scan 1 -intra_vlc 1 -non_linear_quant 1 -qmax 28 "
       "-pix_fmt yuv422p -slices 5",
       {}, "422"},
      // Slices that start inside a row, slice headers with extra information,
      // 36 macroblocks a row.
      {"qvlayers_base_422", Maker::qvlayers_base, nullptr, {}, "422"},
  };
}

// Replaces the value (the text before the first run of two spaces) of line n.
void set_value(std::vector<std::string> &lines, int n, const std::string &value) {
  std::string &l = lines.at(n - 1);
  size_t end = l.find("  ");
  l = value + (end == std::string::npos ? "" : l.substr(end));
}

// Encodes 8 frames of 176x144 with our encoder: the example parameter file
// with the source's changes.
std::string encode_own(const TempDir &dir, const DpSource &s) {
  sh("mkdir -p '" + dir.file("src") + "'");
  RunResult g = run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "176", "-h", "144", "-n",
                     "8", "-c", s.chroma, "-t", "1", "-m", "objects", "-i",
                     dir.file("src") + "/f%03d"});
  EXPECT_EQ(g.status, 0) << g.err;
  std::vector<std::string> lines;
  std::string tpl = read_file(std::string(QV_SOURCE_DIR) + "/examples/mpeg2_pal.par");
  for (size_t p = 0, q; p < tpl.size(); p = q + 1) {
    q = tpl.find('\n', p);
    if (q == std::string::npos) q = tpl.size();
    lines.push_back(tpl.substr(p, q - p));
  }
  for (auto &[n, v] : std::vector<std::pair<int, std::string>>{
           {2, dir.file("src") + "/f%03d"}, {6, dir.file("stat.txt")}, {8, "8"}, {15, "176"},
           {16, "144"}, {19, "1000000.0"}, {31, "176"}, {32, "144"}})
    set_value(lines, n, v);
  for (auto &[n, v] : s.lines) set_value(lines, n, v);
  std::string par;
  for (auto &l : lines) par += l + "\n";
  write_file(dir.file("p.par"), par);
  std::string stream = dir.file("s.m2v");
  RunResult e = run({QV_VIDPACK, dir.file("p.par"), stream});
  EXPECT_EQ(e.status, 0) << e.err;
  return stream;
}

class DataPartitioning : public ::testing::TestWithParam<DpSource> {};

TEST_P(DataPartitioning, EveryBreakpointDecodesLikeTheSingleLayerStream) {
  const DpSource &s = GetParam();
  TempDir dir;
  std::string stream;
  if (s.maker == Maker::qvlayers_base) {
    stream = dir.file("s.m2v");
    // 36 macroblocks a row: slices starting beyond column 33 begin with
    // macroblock_escape.
    RunResult g = run({kLayers, "snr", "-w", "576", "-h", "64", "-n", "8", "-c", s.chroma, stream,
                       dir.file("unused.m2v"), dir.file("x%d")});
    ASSERT_EQ(g.status, 0) << g.err;
  } else if (s.maker == Maker::ffmpeg) {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    stream = dir.file("s.m2v");
    RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                     "testsrc=size=176x144:rate=25 -frames:v 12 -c:v mpeg2video " +
                     std::string(s.ffmpeg) + " -f mpeg2video '" + stream + "'");
    ASSERT_EQ(r.status, 0) << r.err;
  } else {
    stream = encode_own(dir, s);
    ASSERT_FALSE(HasFailure());
  }

  RunResult ref = decode(dir, "ref", stream);
  ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
  const int frames = count_frames(dir.file("ref/d"));
  ASSERT_GE(frames, 8);

  long last_base = 0;
  // The last split gives successive slices different breakpoints.
  for (std::string pb : {"1", "2", "3", "64", "65", "66", "80", "127", "1,66,3,127,2,64"}) {
    SCOPED_TRACE("priority_breakpoint " + pb);
    std::string out = "pb" + std::to_string(pb.size()) + pb.substr(0, 3);
    std::string base = dir.file(out + ".base"), enh = dir.file(out + ".enh");
    // Every other split gives partition 1 other matrices and the other scan
    // in its headers: the coefficients must still be dequantised and placed
    // with partition 0's.
    std::vector<std::string> argv = {kLayers, "split"};
    if (pb == "2" || pb == "64" || pb == "66" || pb == "127") argv.push_back("-x");
    for (const std::string &a : {pb, stream, base, enh}) argv.push_back(a);
    RunResult sp = run(argv);
    ASSERT_EQ(sp.status, 0) << sp.err;
    // A higher breakpoint moves data from partition 1 into partition 0.
    long bsize = (long)read_file(base).size();
    if (pb.find(',') == std::string::npos) {
      EXPECT_GE(bsize, last_base);
    }
    last_base = bsize;

    RunResult d = decode(dir, out, base, enh);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(d.out, ref.out);
    EXPECT_EQ(count_frames(dir.file(out + "/d")), frames);
    EXPECT_EQ(first_difference(dir.file("ref/d"), dir.file(out + "/d"), frames), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, DataPartitioning, ::testing::ValuesIn(dp_sources()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// SNR scalability

struct SnrCase {
  const char *name;
  std::vector<std::string> args;
  bool equals_base_only;  // the enhancement layer adds nothing
  bool chroma422 = false;
};

void PrintTo(const SnrCase &c, std::ostream *os) { *os << c.name; }

class SnrScalability : public ::testing::TestWithParam<SnrCase> {};

TEST_P(SnrScalability, MatchesTheGeneratorsPictures) {
  const SnrCase &c = GetParam();
  TempDir dir;
  const int frames = 5;
  std::vector<std::string> argv = {kLayers, "snr", "-n", std::to_string(frames)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  for (const char *f : {"base.m2v", "enh.m2v", "x%d"}) argv.push_back(dir.file(f));
  RunResult g = run(argv);
  ASSERT_EQ(g.status, 0) << g.err;

  RunResult d = decode(dir, "two", dir.file("base.m2v"), dir.file("enh.m2v"));
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(count_frames(dir.file("two/d")), frames);
  EXPECT_EQ(first_difference(dir.file("x"), dir.file("two/d"), frames), "");

  RunResult b = decode(dir, "one", dir.file("base.m2v"));
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  ASSERT_EQ(count_frames(dir.file("one/d")), frames);
  // The base layer is plain MPEG-2: ffmpeg reads it like us, within the
  // rounding of its own inverse DCT.
  if (have_tool("ffmpeg")) {
    std::string raw = dir.file("ff.yuv"), ours;
    RunResult f = sh("ffmpeg -nostdin -loglevel error -y -i '" + dir.file("base.m2v") +
                     "' -f rawvideo -pix_fmt " + (c.chroma422 ? "yuv422p" : "yuv420p") + " '" +
                     raw + "'");
    ASSERT_EQ(f.status, 0) << f.err;
    for (int n = 0; n < frames; n++)
      for (const char *p : kPlanes) ours += read_file(dir.file("one/d") + std::to_string(n) + p);
    std::string theirs = read_file(raw);
    ASSERT_EQ(theirs.size(), ours.size());
    double se = 0;
    for (size_t i = 0; i < ours.size(); i++) {
      double e = (unsigned char)ours[i] - (unsigned char)theirs[i];
      se += e * e;
    }
    double mse = se / (double)ours.size();
    EXPECT_TRUE(mse == 0 || 10 * std::log10(255.0 * 255.0 / mse) > 45) << "MSE " << mse;
  }
  std::string diff = first_difference(dir.file("one/d"), dir.file("two/d"), frames);
  if (c.equals_base_only)
    EXPECT_EQ(diff, "");
  else
    EXPECT_NE(diff, "") << "the enhancement layer changed nothing";
}

// Every case has intra and predicted pictures (frames, or fields with field
// selection) with motion vectors, base
// slices that start inside a row, base and enhancement quantiser changes,
// skipped, empty and coded enhancement macroblocks, field and frame DCT, and
// refinements large enough to saturate.  The last three make Decode_SNR_Macroblock stop silently.
INSTANTIATE_TEST_SUITE_P(
    Layers, SnrScalability,
    ::testing::Values(
        SnrCase{"refinement_420", {"-w", "80", "-h", "64", "-s", "1"}, false},
        SnrCase{"refinement_422", {"-w", "48", "-h", "64", "-c", "422", "-s", "2"}, false, true},
        SnrCase{"refinement_field_pictures_422", {"-p", "field", "-c", "422", "-s", "6"}, false,
                true},
        // Every enhancement macroblock empty or skipped; 36 macroblocks a
        // row make the address increments need macroblock_escape.
        SnrCase{"all_skipped", {"-m", "skip", "-w", "576", "-h", "32", "-s", "3"}, true},
        // No enhancement slices for the lower half: no further slice start code.
        SnrCase{"enhancement_ends_early", {"-m", "short", "-s", "4"}, false},
        // The last enhancement slice lies below the picture: out of step,
        // then the end of the picture reached.
        SnrCase{"enhancement_slice_beyond", {"-m", "beyond", "-s", "5"}, false},
        SnrCase{"enhancement_slice_beyond_field", {"-m", "beyond", "-p", "field", "-s", "5"}, false},
        // Enhancement pictures without slices: the first macroblock keeps
        // the blocks of the previous picture's last enhancement macroblock.
        SnrCase{"enhancement_picture_without_slices", {"-m", "holes", "-s", "1"}, false},
        // The enhancement stream ends after the third picture.
        SnrCase{"enhancement_stream_ends_early", {"-m", "cut", "-p", "field", "-s", "1"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Both layers in MPEG-2 program streams: the enhancement layer is read in
// the form found for the main bitstream.
TEST(TwoLayerSystemStreams, BothModesDecodeFromProgramStreams) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  RunResult g = run({kLayers, "snr", "-w", "96", "-n", "4", dir.file("snr.base"),
                     dir.file("snr.enh"), dir.file("x%d")});
  ASSERT_EQ(g.status, 0) << g.err;
  RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=25 "
                   "-frames:v 6 -c:v mpeg2video -bf 2 -f mpeg2video '" + dir.file("s.m2v") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult sp = run({kLayers, "split", "66", dir.file("s.m2v"), dir.file("dp.base"),
                      dir.file("dp.enh")});
  ASSERT_EQ(sp.status, 0) << sp.err;
  for (const char *l : {"snr.base", "snr.enh", "dp.base", "dp.enh"}) {
    RunResult m = sh("ffmpeg -nostdin -loglevel error -y -f mpegvideo -i '" + dir.file(l) +
                     "' -c copy -f vob '" + dir.file(l) + ".mpg'");
    ASSERT_EQ(m.status, 0) << m.err;
  }

  RunResult d = decode(dir, "snr", dir.file("snr.base.mpg"), dir.file("snr.enh.mpg"));
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_NE(d.out.find("MPEG-2 PES packet"), std::string::npos);
  EXPECT_EQ(count_frames(dir.file("snr/d")), 4);
  EXPECT_EQ(first_difference(dir.file("x"), dir.file("snr/d"), 4), "");

  RunResult ref = decode(dir, "ref", dir.file("s.m2v"));
  ASSERT_EQ(ref.status, 0) << ref.err;
  d = decode(dir, "dp", dir.file("dp.base.mpg"), dir.file("dp.enh.mpg"));
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(count_frames(dir.file("dp/d")), 6);
  EXPECT_EQ(first_difference(dir.file("ref/d"), dir.file("dp/d"), 6), "");
}

// Two sequences of different picture sizes, separated by a sequence end
// code, in both layers: the stores are rebuilt and numbering runs on.
TEST(TwoLayerSequences, NewPictureSizeAfterTheSequenceEnd) {
  TempDir dir;
  for (auto [w, seed] : {std::pair<const char *, const char *>{"64", "1"}, {"96", "2"}}) {
    std::string n = std::string(w);
    RunResult g = run({kLayers, "snr", "-w", w, "-n", "3", "-s", seed, dir.file(n + ".base"),
                       dir.file(n + ".enh"), dir.file("x" + n + "_%d")});
    ASSERT_EQ(g.status, 0) << g.err;
  }
  for (const char *l : {"base", "enh"})
    write_file(dir.file(std::string("both.") + l),
               read_file(dir.file(std::string("64.") + l)) +
                   read_file(dir.file(std::string("96.") + l)));
  RunResult d = decode(dir, "snr", dir.file("both.base"), dir.file("both.enh"));
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  ASSERT_EQ(count_frames(dir.file("snr/d")), 6);
  for (int k = 0; k < 6; k++)
    for (const char *p : kPlanes)
      EXPECT_EQ(read_file(dir.file("snr/d") + std::to_string(k) + p),
                read_file(dir.file(k < 3 ? "x64_" : "x96_") + std::to_string(k % 3) + p))
          << "frame " << k << p;

  // Data partitioning of the base layers joined the same way.
  std::string joined = dir.file("both.base");
  RunResult sp = run({kLayers, "split", "1,66", joined, dir.file("dp.base"), dir.file("dp.enh")});
  ASSERT_EQ(sp.status, 0) << sp.err;
  RunResult ref = decode(dir, "ref", joined);
  ASSERT_EQ(ref.status, 0) << ref.err;
  d = decode(dir, "dp", dir.file("dp.base"), dir.file("dp.enh"));
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(count_frames(dir.file("dp/d")), 6);
  EXPECT_EQ(first_difference(dir.file("ref/d"), dir.file("dp/d"), 6), "");
}

// ---------------------------------------------------------------------------
// Refusals

TEST(TwoLayerRefusals, OtherScalableModesEndTheRun) {
  const std::pair<const char *, const char *> cases[] = {
      {"spatial", "unsupported scalability mode\n"},
      {"none", "unsupported scalability mode\n"},
      {"dp", "unsupported scalability mode\n"},  // data partitioning needs it in the base
      {"temporal", "temporal scalability not implemented\n"},
  };
  for (auto [mode, message] : cases) {
    SCOPED_TRACE(mode);
    TempDir dir;
    RunResult g = run({kLayers, "snr", "-n", "2", "-x", mode, dir.file("b.m2v"),
                       dir.file("e.m2v"), dir.file("x%d")});
    ASSERT_EQ(g.status, 0) << g.err;
    RunResult d = decode(dir, "o", dir.file("b.m2v"), dir.file("e.m2v"));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, message);
    EXPECT_EQ(count_frames(dir.file("o/d")), 0);
  }
}

}  // namespace
