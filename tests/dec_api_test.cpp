// The library interfaces (qv/decoder.h, qv/qv_decoder_c.h) against the
// program: the same pictures as qv_vidunpack -o0 writes, in the same order,
// from files and from memory; the same status and message for streams it
// refuses; decoders that do not disturb each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qv/decoder.h"
#include "qv/qv_decoder_c.h"
#include "tests/testutil.h"

namespace {

using qvtest::RunResult;
using qvtest::TempDir;

// A picture as plain planes without line padding, with what the library
// tells about it.
struct Picture {
  std::string plane[3];
  int number = -1, type = 0, progressive = 0;
  bool operator==(const Picture &o) const {
    return plane[0] == o.plane[0] && plane[1] == o.plane[1] && plane[2] == o.plane[2] &&
           number == o.number;
  }
};

void PrintTo(const Picture &p, std::ostream *os) {
  *os << "picture " << p.number << " (" << p.plane[0].size() << " luma bytes)";
}

Picture picture_of(const unsigned char *const plane[3], const int stride[3], int w, int h, int cw,
                   int ch) {
  Picture p;
  for (int cc = 0; cc < 3; cc++) {
    const int pw = cc ? cw : w, ph = cc ? ch : h;
    for (int y = 0; y < ph; y++)
      p.plane[cc].append(reinterpret_cast<const char *>(plane[cc]) + (size_t)y * stride[cc],
                         (size_t)pw);
  }
  return p;
}

Picture picture_of(const qv::Frame &f) {
  Picture p = picture_of(f.plane, f.stride, f.width, f.height, f.chroma_width, f.chroma_height);
  p.number = f.frame_number;
  p.type = f.picture_coding_type;
  p.progressive = f.progressive_frame;
  return p;
}

struct Decoded {
  std::vector<Picture> pictures;
  int status = 0;
  std::string error;
};

Decoded pull_all(qv::Decoder &d) {
  Decoded r;
  qv::Frame f;
  while (d.next_frame(f)) r.pictures.push_back(picture_of(f));
  r.status = d.status();
  r.error = d.error();
  return r;
}

Decoded cpp_file(const std::string &name) {
  qv::Decoder d;
  d.open_file(name);
  return pull_all(d);
}

Decoded cpp_memory(const std::string &bytes) {
  qv::Decoder d;
  d.open_memory(bytes.data(), bytes.size());
  return pull_all(d);
}

Decoded c_decode(qv_decoder *d) {
  Decoded r;
  qv_frame f;
  int k;
  while ((k = qv_decoder_next_frame(d, &f)) == 1) {
    Picture p = picture_of(f.plane, f.stride, f.width, f.height, f.chroma_width, f.chroma_height);
    p.number = f.frame_number;
    r.pictures.push_back(p);
  }
  r.status = k < 0 ? 1 : 0;
  r.error = qv_decoder_error(d);
  qv_decoder_close(d);
  return r;
}

// Field files a (top) and b (bottom), lines of width w, as one frame.
std::string interleave(const std::string &a, const std::string &b, size_t w) {
  std::string out;
  for (size_t line = 0; line * w < a.size(); line++) {
    out += a.substr(line * w, w);
    out += b.substr(line * w, w);
  }
  return out;
}

// What qv_vidunpack -o0 writes (luminance width w, chroma width cw): frame
// n as one "f" file per plane, or as two field files "a" and "b".
Decoded program(const TempDir &dir, const std::string &stream, int w = 1, int cw = 1) {
  static int run_number = 0;
  const std::string prefix = dir.file("p" + std::to_string(run_number++) + "_");
  RunResult r = qvtest::run({QV_VIDUNPACK, "-b", stream, "-o0", prefix + "%d%c"});
  Decoded out;
  out.status = r.status;
  out.error = r.err;
  static const char *suffix[3] = {".Y", ".U", ".V"};
  for (int n = 0;; n++) {
    Picture p;
    p.number = n;
    const std::string base = prefix + std::to_string(n);
    for (int cc = 0; cc < 3; cc++) {
      if (qvtest::file_exists(base + "f" + suffix[cc])) {
        p.plane[cc] = qvtest::read_file(base + "f" + suffix[cc]);
      } else if (qvtest::file_exists(base + "a" + suffix[cc])) {
        p.plane[cc] = interleave(qvtest::read_file(base + "a" + suffix[cc]),
                                 qvtest::read_file(base + "b" + suffix[cc]), cc ? cw : w);
      } else {
        return out;
      }
    }
    out.pictures.push_back(p);
  }
}

// Replaces the value (the text before the first run of two spaces) of a
// line of the example parameter file.
void set_line(std::vector<std::string> &lines, int n, const std::string &value) {
  std::string &l = lines.at(n - 1);
  const size_t end = l.find("  ");
  l = value + (end == std::string::npos ? "" : l.substr(end));
}

struct Encoding {
  const char *name;
  int width, height, frames;
  const char *chroma;  // qvframes -c
  std::vector<std::pair<int, std::string>> lines;
  bool fields;  // interlaced frames, written as field files by the program
};

// Pictures of qvframes encoded by qv_vidpack; returns the stream's name.
std::string encode(const TempDir &dir, const Encoding &e) {
  const std::string src = dir.file(std::string(e.name) + "_src");
  const std::string w = std::to_string(e.width), h = std::to_string(e.height);
  qvtest::sh("mkdir -p '" + src + "'");
  RunResult g = qvtest::run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", w, "-h", h, "-n",
                             std::to_string(e.frames), "-c", e.chroma, "-t", "1", "-m", "objects",
                             "-i", src + "/f%03d"});
  EXPECT_EQ(g.status, 0) << g.err;
  const std::string tpl = qvtest::read_file(std::string(QV_SOURCE_DIR) + "/examples/mpeg2_pal.par");
  std::vector<std::string> lines;
  for (size_t p = 0, q; p < tpl.size(); p = q + 1) {
    q = tpl.find('\n', p);
    if (q == std::string::npos) q = tpl.size();
    lines.push_back(tpl.substr(p, q - p));
  }
  set_line(lines, 2, src + "/f%03d");
  set_line(lines, 6, dir.file(std::string(e.name) + ".stat"));
  set_line(lines, 8, std::to_string(e.frames));
  set_line(lines, 15, w);
  set_line(lines, 16, h);
  set_line(lines, 19, "800000.0");
  set_line(lines, 31, w);
  set_line(lines, 32, h);
  for (const auto &[n, v] : e.lines) set_line(lines, n, v);
  std::string par;
  for (const auto &l : lines) par += l + "\n";
  const std::string par_name = dir.file(std::string(e.name) + ".par");
  qvtest::write_file(par_name, par);
  const std::string stream = dir.file(std::string(e.name) + ".m2v");
  RunResult r = qvtest::run({QV_VIDPACK, par_name, stream});
  EXPECT_EQ(r.status, 0) << r.err;
  return stream;
}

const Encoding kEncodings[] = {
    {"progressive", 176, 144, 9, "420", {{25, "1"}, {41, "1"}}, false},
    {"field_pictures", 176, 144, 8, "420", {{14, "1"}}, true},
    {"mpeg1", 160, 112, 7, "420", {{13, "1"}, {14, "0"}, {25, "1"}, {41, "1"}}, false},
    {"frames_422", 128, 96, 6, "422", {{26, "2"}, {23, "1"}, {24, "4"}}, true},
};

int chroma_width(const Encoding &e) { return std::string(e.chroma) == "444" ? e.width : e.width / 2; }

TEST(Library, CAndCppGiveTheProgramsPicturesFromFilesAndMemory) {
  TempDir dir;
  for (const Encoding &e : kEncodings) {
    SCOPED_TRACE(e.name);
    const std::string stream = encode(dir, e);
    ASSERT_TRUE(qvtest::file_exists(stream));
    const Decoded want = program(dir, stream, e.width, chroma_width(e));
    ASSERT_EQ(want.status, 0) << want.error;
    ASSERT_EQ((int)want.pictures.size(), e.frames);

    const Decoded from_file = cpp_file(stream);
    EXPECT_EQ(from_file.status, 0) << from_file.error;
    EXPECT_EQ(from_file.pictures, want.pictures);
    const std::string bytes = qvtest::read_file(stream);
    EXPECT_EQ(cpp_memory(bytes).pictures, want.pictures);
    EXPECT_EQ(c_decode(qv_decoder_open_file(stream.c_str())).pictures, want.pictures);
    const Decoded c_mem = c_decode(qv_decoder_open_memory(bytes.data(), bytes.size()));
    EXPECT_EQ(c_mem.status, 0);
    EXPECT_EQ(c_mem.error, "");
    EXPECT_EQ(c_mem.pictures, want.pictures);

    // Display order: I first, the flags of each frame's own picture.
    ASSERT_FALSE(from_file.pictures.empty());
    EXPECT_EQ(from_file.pictures[0].type, 1);
    for (const Picture &p : from_file.pictures) EXPECT_EQ(p.progressive, e.fields ? 0 : 1);
  }
}

TEST(Library, StreamsOfFfmpegGiveTheProgramsPictures) {
  if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  struct Case {
    const char *name, *args;
  } cases[] = {
      {"m2v", "-c:v mpeg2video -bf 2 -g 9"},
      {"interlaced.m2v", "-c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2"},
      {"m1v", "-c:v mpeg1video -bf 1 -f mpeg1video"},
      {"mpg", "-c:v mpeg2video -f vob"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = dir.file(std::string("ff.") + c.name);
    RunResult r = qvtest::sh(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
        "-frames:v 10 -b:v 1M " + std::string(c.args) + " '" + stream + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded want = program(dir, stream, 176, 88);
    ASSERT_EQ(want.status, 0) << want.error;
    ASSERT_EQ(want.pictures.size(), 10u);
    EXPECT_EQ(cpp_file(stream).pictures, want.pictures);
    const std::string bytes = qvtest::read_file(stream);
    EXPECT_EQ(c_decode(qv_decoder_open_memory(bytes.data(), bytes.size())).pictures,
              want.pictures);
  }
}

TEST(Library, InterleavedDecodersGiveTheFramesOfSeparateRuns) {
  TempDir dir;
  const std::string a = encode(dir, kEncodings[0]), b = encode(dir, kEncodings[1]);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Decoded alone_a = cpp_file(a), alone_b = cpp_file(b);
  ASSERT_FALSE(alone_a.pictures.empty());
  ASSERT_FALSE(alone_b.pictures.empty());

  qv::Decoder da, db(qv::DecoderSettings{false, true});  // one on the portable kernels
  ASSERT_TRUE(da.open_file(a));
  const std::string bytes_b = qvtest::read_file(b);
  ASSERT_TRUE(db.open_memory(bytes_b.data(), bytes_b.size()));
  std::vector<Picture> got_a, got_b;
  qv::Frame f;
  for (bool more_a = true, more_b = true; more_a || more_b;) {
    if (more_a && (more_a = da.next_frame(f))) got_a.push_back(picture_of(f));
    if (more_b && (more_b = db.next_frame(f))) got_b.push_back(picture_of(f));
  }
  EXPECT_EQ(da.status(), 0);
  EXPECT_EQ(db.status(), 0);
  EXPECT_EQ(got_a, alone_a.pictures);
  EXPECT_EQ(got_b, alone_b.pictures);
}

TEST(Library, RefusedStreamsGiveTheProgramsStatusAndMessage) {
  TempDir dir;
  const std::string good = qvtest::read_file(encode(dir, kEncodings[0]));
  const std::string other = qvtest::read_file(encode(dir, kEncodings[2]));
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The first stream without its sequence end code, then a sequence of a
  // different size: frames, then the refusal of the second header.
  const std::string resized = good.substr(0, good.size() - 4) + other;
  const std::string null_packets = std::string("\x47\x1F\xFF\x10", 4) + std::string(184, '\xFF');
  struct Case {
    const char *name;
    std::string bytes;
    bool frames_first;  // some frames come out before the error
  } cases[] = {
      {"empty", "", false},
      {"text", "not a video stream", false},
      // Transport packets that carry no program (null packets).
      {"transport_without_video", null_packets + null_packets, false},
      {"system_layer_error", std::string("\x00\x00\x01\xBA", 4) + std::string(8, '\x21') +
                                 std::string("\x00\x00\x01\xB3xxxx", 8), false},
      {"resized_sequence", resized, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir.file(std::string("bad_") + c.name);
    qvtest::write_file(name, c.bytes);
    const Decoded want = program(dir, name);
    ASSERT_EQ(want.status, 1);
    ASSERT_FALSE(want.error.empty());
    EXPECT_EQ(!want.pictures.empty(), c.frames_first);
    for (const Decoded &got : {cpp_file(name), cpp_memory(c.bytes)}) {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.pictures.size(), want.pictures.size());
    }
    const Decoded c_got = c_decode(qv_decoder_open_memory(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(c_got.status, 1);
    EXPECT_EQ(c_got.error, want.error);
  }
  // A file that is not there: the program's message, and no frames.
  const std::string missing = dir.file("missing.m2v");
  const Decoded want = program(dir, missing);
  EXPECT_EQ(want.status, 1);
  EXPECT_EQ(want.error, "Base layer input file " + missing + " not found\n");
  const Decoded got = cpp_file(missing);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.error, want.error);
  const Decoded c_got = c_decode(qv_decoder_open_file(missing.c_str()));
  EXPECT_EQ(c_got.status, 1);
  EXPECT_EQ(c_got.error, want.error);
}

TEST(Library, ReopeningAndClosingStartAfresh) {
  TempDir dir;
  const std::string stream = encode(dir, kEncodings[2]);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Decoded want = cpp_file(stream);
  qv::Decoder d;
  EXPECT_FALSE(d.open_memory("abc", 3));
  EXPECT_EQ(d.status(), 1);
  EXPECT_EQ(d.error(), "Unable to recognize stream type\n");
  qv::Frame f;
  EXPECT_FALSE(d.next_frame(f));
  // A new open forgets the failure; one taken halfway is replaced.
  ASSERT_TRUE(d.open_file(stream));
  EXPECT_EQ(d.status(), 0);
  ASSERT_TRUE(d.next_frame(f));
  ASSERT_TRUE(d.open_file(stream));
  EXPECT_EQ(pull_all(d).pictures, want.pictures);
  d.close();
  EXPECT_FALSE(d.next_frame(f));
  EXPECT_EQ(d.status(), 0);
  qv_decoder_close(nullptr);
}

// An ISO/IEC 11172-1 system stream carrying the video in packets of the
// given payload sizes (used in turn), so that packet ends fall inside
// slices and macroblocks.
std::string packetised(const std::string &video, const std::vector<size_t> &sizes) {
  std::string out;
  const std::string pack("\x00\x00\x01\xBA\x21\x00\x01\x00\x01\x80\x00\x01", 12);
  size_t k = 0;
  for (size_t pos = 0; pos < video.size(); k++) {
    const size_t n = std::min(sizes[k % sizes.size()], video.size() - pos);
    if (k % 8 == 0) out += pack;
    const size_t length = n + 1;  // the 0x0F byte: no time stamps
    out += std::string("\x00\x00\x01\xE0", 4);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 255);
    out += '\x0F';
    out += video.substr(pos, n);
    pos += n;
  }
  return out + std::string("\x00\x00\x01\xB9", 4);
}

Decoded memory_with(const std::string &bytes, bool portable) {
  qv::DecoderSettings s;
  s.portable_kernels = portable;
  qv::Decoder d(s);
  d.open_memory(bytes.data(), bytes.size());
  return pull_all(d);
}

// The slices of one-layer streams are decoded from a local bit cache with
// the fastest kernels and through the layer's bit reader with the portable
// ones; both must give the same pictures, statuses and messages: on whole
// streams larger than a reader window, in small packets whose ends fall
// inside macroblocks, and on damaged copies that resynchronise.
TEST(Library, FastAndPortableSliceDecodingAgree) {
  TempDir dir;
  const Encoding kBusy[] = {
      {"busy_mpeg2", 352, 288, 8, "420", {{19, "5000000.0"}}, false},
      {"busy_fields", 352, 288, 6, "420", {{14, "1"}, {19, "5000000.0"}}, true},
      {"busy_mpeg1", 352, 240, 8, "420",
       {{13, "1"}, {14, "0"}, {19, "4000000.0"}, {25, "1"}, {41, "1"}}, false},
      {"busy_422", 256, 192, 6, "422", {{26, "2"}, {23, "1"}, {24, "4"}, {19, "6000000.0"}},
       true},
  };
  for (const Encoding &e : kBusy) {
    SCOPED_TRACE(e.name);
    const std::string stream = qvtest::read_file(encode(dir, e));
    ASSERT_GT(stream.size(), 40000u);  // more than one reader window
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"whole", stream},
        {"packets", packetised(stream, {173, 61, 997, 8, 2011, 5})},
    };
    // Damaged copies: runs of random bytes at random places.
    std::mt19937 rng(11);
    for (int k = 0; k < 6; k++) {
      std::string bad = stream;
      for (int hits = 0; hits < 4; hits++) {
        const size_t at = rng() % bad.size();
        for (size_t i = at; i < std::min(bad.size(), at + 1 + rng() % 6); i++)
          bad[i] = static_cast<char>(rng());
      }
      inputs.push_back({"damaged " + std::to_string(k), bad});
    }
    for (const auto &[what, bytes] : inputs) {
      SCOPED_TRACE(what);
      const Decoded fast = memory_with(bytes, false), portable = memory_with(bytes, true);
      EXPECT_EQ(fast.status, portable.status);
      EXPECT_EQ(fast.error, portable.error);
      EXPECT_FALSE(fast.pictures.empty());
      EXPECT_TRUE(fast.pictures == portable.pictures);
    }
  }
}

}  // namespace

namespace {

// The picture size limit of the library: the program's --max-picture.
TEST(Library, PictureSizeLimitIsASetting) {
  TempDir dir;
  const std::string bytes = qvtest::read_file(encode(dir, kEncodings[0]));
  ASSERT_FALSE(bytes.empty());
  qv::DecoderSettings settings;
  settings.max_picture_samples = 100;
  qv::Decoder d(settings);
  qv::Frame f;
  if (d.open_memory(bytes.data(), bytes.size())) {
    EXPECT_FALSE(d.next_frame(f));
  }
  EXPECT_EQ(d.status(), 1);
  EXPECT_NE(d.error().find("is above the limit of 100 luminance samples per frame"),
            std::string::npos)
      << d.error();
}

}  // namespace
