// Slice-parallel decoding: qv_vidunpack -j N writes the same files, prints
// the same messages and ends with the same status for every N, on intact
// streams of every kind (MPEG-1, MPEG-2 frame and field pictures, 4:2:2,
// 4:4:4, dual prime, system streams, MPEG-1 slices that start inside a
// macroblock row) and on many damaged variants of small streams (bytes
// flipped, overwritten or cut inside slices, slices repeated so that their
// positions overlap, slice start codes corrupted).  The library's threads
// setting gives the same frames as one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qv/decoder.h"
#include "qv/qv_decoder_c.h"
#include "tests/testutil.h"

using namespace qvtest;

namespace {

// What one run leaves: status, both output streams and every file written.
struct Outcome {
  int status = 0;
  std::string out, err;
  std::map<std::string, std::string> files;
  bool operator==(const Outcome &) const = default;
};

// options: @OUT@ stands for the output directory, where the program runs
// (so that messages naming files are the same for every count).
Outcome decode(const TempDir &dir, const std::string &stream, int threads,
               const std::vector<std::string> &options = {"-o0", "@OUT@/p%d"}) {
  const std::string out = dir.file("out" + std::to_string(threads));
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  std::vector<std::string> argv = {QV_VIDUNPACK, "-j", std::to_string(threads), "-b", stream};
  for (std::string o : options) {
    if (o.rfind("@OUT@", 0) == 0) o = "." + o.substr(5);
    argv.push_back(o);
  }
  RunResult r = run(argv, out);
  Outcome o{r.status, r.out, r.err, {}};
  for (const auto &e : std::filesystem::directory_iterator(out))
    o.files[e.path().filename().string()] = read_file(e.path().string());
  std::filesystem::remove_all(out);
  return o;
}

// Every thread count against one thread.
void expect_same_for_thread_counts(const TempDir &dir, const std::string &stream,
                                   const std::vector<int> &counts,
                                   const std::vector<std::string> &options = {"-o0",
                                                                              "@OUT@/p%d"}) {
  const Outcome one = decode(dir, stream, 1, options);
  for (int n : counts) {
    const Outcome o = decode(dir, stream, n, options);
    EXPECT_EQ(o.status, one.status) << n << " threads";
    EXPECT_EQ(o.out, one.out) << n << " threads";
    EXPECT_EQ(o.err, one.err) << n << " threads";
    EXPECT_EQ(o.files.size(), one.files.size()) << n << " threads";
    EXPECT_TRUE(o.files == one.files) << n << " threads: the pictures differ";
  }
}

// ---------------------------------------------------------------------------
// Streams

std::vector<std::string> example_lines() {
  std::vector<std::string> lines;
  const std::string tpl = read_file(std::string(QV_SOURCE_DIR) + "/examples/mpeg2_pal.par");
  for (size_t p = 0, q; p < tpl.size(); p = q + 1) {
    q = tpl.find('\n', p);
    if (q == std::string::npos) q = tpl.size();
    lines.push_back(tpl.substr(p, q - p));
  }
  return lines;
}

struct OwnCase {
  const char *name;
  ParShape shape;
  std::map<int, std::string> lines;
};

// Our encoder's streams (parameter file lines as in examples/mpeg2_pal.par).
const OwnCase kOwnCases[] = {
    {"mpeg1", {8, 3, false, 176, 144, 1}, {{13, "1"}, {25, "1"}, {41, "1"}}},
    {"interlaced_frames", {8, 3, false, 176, 144, 1}, {}},
    {"field_pictures", {8, 3, true, 176, 144, 1}, {}},
    {"dual_prime_frames", {6, 1, false, 176, 144, 1}, {}},
    {"dual_prime_fields", {6, 1, true, 176, 144, 1}, {}},
    {"fields_422", {8, 3, true, 176, 144, 2}, {{23, "1"}, {24, "4"}}},
    {"frames_444", {6, 3, false, 176, 144, 3}, {{23, "8"}}},
    {"odd_size_fields", {6, 3, true, 170, 136, 1}, {}},
};

std::string encode_own(const TempDir &dir, const OwnCase &c) {
  const ParShape &s = c.shape;
  const std::string src = dir.file(std::string("src_") + c.name);
  std::filesystem::create_directories(src);
  const char *chroma = s.chroma == 1 ? "420" : s.chroma == 2 ? "422" : "444";
  RunResult g = run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", std::to_string(s.width),
                     "-h", std::to_string(s.height), "-n", std::to_string(s.nframes), "-c",
                     chroma, "-t", "1", "-m", "objects", "-i", src + "/f%03d"});
  EXPECT_EQ(g.status, 0) << g.err;
  std::map<int, std::string> lines = {{2, src + "/f%03d"}, {3, "-"},
                                      {6, dir.file("stat.txt")},       {7, "1"},
                                      {19, "1000000.0"}};
  for (const auto &[n, v] : c.lines) lines[n] = v;
  write_file(dir.file("p.par"), parameter_text(example_lines(), s, lines));
  const std::string stream = dir.file(std::string(c.name) + ".m2v");
  RunResult e = run({QV_VIDPACK, dir.file("p.par"), stream});
  EXPECT_EQ(e.status, 0) << e.err;
  return stream;
}

// ffmpeg's streams: MPEG-2 interlaced with B pictures, 4:2:2, and the
// video in an MPEG-1 system stream and in a program stream.
struct FfmpegCase {
  const char *name, *args, *ext;
};
const FfmpegCase kFfmpegCases[] = {
    {"mpeg2_interlaced", "-c:v mpeg2video -b:v 1500k -bf 2 -flags +ildct+ilme -top 1", "m2v"},
    {"mpeg2_422", "-c:v mpeg2video -pix_fmt yuv422p -b:v 3000k -g 4", "m2v"},
    {"mpeg1_system", "-c:v mpeg1video -b:v 800k -bf 2 -f mpeg", "mpg"},
    {"program_stream", "-c:v mpeg2video -b:v 1500k -f vob", "mpg"},
};

std::string encode_ffmpeg(const TempDir &dir, const FfmpegCase &c) {
  const std::string stream = dir.file(std::string(c.name) + "." + c.ext);
  RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                   "-frames:v 9 -threads 1 " + std::string(c.args) + " '" + stream + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return stream;
}

// Bits written most significant first.
struct Bits {
  std::string out;
  int used = 0;
  Bits &put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (used == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() = static_cast<char>(out.back() | (0x80 >> used));
      used = (used + 1) & 7;
    }
    return *this;
  }
  Bits &code(int c) {
    used = 0;
    out += std::string("\0\0\1", 3);
    out.push_back(static_cast<char>(c));
    return *this;
  }
};

// An MPEG-1 stream of 128x48 intra pictures whose slices start inside the
// macroblock rows and run across row ends: per picture the slices start at
// macroblocks (row, column) below, each macroblock coded with DC values
// only, which differ from picture to picture.  With repeat, the second
// picture has its second slice once more after its fourth (a slice that
// goes back, found after the slices before it were handed out).
std::string mpeg1_slices_inside_rows(bool repeat = false) {
  Bits b;
  b.code(0xB3).put(128, 12).put(48, 12).put(1, 4).put(3, 4).put(0x3FFFF, 18).put(1, 1);
  b.put(16, 10).put(0, 1).put(0, 1).put(0, 1);
  // Macroblock address increments 1..7.
  const std::pair<unsigned, int> inc[] = {{1, 1}, {3, 3}, {2, 3}, {3, 4}, {2, 4}, {3, 5}, {2, 5}};
  const int starts[][2] = {{0, 0}, {0, 3}, {1, 5}, {2, 1}, {2, 6}};
  for (int pic = 0; pic < 3; pic++) {
    b.code(0x00).put(pic, 10).put(1, 3).put(0xFFFF, 16).put(0, 1);
    std::vector<int> order = {0, 1, 2, 3, 4};
    if (repeat && pic == 1) order.insert(order.begin() + 4, 1);
    for (int s : order) {
      const int row = starts[s][0], col = starts[s][1];
      const int end = s + 1 < 5 ? 8 * starts[s + 1][0] + starts[s + 1][1] : 8 * 3;
      b.code(row + 1).put(8 + pic, 5).put(0, 1);
      b.put(inc[col].first, inc[col].second);
      for (int m = 8 * row + col; m < end; m++) {
        if (m > 8 * row + col) b.put(1, 1);  // increment 1
        b.put(1, 1);                         // intra
        for (int k = 0; k < 4; k++) b.put(1, 2).put((m + k + pic) % 3 ? 3 : 0, 2).put(2, 2);
        for (int k = 0; k < 2; k++) b.put(1, 2).put((m + pic) & 1, 1).put(2, 2);
      }
    }
  }
  b.code(0xB7);
  return b.out;
}

// ---------------------------------------------------------------------------
// Damage

// A damaged copy of s, the damage chosen by the generator: bits flipped,
// bytes overwritten or cut inside the pictures, a piece of the stream
// repeated further on (slices whose positions overlap) or a slice start
// code's value changed.
std::string damaged(const std::string &s, Rng &rng) {
  std::string d = s;
  const int first = std::min<int>(200, static_cast<int>(d.size()) / 4);
  // (A cut may leave fewer bytes than first.)
  auto pos = [&] {
    const int last = static_cast<int>(d.size()) - 8;
    return rng.range(std::min(first, last), last);
  };
  const int steps = rng.range(1, 4);
  for (int i = 0; i < steps; i++) {
    switch (rng.range(0, 4)) {
      case 0:
        d[static_cast<size_t>(pos())] ^= static_cast<char>(1 << rng.range(0, 7));
        break;
      case 1:
        for (int k = 0, p = pos(); k < 3; k++)
          d[static_cast<size_t>(p + k)] = static_cast<char>(rng.next());
        break;
      case 2:
        d.resize(static_cast<size_t>(pos()));
        break;
      case 3: {
        const int from = pos(), len = rng.range(4, 300);
        const std::string piece = d.substr(static_cast<size_t>(from), static_cast<size_t>(len));
        d.insert(static_cast<size_t>(std::min<int>(pos() + 1, static_cast<int>(d.size()))), piece);
        break;
      }
      default: {
        // The next slice start code from a random position.
        for (size_t p = static_cast<size_t>(pos()); p + 4 < d.size(); p++)
          if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1 &&
              static_cast<unsigned char>(d[p + 3]) >= 1 &&
              static_cast<unsigned char>(d[p + 3]) <= 0xAF) {
            d[p + 3] = static_cast<char>(rng.range(0, 255));
            break;
          }
      }
    }
    if (d.size() < 64) break;
  }
  return d;
}

// ---------------------------------------------------------------------------

class DecoderThreads : public ::testing::Test {};

// Every kind of stream, intact, and one with a slice that goes back: the
// same for 2, 3 and 8 threads as for one.
TEST_F(DecoderThreads, IntactStreamsAreTheSameForEveryThreadCount) {
  TempDir dir;
  std::vector<std::string> streams;
  for (const OwnCase &c : kOwnCases) streams.push_back(encode_own(dir, c));
  if (have_tool("ffmpeg"))
    for (const FfmpegCase &c : kFfmpegCases) streams.push_back(encode_ffmpeg(dir, c));
  streams.push_back(dir.file("rows.m1v"));
  write_file(streams.back(), mpeg1_slices_inside_rows());
  streams.push_back(dir.file("rows_repeated.m1v"));
  write_file(streams.back(), mpeg1_slices_inside_rows(true));
  for (const std::string &s : streams) {
    SCOPED_TRACE(s);
    expect_same_for_thread_counts(dir, s, {2, 3, 8});
  }
  // Frame-wise PPM files, too.
  expect_same_for_thread_counts(dir, streams[2], {8}, {"-f", "-o3", "@OUT@/p%d"});
}

// Many damaged variants of small streams of each kind: exactly the output
// of one thread, resynchronisation and lost macroblocks included.
TEST_F(DecoderThreads, DamagedStreamsAreTheSameAsWithOneThread) {
  TempDir dir;
  std::vector<std::string> streams = {encode_own(dir, kOwnCases[1]),
                                      encode_own(dir, kOwnCases[2]),
                                      encode_own(dir, kOwnCases[0])};
  if (have_tool("ffmpeg")) streams.push_back(encode_ffmpeg(dir, kFfmpegCases[3]));
  const std::string rows = dir.file("rows.m1v");
  write_file(rows, mpeg1_slices_inside_rows());
  streams.push_back(rows);
  Rng rng{20261226};
  for (const std::string &s : streams) {
    const std::string intact = read_file(s);
    for (int v = 0; v < 24; v++) {
      const std::string name = dir.file("d.mpg");
      write_file(name, damaged(intact, rng));
      SCOPED_TRACE(s + " variant " + std::to_string(v));
      expect_same_for_thread_counts(dir, name, {8});
    }
  }
}

// The samples of a frame of either interface, line by line.
template <class F>
std::string frame_bytes(const F &f) {
  std::string bytes;
  for (int cc = 0; cc < 3; cc++) {
    const int w = cc ? f.chroma_width : f.width, h = cc ? f.chroma_height : f.height;
    for (int y = 0; y < h; y++)
      bytes.append(reinterpret_cast<const char *>(f.plane[cc] + y * f.stride[cc]),
                   static_cast<size_t>(w));
  }
  return bytes;
}

// The library's setting: the same frames from one thread and from several.
TEST_F(DecoderThreads, LibraryThreadsSettingGivesTheSameFrames) {
  TempDir dir;
  const std::string stream = encode_own(dir, kOwnCases[2]);
  auto frames = [&](int threads) {
    qv::DecoderSettings settings;
    settings.threads = threads;
    qv::Decoder d(settings);
    std::vector<std::string> all;
    EXPECT_TRUE(d.open_file(stream)) << d.error();
    qv::Frame f;
    while (d.next_frame(f)) all.push_back(frame_bytes(f));
    EXPECT_EQ(d.status(), 0) << d.error();
    return all;
  };
  const std::vector<std::string> one = frames(1);
  EXPECT_EQ(one.size(), static_cast<size_t>(kOwnCases[2].shape.nframes));
  EXPECT_TRUE(frames(4) == one);
  EXPECT_TRUE(frames(0) == one);

  // The same through the C interface.
  qv_decoder *c = qv_decoder_open_file_threads(stream.c_str(), 3);
  ASSERT_NE(c, nullptr);
  qv_frame f;
  size_t n = 0;
  for (; qv_decoder_next_frame(c, &f) == 1; n++) {
    ASSERT_LT(n, one.size());
    EXPECT_TRUE(frame_bytes(f) == one[n]) << "frame " << n;
  }
  EXPECT_EQ(n, one.size()) << qv_decoder_error(c);
  qv_decoder_close(c);
}

}  // namespace
