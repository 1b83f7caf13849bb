// The encoder on several threads: every thread count must give what one
// thread gives, byte for byte: the stream, the statistics file, the
// reconstructed pictures, the messages on both outputs and the exit status.
// A table of encodes (MPEG-1, MPEG-2 frame and field pictures of either
// field order, 4:2:2 and 4:4:4, dual prime, wide and narrow searches, low
// rates with their buffer messages, statistics on standard output, rows
// wide enough to be analysed in parts) runs with -j 1, 2, 3 and 8; more
// threads than macroblock rows is one of the cases.  Frames are analysed
// ahead of their coding with several threads: a last group of pictures
// cut short, and source files that end early or are missing (read ahead,
// their warning or error must come where one thread gives it) are cases
// too.
// A host's stop request must end every count the same way, and the library
// must give the same stream, statistics text and log for every count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "qv/encoder.h"
#include "tests/testutil.h"

namespace {

using qvtest::read_file;
using qvtest::run;
using qvtest::RunResult;
using qvtest::TempDir;
using qvtest::write_file;

const std::string kTools = QV_TOOLS_DIR;
const int kThreadCounts[] = {2, 3, 8};

// Lines 1 .. 50 of an MPEG-2 MP@ML progressive 4:2:0 set that reconstructs
// into rec/ and writes its statistics to stat.txt.
std::vector<std::string> base_lines() {
  return {"threads", "SRC", "rec/r%03d", "-", "-", "stat.txt", "1", "7", "0", "00:00:00:00",
          "12", "3", "0", "0", "176", "144", "2", "3", "2000000.0", "112", "0", "0", "4", "8",
          "1", "1", "1", "5", "5", "5", "176", "144", "0", "0", "1 1 1", "0 0 0", "0 0 0",
          "0 0 0", "0 0 0", "0", "1", "0", "0", "0.0", "0", "0", "0", "0", "0", "0"};
}

const std::map<int, std::string> kInterlaced = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};

std::map<int, std::string> with(std::map<int, std::string> a,
                                const std::map<int, std::string> &b) {
  for (auto &kv : b) a[kv.first] = kv.second;
  return a;
}

struct Case {
  const char *name;
  int width = 176, height = 144, nframes = 7, M = 3, chroma = 1;
  bool fields = false;
  const char *frames_opts = "-m objects";
  std::map<int, std::string> lines = {};
  const char *motion = "";  // motion search lines (empty: the default for M)
  // Source frame files: one cut to half its size, one removed (-1: none).
  int cut_frame = -1, missing_frame = -1;
  int status = 0;  // of the run
};

const Case kCases[] = {
    {.name = "mpeg2_progressive"},
    {.name = "mpeg1", .lines = {{13, "1"}, {17, "8"}, {19, "1150000.0"}, {20, "20"}}},
    {.name = "interlaced_frames_wide_search", .width = 352, .height = 288, .nframes = 6,
     .frames_opts = "-i -m objects", .lines = kInterlaced,
     .motion = "2 2 15 15\n1 1 7 7\n2 2 15 15\n2 2 15 15\n1 1 7 7\n"},
    {.name = "field_pictures_top_first", .fields = true, .frames_opts = "-i -m objects",
     .lines = kInterlaced},
    {.name = "field_pictures_bottom_first", .fields = true, .frames_opts = "-i -m pan",
     .lines = with(kInterlaced, {{34, "0"}})},
    {.name = "dual_prime_frames", .M = 1, .frames_opts = "-i -m objects", .lines = kInterlaced},
    {.name = "dual_prime_fields", .M = 1, .fields = true, .frames_opts = "-i -m objects",
     .lines = kInterlaced},
    // P frames analysed while the frame before is still being reconstructed,
    // with dual-prime vectors reaching far down.
    {.name = "dual_prime_frames_wide_search", .width = 352, .height = 288, .nframes = 5, .M = 1,
     .frames_opts = "-i -m objects", .lines = kInterlaced, .motion = "3 3 31 31\n"},
    {.name = "chroma_422_fields", .chroma = 2, .fields = true, .frames_opts = "-i -m objects",
     .lines = with(kInterlaced, {{23, "1"}})},
    {.name = "chroma_444_narrow_search", .chroma = 3, .lines = {{23, "8"}},
     .motion = "1 1 2 2\n1 1 1 1\n1 1 3 3\n1 1 3 3\n1 1 1 1\n"},
    {.name = "wide_rows_analysed_in_parts", .width = 448, .height = 96, .nframes = 5,
     .frames_opts = "-i -m objects", .lines = kInterlaced},
    {.name = "wide_field_rows_in_parts", .width = 608, .height = 128, .nframes = 4,
     .fields = true, .frames_opts = "-i -m pan", .lines = kInterlaced},
    {.name = "odd_size_more_threads_than_rows", .width = 90, .height = 34, .frames_opts = ""},
    {.name = "noise_low_rate_buffer_messages", .nframes = 6, .frames_opts = "-m noise",
     .lines = {{19, "300000.0"}}},
    {.name = "intra_only_statistics_on_stdout", .nframes = 4, .M = 1,
     .lines = {{11, "1"}, {6, "-"}, {3, "-"}}},
    {.name = "last_gop_cut_short", .nframes = 10, .lines = {{11, "6"}}},
    {.name = "p_frames_only", .nframes = 6, .M = 1, .frames_opts = "-m pan"},
    {.name = "source_ends_early_read_ahead", .nframes = 8, .cut_frame = 5},
    {.name = "source_missing_read_ahead", .nframes = 8, .missing_frame = 6, .status = 1},
    {.name = "source_missing_field_pictures", .nframes = 6, .fields = true,
     .frames_opts = "-i -m objects", .lines = kInterlaced, .missing_frame = 3, .status = 1},
    {.name = "source_ends_early_field_pictures", .nframes = 8, .fields = true,
     .frames_opts = "-i -m pan", .lines = kInterlaced, .cut_frame = 4},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Name -> contents of every file under root.
std::map<std::string, std::string> tree(const std::string &root) {
  std::vector<std::string> names;
  qvtest::list_files(root, "", names);
  std::map<std::string, std::string> files;
  for (const std::string &n : names) files[n] = read_file(root + "/" + n);
  return files;
}

// Everything a run leaves: the files of its directory, its two outputs and
// its status.
struct Outcome {
  std::map<std::string, std::string> files;
  RunResult result;
};

Outcome encode(const TempDir &d, const std::string &par, int threads) {
  const std::string dir = d.file("j" + std::to_string(threads));
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/rec").c_str(), 0755);
  write_file(dir + "/t.par", par);
  Outcome o;
  o.result = run({QV_VIDPACK, "-j", std::to_string(threads), "t.par", "out.m2v"}, dir);
  o.files = tree(dir);
  return o;
}

void expect_same(const Outcome &one, const Outcome &many, int threads) {
  EXPECT_EQ(many.result.status, one.result.status) << "-j " << threads;
  EXPECT_EQ(many.result.err, one.result.err) << "-j " << threads;
  EXPECT_EQ(many.result.out, one.result.out) << "-j " << threads;
  EXPECT_EQ(many.files.size(), one.files.size()) << "-j " << threads;
  for (const auto &[name, data] : one.files) {
    auto it = many.files.find(name);
    ASSERT_NE(it, many.files.end()) << name << " missing with -j " << threads;
    EXPECT_TRUE(it->second == data) << name << " differs with -j " << threads;
  }
}

class EncoderThreads : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderThreads, EveryThreadCountGivesTheOneThreadOutput) {
  const Case &c = GetParam();
  TempDir d;
  const char *chroma = c.chroma == 1 ? "420" : c.chroma == 2 ? "422" : "444";
  std::vector<std::string> argv = {kTools + "/qvframes", "-w", std::to_string(c.width), "-h",
                                   std::to_string(c.height), "-n", std::to_string(c.nframes),
                                   "-c", chroma};
  const std::string opts = c.frames_opts;
  for (std::size_t p = 0; p < opts.size();) {
    std::size_t q = std::min(opts.find(' ', p), opts.size());
    argv.push_back(opts.substr(p, q - p));
    p = q + 1;
  }
  argv.push_back(d.file("f%03d"));
  const RunResult f = run(argv);
  ASSERT_EQ(f.status, 0) << f.err;
  auto frame_file = [&](int n) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.yuv", n);
    return d.file(name);
  };
  if (c.cut_frame >= 0) {
    const std::string data = read_file(frame_file(c.cut_frame));
    ASSERT_FALSE(data.empty());
    write_file(frame_file(c.cut_frame), data.substr(0, data.size() / 2));
  }
  if (c.missing_frame >= 0) {
    ASSERT_EQ(std::remove(frame_file(c.missing_frame).c_str()), 0);
  }

  std::map<int, std::string> lines = c.lines;
  lines[2] = d.file("f%03d");
  const std::string par = qvtest::parameter_text(
      base_lines(), {c.nframes, c.M, c.fields, c.width, c.height, c.chroma}, lines, c.motion);
  const Outcome one = encode(d, par, 1);
  ASSERT_EQ(one.result.status, c.status) << one.result.err;
  ASSERT_TRUE(one.files.count("out.m2v"));
  for (int threads : kThreadCounts) expect_same(one, encode(d, par, threads), threads);
}

INSTANTIATE_TEST_SUITE_P(Encodes, EncoderThreads, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// A host that stops the run before the fifth frame: the same status,
// message, partial stream and statistics for every count.
TEST(EncoderThreadsHost, StopRequestEndsEveryCountAlike) {
  TempDir d;
  std::map<int, std::string> lines = {{7, "2"}, {2, "in/f%03d"}, {3, "-"}};
  const std::string par =
      qvtest::parameter_text(base_lines(), {8, 3, false, 176, 144, 1}, lines, "");
  std::vector<Outcome> runs;
  for (int threads : {1, 2, 8}) {
    const std::string dir = d.file("h" + std::to_string(threads));
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/in").c_str(), 0755);
    write_file(dir + "/t.par", par);
    Outcome o;
    o.result = run({kTools + "/qvhostsim", "encode", "--quiet", "--generate", "176x144",
                    "--count", "8", "--tpl", "in/f%03d", "--abort-at", "5", "--", QV_VIDPACK,
                    "-j", std::to_string(threads), "t.par", "out.m2v"},
                   dir);
    o.files = tree(dir);
    runs.push_back(o);
  }
  EXPECT_EQ(runs[0].result.status, 20) << runs[0].result.out << runs[0].result.err;
  EXPECT_NE(runs[0].result.err.find("***Break\n"), std::string::npos) << runs[0].result.err;
  expect_same(runs[0], runs[1], 2);
  expect_same(runs[0], runs[2], 8);
}

// The library: the stream, the statistics text, every log call and the
// picture statistics are the same with one thread and with several.
TEST(EncoderThreadsLibrary, OptionThreadsKeepsTheOutput) {
  const int w = 176, h = 144, n = 6;
  qv::EncoderParameters par;
  par.nframes = n;
  par.horizontal_size = par.display_horizontal_size = w;
  par.vertical_size = par.display_vertical_size = h;
  par.bit_rate = 400000.0;  // low: buffer messages on the log
  par.prog_seq = 0;
  par.prog_frame = 0;
  par.topfirst = 1;
  for (int &t : par.frame_pred_dct_tab) t = 0;

  struct Output {
    std::string stream, stats;
    std::vector<std::string> log;
    std::vector<qv::PictureStats> pictures;
    qv::Status status;
  };
  auto encode_lib = [&](int threads) {
    Output o;
    qv::EncoderOptions opt;
    opt.threads = threads;
    opt.write = [&](const void *p, std::size_t s) {
      o.stream.append(static_cast<const char *>(p), s);
      return true;
    };
    opt.statistics_text = [&](const char *p, std::size_t s) { o.stats.append(p, s); };
    opt.log = [&](const char *t) { o.log.emplace_back(t); };
    opt.on_picture = [&](const qv::PictureStats &s) { o.pictures.push_back(s); };
    qv::Encoder enc;
    o.status = enc.open(par, opt);
    std::vector<unsigned char> y(w * h), u(w * h / 4), v(w * h / 4);
    for (int f = 0; o.status.ok() && f < n; f++) {
      // A bright square moving over a gradient, different in each field.
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
          const bool square = c >= 20 + 5 * f && c < 60 + 5 * f && r >= 30 + (r & 1) * 2 + 3 * f &&
                              r < 80 + 3 * f;
          y[r * w + c] = static_cast<unsigned char>(square ? 220 : (c + 2 * r + 7 * f) & 127);
        }
      for (int k = 0; k < w * h / 4; k++) {
        u[k] = static_cast<unsigned char>(128 + (k * 3 + f) % 40);
        v[k] = static_cast<unsigned char>(100 + (k + 5 * f) % 60);
      }
      o.status = enc.push_frame(y.data(), u.data(), v.data(), w, w / 2);
    }
    if (o.status.ok()) o.status = enc.finish();
    return o;
  };
  const Output one = encode_lib(1);
  ASSERT_TRUE(one.status.ok()) << one.status.message;
  ASSERT_EQ(one.pictures.size(), static_cast<std::size_t>(n));
  for (int threads : {3, 0}) {
    const Output many = encode_lib(threads);
    EXPECT_EQ(many.status.status, one.status.status) << threads;
    EXPECT_TRUE(many.stream == one.stream) << threads;
    EXPECT_EQ(many.stats, one.stats) << threads;
    EXPECT_EQ(many.log, one.log) << threads;
    ASSERT_EQ(many.pictures.size(), one.pictures.size()) << threads;
    for (std::size_t k = 0; k < one.pictures.size(); k++) {
      EXPECT_EQ(many.pictures[k].bits, one.pictures[k].bits) << k;
      EXPECT_EQ(many.pictures[k].mse[0], one.pictures[k].mse[0]) << k;
    }
  }
}

}  // namespace
