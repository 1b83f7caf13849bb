// Hostile input: both programs must end every run with a message and a
// status of their own (0, 1, or 255 for -1), never with a signal, a
// sanitizer report or a hang, and damaged streams they accept must decode
// to their end.  Covers cut and bit-flipped streams, absurd header values,
// hand-made slices and vectors, damaged system layers, bad parameter,
// matrix and PPM files, bad host links, and replays every input under
// tests/regress/ (inputs that once found a fault).
//
// A regression case is a directory tests/regress/NAME holding its input
// files and a file "args": the program (qv_vidunpack or qv_vidpack), then
// one argument per line.  The case runs in a fresh directory holding a copy
// of its files (so relative names in parameter files work); @DIR@ and @OUT@
// in the arguments stand for that directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/testutil.h"

using namespace qvtest;

namespace {

// A sanitizer report ends the child with this status, unlike our own
// statuses 0, 1, 20 and 255.
constexpr int kSanitizerStatus = 86;

struct SanitizerEnv : ::testing::Environment {
  void SetUp() override {
    setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=0", 1);
    setenv("UBSAN_OPTIONS", "exitcode=86:halt_on_error=1:print_stacktrace=1", 1);
  }
};
[[maybe_unused]] const auto *const sanitizer_env = ::testing::AddGlobalTestEnvironment(new SanitizerEnv);

// Runs a program with a time limit (a hang is a failure too).
RunResult run_limited(const std::vector<std::string> &args, int seconds = 60,
                      const std::string &cwd = "") {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

// The run ended on a path of the program itself.
::testing::AssertionResult Clean(const RunResult &r) {
  bool ours = r.status == 0 || r.status == 1 || r.status == 255;
  bool report = r.err.find("Sanitizer") != std::string::npos ||
                r.err.find("runtime error") != std::string::npos;
  if (ours && !report) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "status " << r.status << (r.status == 137 ? " (killed: time limit)" : "")
         << "\n" << r.err.substr(0, 3000);
}

// ---------------------------------------------------------------------------
// Hand-made streams

struct Bits {
  std::string out;
  int used = 0;  // bits used in the last byte
  Bits &put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (used == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() = (char)(out.back() | (0x80 >> used));
      used = (used + 1) & 7;
    }
    return *this;
  }
  Bits &code(int c) {  // byte-aligned start code
    used = 0;
    out += std::string("\0\0\1", 3);
    out.push_back((char)c);
    return *this;
  }
};

struct Seq {
  int w = 32, h = 32, hext = 0, vext = 0, chroma = 1;
  bool mpeg2 = true;
  int matrix_coefficients = -1;  // sequence display extension when >= 0
  std::string intra_matrix;      // 64 bytes loaded when not empty
};

void sequence_header(Bits &b, const Seq &s) {
  b.code(0xB3).put(s.w & 0xFFF, 12).put(s.h & 0xFFF, 12).put(1, 4).put(3, 4);
  b.put(0x3FFFF, 18).put(1, 1).put(16, 10).put(0, 1);
  b.put(!s.intra_matrix.empty(), 1);
  for (unsigned char c : s.intra_matrix) b.put(c, 8);
  b.put(0, 1);
  if (s.mpeg2) {
    b.code(0xB5).put(1, 4).put(0x48, 8).put(1, 1).put(s.chroma, 2).put(s.hext, 2).put(s.vext, 2);
    b.put(0, 12).put(1, 1).put(0, 8).put(0, 1).put(0, 2).put(0, 5);
    if (s.matrix_coefficients >= 0) {
      b.code(0xB5).put(2, 4).put(5, 3).put(1, 1).put(1, 8).put(1, 8);
      b.put(s.matrix_coefficients, 8).put(s.w, 14).put(1, 1).put(s.h, 14);
    }
  }
}

// Picture header (and coding extension) of an I (1), P (2) or B (3) frame
// picture; f_code applies to the vectors.
void picture_header(Bits &b, const Seq &s, int type, int f_code = 1) {
  b.code(0x00).put(0, 10).put(type, 3).put(0xFFFF, 16);
  if (type >= 2) b.put(0, 1).put(s.mpeg2 ? 7 : f_code, 3);
  if (type == 3) b.put(0, 1).put(s.mpeg2 ? 7 : f_code, 3);
  b.put(0, 1);
  if (s.mpeg2) {
    b.code(0xB5).put(8, 4).put(f_code, 4).put(f_code, 4).put(15, 4).put(15, 4);
    b.put(0, 2).put(3, 2).put(0, 1).put(1, 1).put(0, 1).put(0, 1).put(0, 1).put(0, 1);
    b.put(0, 1).put(1, 1).put(1, 1).put(0, 1);
  }
}

// Slice start code of a row (1-based) and header, quantiser code 8.
void slice_header(Bits &b, int row) { b.code(row).put(8, 5).put(0, 1); }

// One intra macroblock with all coefficients zero (address increment 1).
void intra_macroblock(Bits &b, int chroma_blocks = 2) {
  b.put(1, 1).put(1, 1);                                // increment 1, intra
  for (int k = 0; k < 4; k++) b.put(4, 3).put(2, 2);    // DC size 0, end of block
  for (int k = 0; k < chroma_blocks; k++) b.put(0, 2).put(2, 2);
}

std::string end_code() { return std::string("\0\0\1\xB7", 4); }

// A decodable MPEG-2 stream of a 32x32 I frame (and rows of intra
// macroblocks), given a tail that adds to it.
std::string intra_stream(const Seq &s, const std::function<void(Bits &)> &tail = nullptr) {
  Bits b;
  sequence_header(b, s);
  picture_header(b, s, 1);
  int mbw = ((s.w | (s.hext << 12)) + 15) / 16;
  int cb = s.chroma == 1 ? 2 : s.chroma == 2 ? 4 : 8;
  for (int row = 1; row <= 2; row++) {
    slice_header(b, row);
    for (int i = 0; i < std::min(mbw, 2); i++) intra_macroblock(b, cb);
  }
  if (tail) tail(b);
  return b.out + end_code();
}

// ---------------------------------------------------------------------------
// Streams made by our encoder

class Robust : public ::testing::Test {
 protected:
  static TempDir *dir;
  static std::string stream_m2, stream_m1;

  static std::string encode(const std::string &name, const std::string &mpeg1, int frames) {
    std::ostringstream p;
    p << "robust\n" << dir->file("f%d") << "\n-\n-\n-\n" << dir->file(name + ".stat")
      << "\n1\n" << frames << "\n0\n00:00:00:00\n3\n3\n" << mpeg1
      << "\n0\n32\n32\n2\n3\n40000.0\n20\n0\n0\n4\n8\n1\n1\n1\n5\n5\n5\n32\n32\n0\n0\n"
      << "1 1 1\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0\n1\n0\n0\n0.0\n0\n0\n0\n0\n0\n0\n"
      << "2 2 7 7\n1 1 3 3\n1 1 3 3\n1 1 3 3\n1 1 3 3\n";
    write_file(dir->file(name + ".par"), p.str());
    RunResult r = run({QV_VIDPACK, dir->file(name + ".par"), dir->file(name + ".mpg")});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir->file(name + ".mpg"));
  }

  static void SetUpTestSuite() {
    dir = new TempDir;
    RunResult r = run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "32", "-h", "32", "-n",
                       "3", "-t", "1", "-m", "objects", dir->file("f%d")});
    ASSERT_EQ(r.status, 0) << r.err;
    stream_m2 = encode("m2", "0", 3);
    stream_m1 = encode("m1", "1", 2);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Decodes a stream (written to a file); extra options follow -b.
  RunResult decode(const std::string &stream, std::vector<std::string> opts = {"-o4"}) {
    TempDir out;
    std::string in = out.file("in.mpg");
    write_file(in, stream);
    std::vector<std::string> args = {QV_VIDUNPACK, "-b", in};
    for (auto &o : opts) {
      std::string a = o;
      if (auto at = a.find("@OUT@"); at != std::string::npos) a.replace(at, 5, out.path());
      args.push_back(a);
    }
    return run_limited(args);
  }

  // Number of pictures written with -o0 (one .Y file per picture).
  int decoded_pictures(const std::string &stream, RunResult *r = nullptr) {
    TempDir out;
    std::string in = out.file("in.mpg");
    write_file(in, stream);
    RunResult res = run_limited({QV_VIDUNPACK, "-b", in, "-o0", out.file("o%d%c")});
    if (r) *r = res;
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator(out.path()))
      n += e.path().extension() == ".Y";
    return n;
  }
};

TempDir *Robust::dir = nullptr;
std::string Robust::stream_m2, Robust::stream_m1;

// ---------------------------------------------------------------------------
// Damaged streams of our encoder

TEST_F(Robust, StreamCutAtEveryPosition) {
  // Every position of the MPEG-1 stream, every third of the MPEG-2 one.
  for (const std::string *s : {&stream_m1, &stream_m2}) {
    ASSERT_GT(s->size(), 100u);
    for (size_t n = 0; n <= s->size(); n += s == &stream_m1 ? 1 : 3) {
      // Every seventh cut also runs the frame writers.
      RunResult r = decode(s->substr(0, n), n % 7 ? std::vector<std::string>{"-o4"}
                                                  : std::vector<std::string>{"-o0", "@OUT@/o%d"});
      ASSERT_TRUE(Clean(r)) << "cut at " << n;
    }
  }
}

TEST_F(Robust, BitFlipsInSliceDataDecodeToTheEnd) {
  const std::string &s = stream_m2;
  const int pictures = decoded_pictures(s);
  ASSERT_EQ(pictures, 3);
  auto starts = [](const std::string &x) {
    std::vector<size_t> v;
    for (size_t i = 0; i + 3 < x.size(); i++)
      if (x[i] == 0 && x[i + 1] == 0 && x[i + 2] == 1) v.push_back(i);
    return v;
  };
  // Bytes of slice data: after a slice start code up to the next start code.
  std::vector<size_t> data;
  std::vector<size_t> codes = starts(s);
  for (size_t k = 0; k + 1 < codes.size(); k++) {
    unsigned char c = (unsigned char)s[codes[k] + 3];
    if (c >= 0x01 && c <= 0xAF)
      for (size_t i = codes[k] + 5; i + 1 < codes[k + 1]; i++) data.push_back(i);
  }
  ASSERT_GT(data.size(), 100u);
  uint32_t rng = 12345;
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
  for (int trial = 0; trial < 60; trial++) {
    std::string d = s;
    for (int k = 0; k < 1 + trial % 8; k++) {
      std::string before = d;
      d[data[next() % data.size()]] ^= (char)(1 << (next() % 8));
      if (starts(d) != codes) d = before;  // never make a start code
    }
    RunResult r;
    int n = decoded_pictures(d, &r);
    ASSERT_TRUE(Clean(r)) << "trial " << trial;
    EXPECT_EQ(r.status, 0) << "trial " << trial << ": " << r.err;
    EXPECT_EQ(n, pictures) << "trial " << trial;
  }
}

// ---------------------------------------------------------------------------
// Header values

// Peak resident memory (KiB) of a run of the program, and its status.
std::pair<long, int> peak_memory(const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Robust, SequenceHeaderSizes) {
  const std::string big =
      "picture size 16383x16383 is above the limit of 67108864 luminance samples per frame "
      "(--max-picture WxH raises it)\n";
  struct Case {
    int w, h, hext, vext;
    bool mpeg2;
    int status;
    std::string err;  // checked when not empty
  } cases[] = {
      {0, 0, 0, 0, true, 1, ""},      {0, 32, 0, 0, true, 1, ""},     {32, 0, 0, 0, false, 1, ""},
      {0xFFF, 0xFFF, 3, 3, true, 1, big},  // 16383 x 16383
      {0xFFF, 32, 3, 0, true, 0, ""},      // 16383 x 32
      {32, 0xFFF, 0, 3, true, 0, ""},      // 32 x 16383
      {0xFFF, 0xFFF, 0, 0, false, 0, ""},  // 4095 x 4095, MPEG-1
  };
  for (const Case &c : cases) {
    Seq s;
    s.w = c.w, s.h = c.h, s.hext = c.hext, s.vext = c.vext, s.mpeg2 = c.mpeg2;
    RunResult r = decode(intra_stream(s));
    EXPECT_TRUE(Clean(r)) << c.w << "x" << c.h << " ext " << c.hext << "," << c.vext;
    EXPECT_EQ(r.status, c.status) << c.w << "x" << c.h << " ext " << c.hext << "," << c.vext;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A wide picture through the writers.
  Seq wide;
  wide.w = 0xFFF, wide.hext = 3, wide.h = 16;
  EXPECT_TRUE(Clean(decode(intra_stream(wide), {"-o1", "@OUT@/o%d"})));

  // The limit raised: the largest 4:4:4 picture the syntax describes, of
  // which the stream codes four macroblocks, commits memory for what it
  // codes only (its three frame stores would take 2.4 GB).
  Seq huge;
  huge.w = huge.h = 0xFFF, huge.hext = huge.vext = 3, huge.chroma = 3;
  TempDir t;
  write_file(t.file("huge.m2v"), intra_stream(huge));
  auto [kib, status] = peak_memory({QV_VIDUNPACK, "-b", t.file("huge.m2v"), "--max-picture",
                                    "16383x16383", "-o4"});
  EXPECT_EQ(status, 0);
  EXPECT_LT(kib, 400 * 1024) << "peak resident memory " << kib << " KiB";
  RunResult small = decode(intra_stream(Seq()), {"--max-picture", "16x16"});
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.err,
            "picture size 32x32 is above the limit of 256 luminance samples per frame "
            "(--max-picture WxH raises it)\n");
  for (const char *bad : {"0x5", "16", "16x16x", "axb", "2000000x1"}) {
    RunResult r = decode(intra_stream(Seq()), {"--max-picture", bad});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_EQ(r.out, "ERROR: --max-picture must be followed by the largest picture as WxH\n") << bad;
  }
}

TEST_F(Robust, RepeatedSequenceHeaderWithANewSizeAndNoEndCode) {
  Seq a, b;
  b.w = 48;
  std::string first = intra_stream(a);
  first.resize(first.size() - 4);  // no sequence end code
  RunResult r;
  // The frame decoded before the change is written before the error.
  EXPECT_EQ(decoded_pictures(first + intra_stream(b), &r), 1);
  EXPECT_TRUE(Clean(r));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sequence header changes the picture format inside a sequence\n");
  // Only the extension changes the format, after a GOP header.
  std::string changed = intra_stream(a, [](Bits &x) {
    x.code(0xB8).put(0, 25).put(0, 2);
    x.code(0xB5).put(1, 4).put(0x48, 8).put(1, 1).put(3, 2).put(0, 4);
    x.put(0, 12).put(1, 1).put(0, 8).put(0, 1).put(0, 2).put(0, 5);
    Seq s;
    picture_header(x, s, 1);
    slice_header(x, 1);
    intra_macroblock(x, 8);
  });
  r = decode(changed, {"-o2", "@OUT@/o%d"});
  EXPECT_TRUE(Clean(r));
  EXPECT_EQ(r.status, 1);
}

// A stream that starts with B pictures (cut from a longer one): the
// reference store those pictures would have needed holds no picture and is
// never written; every decoded frame is.
TEST_F(Robust, StreamStartingWithBPicturesWritesOnlyDecodedFrames) {
  Seq s;
  auto b_picture = [&](Bits &x) {
    picture_header(x, s, 3);
    slice_header(x, 1);
    x.put(1, 1).put(3, 5);  // increment 1, intra macroblock of a B picture
    for (int k = 0; k < 4; k++) x.put(4, 3).put(2, 2);
    for (int k = 0; k < 2; k++) x.put(0, 2).put(2, 2);
  };
  auto i_picture = [&](Bits &x) {
    picture_header(x, s, 1);
    slice_header(x, 1);
    intra_macroblock(x);
  };
  struct Case {
    std::vector<std::function<void(Bits &)>> pictures;
    int written;
  } cases[] = {
      {{b_picture, i_picture}, 1},              // the I frame only
      {{b_picture, b_picture, i_picture}, 2},   // the second B and the I frame
      {{i_picture, b_picture, i_picture}, 3},   // an ordinary start
  };
  for (const Case &c : cases) {
    Bits x;
    sequence_header(x, s);
    for (auto &p : c.pictures) p(x);
    RunResult r;
    EXPECT_EQ(decoded_pictures(x.out + end_code(), &r), c.written);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(Robust, SlicesAndAddressesBeyondThePicture) {
  Seq s;
  // Slice rows 3 and 175 of a two-row picture, and an address increment of
  // 10 escapes (330) then 1 inside row 1.
  std::string beyond = intra_stream(s, [](Bits &b) {
    Seq t;
    picture_header(b, t, 1);
    slice_header(b, 3);
    intra_macroblock(b);
    slice_header(b, 175);
    intra_macroblock(b);
    slice_header(b, 1);
    for (int i = 0; i < 10; i++) b.put(8, 11);  // macroblock_escape
    b.put(1, 1).put(1, 1);
    intra_macroblock(b);
  });
  RunResult r;
  EXPECT_EQ(decoded_pictures(beyond, &r), 2);
  EXPECT_TRUE(Clean(r));
  EXPECT_EQ(r.status, 0) << r.err;
}

// A slice below the picture whose first macroblock lies in the last bytes
// of an input window (where the fast slice loop hands over to the
// layer's reader): it ends the picture with every kernel set, and
// nothing is written below the picture.
TEST_F(Robust, SliceBelowThePictureAtTheEndOfAWindow) {
  constexpr int kWindow = 32768;
  auto files = [](const std::string &stream, bool portable) {
    TempDir out;
    write_file(out.file("in.m2v"), stream);
    std::vector<std::string> args = {QV_VIDUNPACK, "-b", out.file("in.m2v"), "-o0",
                                     out.file("o%d")};
    if (portable) args.push_back("--portable-kernels");
    RunResult r = run_limited(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> f;
    for (auto &e : std::filesystem::directory_iterator(out.path()))
      if (e.path().filename() != "in.m2v")
        f[e.path().filename().string()] = read_file(e.path().string());
    return f;
  };
  for (int k = 1; k <= 12; k++) {
    Bits b;
    Seq s;
    sequence_header(b, s);
    picture_header(b, s, 1);
    for (int row = 1; row <= 2; row++) {
      slice_header(b, row);
      for (int i = 0; i < 2; i++) intra_macroblock(b);
    }
    picture_header(b, s, 1);
    // User data up to k bytes before the window's end, then a slice of
    // row 3 whose luminance is not flat grey.
    b.code(0xB2);
    const int pad = kWindow - k - static_cast<int>(b.out.size());
    ASSERT_GT(pad, 0);
    for (int i = 0; i < pad; i++) b.put(0x55, 8);
    slice_header(b, 3);
    b.put(1, 1).put(1, 1);
    for (int i = 0; i < 4; i++) b.put(1, 2).put(3, 2).put(2, 2);  // DC +3, end of block
    for (int i = 0; i < 2; i++) b.put(0, 2).put(2, 2);
    const std::string stream = b.out + end_code();
    SCOPED_TRACE(k);
    const auto fast = files(stream, false);
    EXPECT_EQ(fast.size(), 6u);
    EXPECT_TRUE(fast == files(stream, true));
    // The second picture codes no macroblock of its own: its store keeps
    // its zeros, the chrominance included.
    const auto u = fast.find("o1.U");
    ASSERT_NE(u, fast.end());
    EXPECT_EQ(u->second, std::string(u->second.size(), '\0'));
  }
}

TEST_F(Robust, MotionVectorsFarOutsideTheReference) {
  for (bool mpeg2 : {true, false}) {
    Seq s;
    s.mpeg2 = mpeg2;
    std::string st = intra_stream(s, [&](Bits &b) {
      picture_header(b, s, 2, mpeg2 ? 9 : 7);
      int r_size = mpeg2 ? 8 : 6;
      for (int row = 1; row <= 2; row++) {
        slice_header(b, row);
        for (int mb = 0; mb < 2; mb++) {
          b.put(1, 1).put(1, 3);  // increment 1, forward motion, not coded
          // motion_code +16 or -16 with the largest residual, both axes
          for (int axis = 0; axis < 2; axis++)
            b.put(0x0c, 10).put((mb + axis) & 1, 1).put((1u << r_size) - 1, r_size);
        }
      }
    });
    RunResult r;
    EXPECT_EQ(decoded_pictures(st, &r), 2) << r.err;
    EXPECT_TRUE(Clean(r)) << (mpeg2 ? "MPEG-2" : "MPEG-1");
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(Robust, QuantiserMatricesWithZerosAndMatrixCoefficients) {
  Seq zeros;
  zeros.intra_matrix = std::string(64, '\0');
  EXPECT_TRUE(Clean(decode(intra_stream(zeros), {"-o3", "@OUT@/o%d"})));
  for (int mc : {0, 3, 8, 255}) {
    Seq s;
    s.matrix_coefficients = mc;
    for (const char *type : {"-o2", "-o3"}) {
      RunResult r = decode(intra_stream(s), {type, "@OUT@/o%d"});
      EXPECT_TRUE(Clean(r)) << "matrix_coefficients " << mc;
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  // The encoder refuses both values and a matrix file with a zero.
  for (int mc : {0, 255}) {
    std::string par = read_file(dir->file("m2.par"));
    size_t line30 = 0;
    for (int i = 0; i < 29; i++) line30 = par.find('\n', line30) + 1;
    par.replace(line30, par.find('\n', line30) - line30, std::to_string(mc));
    write_file(dir->file("mc.par"), par);
    RunResult r = run_limited({QV_VIDPACK, dir->file("mc.par"), dir->file("mc.mpg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("matrix_coefficients must be in range 1...2 or 4...7"), std::string::npos)
        << r.err;
  }
}

// ---------------------------------------------------------------------------
// System layer

std::string pack_header() { return std::string("\0\0\1\xBA\x21\0\1\0\1\x80\0\x01", 12); }
std::string video_packet(const std::string &payload, int length = -1) {
  int len = length >= 0 ? length : (int)payload.size() + 1;
  std::string p("\0\0\1\xE0", 4);
  p.push_back((char)(len >> 8));
  p.push_back((char)len);
  p.push_back('\x0F');
  return p + payload;
}

TEST_F(Robust, DamagedSystemStreams) {
  const std::string es = stream_m2;
  const std::string half1 = es.substr(0, es.size() / 2), half2 = es.substr(es.size() / 2);
  const std::string iso_end("\0\0\1\xB9", 4);
  struct Case {
    const char *what;
    std::string stream;
  } cases[] = {
      {"packet length past the end of the file", pack_header() + video_packet(es, 0xFFFF)},
      {"second packet length past the end",
       pack_header() + video_packet(half1) + video_packet(half2, 0xFFF0)},
      {"end code in the middle of a packet's payload",
       pack_header() + video_packet(half1 + iso_end + half2)},
      {"end code where the next packet should be",
       pack_header() + video_packet(half1) + iso_end + video_packet(half2)},
      {"pack header inside a pack header",
       std::string("\0\0\1\xBA\0\0\1\xBA", 8) + pack_header().substr(4) + video_packet(es)},
      {"truncated pack header at the end", pack_header() + video_packet(es) + pack_header().substr(0, 6)},
      {"pack header cut after its start code", std::string("\0\0\1\xBA", 4)},
      {"audio packet longer than the file",
       pack_header() + video_packet(half1) + std::string("\0\0\1\xC0\xFF\xFF", 6) + half2},
      {"bad packet header byte", pack_header() + std::string("\0\0\1\xE0\0\x10\xC5", 7) + es},
      {"video start code in the system layer",
       pack_header() + video_packet(half1) + std::string("\0\0\1\xB3", 4) + half2},
      {"MPEG-2 PES header longer than the packet",
       pack_header() + std::string("\0\0\1\xE0\0\x04\x80\x80\xFF", 9) + video_packet(es)},
  };
  for (const Case &c : cases) {
    RunResult r = decode(c.stream, {"-o0", "@OUT@/o%d"});
    EXPECT_TRUE(Clean(r)) << c.what;
  }
}

// Runs the decoder with standard input an open pipe that never delivers
// data: reading it would block (killed after the time limit, status 137).
int decode_with_open_stdin(const std::string &file) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[1]);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("timeout", "timeout", "-s", "KILL", "20", QV_VIDUNPACK, "-b", file.c_str(), "-o4",
           (char *)nullptr);
    _exit(127);
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  close(fds[1]);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Robust, DataPartitionedStreamWithoutItsSecondLayerReadsNothingElse) {
  // Thousands of slices whose blocks begin in the missing second partition
  // (priority_breakpoint 3): more than a window's worth of its bits.
  Seq s;
  Bits b;
  sequence_header(b, s);
  b.code(0xB5).put(5, 4).put(0, 2).put(0, 4);  // sequence scalable: data partitioning
  picture_header(b, s, 1);
  for (int i = 0; i < 8000; i++) b.code(1).put(3, 7).put(8, 5).put(0, 1).put(1, 1).put(1, 1);
  TempDir d;
  write_file(d.file("dp.m2v"), b.out + end_code());
  int status = decode_with_open_stdin(d.file("dp.m2v"));
  EXPECT_TRUE(status == 0 || status == 1) << "status " << status;
}

// ---------------------------------------------------------------------------
// Work per input byte

TEST_F(Robust, WorkIsBoundedByTheInput) {
  Seq s;
  std::string head = intra_stream(s);
  head.resize(head.size() - 4);
  // 20000 empty pictures, a megabyte of zeros, of 0xFF, and of slice start
  // codes without data.
  std::string empty_pictures;
  for (int i = 0; i < 20000; i++) {
    Bits b;
    picture_header(b, s, i % 2 ? 2 : 1);
    empty_pictures += b.out;
  }
  std::string slices;
  for (int i = 0; i < 100000; i++) slices += std::string("\0\0\1\1\x40", 5);
  for (const std::string &tail : {empty_pictures, std::string(1 << 20, '\0'),
                                  std::string(1 << 20, '\xFF'), slices}) {
    RunResult r = decode(head + tail, {"-o4"});
    EXPECT_TRUE(Clean(r));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Encoder input files

class EncoderInput : public Robust {
 protected:
  // The m2 parameter file with some lines replaced (1-based).
  std::string par_with(std::vector<std::pair<int, std::string>> lines) {
    std::vector<std::string> all;
    std::istringstream in(read_file(dir->file("m2.par")));
    for (std::string l; std::getline(in, l);) all.push_back(l);
    for (auto &[n, text] : lines) {
      if (n > (int)all.size()) all.resize(n);
      all[n - 1] = text;
    }
    std::string out;
    for (auto &l : all) out += l + "\n";
    return out;
  }
  RunResult encode_par(const std::string &par) {
    write_file(dir->file("t.par"), par);
    return run_limited({QV_VIDPACK, dir->file("t.par"), dir->file("t.mpg")});
  }
};

TEST_F(EncoderInput, ParameterFileValues) {
  const std::string huge = "99999999999999999999";
  const std::string long_line(10000, 'x');
  struct Case {
    const char *what;
    std::vector<std::pair<int, std::string>> lines;
  } cases[] = {
      {"negative sizes", {{15, "-32"}, {16, "-32"}}},
      {"huge sizes", {{15, huge}, {16, "2147483647"}}},
      {"negative frame count", {{8, "-5"}}},
      {"huge N and M", {{11, huge}, {12, "2147483647"}}},
      {"negative M", {{12, "-3"}}},
      {"missing values", {{15, ""}, {16, ""}, {18, ""}, {19, ""}}},
      {"huge bit rate", {{19, "1e308"}}},
      {"negative search window", {{51, "2 2 -7 -7"}}},
      {"huge f_code", {{51, "2147483647 9 7 7"}}},
      {"huge time code", {{10, "2147483647:2147483647:99:99"}}},
      {"10000-character first line", {{1, long_line}}},
      {"10000-character value line", {{15, "32" + long_line}}},
      {"template %s", {{2, "f%s"}}},
      {"template %n", {{2, "f%d%n"}}},
      {"template %*d", {{2, "f%*d"}}},
      {"template of 300 characters", {{2, std::string(300, 'a') + "%d"}}},
      {"template with a huge width", {{2, dir->file("f%999999999d")}}},
      {"reconstruction %n", {{3, "r%n"}}},
      {"statistics name of 300 characters", {{6, std::string(300, 's')}}},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(Clean(encode_par(par_with(c.lines)))) << c.what;
  }
  // A file of 10 lines only.
  RunResult r = encode_par("a\nb\nc\nd\ne\nf\n1\n2\n3\n4\n");
  EXPECT_TRUE(Clean(r));
  EXPECT_EQ(r.status, 1);
}

// Values that do not fit, or that later arithmetic could not hold, are
// refused with a message naming the line or the setting: never wrapped.
TEST_F(EncoderInput, OutOfRangeValuesAreRefused) {
  const std::string par = dir->file("t.par");
  auto at_line = [&](int n, const char *what) {
    return "Parameter file " + par + " line " + std::to_string(n) + " (" + what +
           "): number out of range\n";
  };
  sh("mkdir -p " + dir->file("pics/x0.yuv"));
  std::string matrix = "8 4294967312";
  for (int i = 2; i < 64; i++) matrix += " 16";
  write_file(dir->file("big.mat"), matrix + "\n");
  struct Case {
    const char *what;
    std::vector<std::pair<int, std::string>> lines;
    std::string err;
  } cases[] = {
      {"width beyond an int", {{15, "4294967328"}}, at_line(15, "horizontal_size")},
      {"frame count beyond an int", {{8, "4294967299"}}, at_line(8, "number of frames")},
      {"time code beyond an int", {{10, "00:00:00:99999999999"}},
       at_line(10, "timecode of first frame")},
      {"search width beyond an int", {{51, "2 2 4294967303 7"}},
       at_line(51, "motion search of P pictures")},
      {"first frame number at the top", {{9, "2147483647"}},
       "number of first frame plus number of frames must stay below 2147483648\n"},
      {"time code frames", {{10, "00:00:00:2147483647"}},
       "timecode of first frame must be hh:mm:ss:ff within 23:59:59:59\n"},
      {"time code hours", {{10, "24:00:00:00"}},
       "timecode of first frame must be hh:mm:ss:ff within 23:59:59:59\n"},
      {"tiny bit rate", {{19, "1e-300"}}, "bit_rate must be at least 400 bit/s\n"},
      {"picture above the size limit", {{15, "16382"}, {16, "16382"}},
       "picture size 16382x16382 is above the limit of 67108864 luminance samples per frame "
       "(--max-picture WxH raises it)\n"},
      {"no frames", {{8, "0"}}, "number of frames must be positive\n"},
      {"negative frames", {{8, "-1"}}, "number of frames must be positive\n"},
      {"undefined input form", {{7, "7"}},
       "input picture file format must be 0 (.Y/.U/.V), 1 (.yuv), 2 (.ppm) or 3 (YUV4MPEG2)\n"},
      {"matrix entry beyond an int", {{4, dir->file("big.mat")}}, "invalid value in quant matrix\n"},
      {"a directory as the source picture", {{2, dir->file("pics/x%d")}},
       "Couldn't open " + dir->file("pics/x0.yuv") + "\n\n"},  // as for a missing one
  };
  // The limit is an option before the file names.
  write_file(par, par_with({}));
  RunResult small = run_limited({QV_VIDPACK, "--max-picture", "16x16", par, dir->file("t.mpg")});
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.err,
            "picture size 32x32 is above the limit of 256 luminance samples per frame "
            "(--max-picture WxH raises it)\n");
  for (const char *bad : {"16", "0x4", "4x", "x4", "4x4x4", "2000000x2"}) {
    RunResult r = run_limited({QV_VIDPACK, "--max-picture", bad, par, dir->file("t.mpg")});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "--max-picture must be followed by the largest picture as WxH\n") << bad;
  }
  for (const Case &c : cases) {
    RunResult r = encode_par(par_with(c.lines));
    EXPECT_EQ(r.status, 1) << c.what;
    // The message ends the output (after any progress text).
    EXPECT_TRUE(r.err.size() >= c.err.size() &&
                r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << c.what << ": " << r.err;
  }
}

// Outputs that cannot be written: a full device, a file size limit (with
// SIGXFSZ ignored, so that the write fails instead of killing the
// program), a closed standard output.  Every one ends the run with a
// message naming the output and status 1, on one thread and on several.
TEST_F(EncoderInput, WriteErrorsEndTheRunWithStatus1) {
  const std::string par = dir->file("w.par"), stat = dir->file("w.stat");
  write_file(par, par_with({{6, stat}}));  // statistics in a file of its own
  write_file(dir->file("stdout.par"), par_with({{6, "-"}}));
  write_file(dir->file("full.par"), par_with({{6, "/dev/full"}}));
  write_file(dir->file("s.m2v"), stream_m2);
  sh("mkdir -p " + dir->file("out"));
  const std::string limit = "ulimit -f 1; trap '' XFSZ; exec ";  // 512-byte files at most
  struct Case {
    const char *what;
    std::string command;
    std::string err_end;
  } cases[] = {
      {"stream to a full device", std::string(QV_VIDPACK) + " " + par + " /dev/full",
       "Couldn't write output file /dev/full\n"},
      {"statistics to a full device",
       std::string(QV_VIDPACK) + " " + dir->file("full.par") + " " + dir->file("o.m2v"),
       "Couldn't write statistics output /dev/full\n"},
      {"statistics to a closed standard output",
       std::string(QV_VIDPACK) + " " + dir->file("stdout.par") + " " + dir->file("o.m2v") +
           " >&-",
       "Couldn't write statistics output (standard output)\n"},
      {"decoded pictures beyond the file size limit",
       limit + QV_VIDUNPACK + " -b " + dir->file("s.m2v") + " -o0 " + dir->file("out/o%d"),
       "Couldn't write " + dir->file("out/o0.Y") + "\n"},
      {"decoded pictures beyond the limit, one thread",
       limit + QV_VIDUNPACK + " -j 1 -b " + dir->file("s.m2v") + " -o0 " + dir->file("out/p%d"),
       "Couldn't write " + dir->file("out/p0.Y") + "\n"},
      {"PPM pictures beyond the limit",
       limit + QV_VIDUNPACK + " -b " + dir->file("s.m2v") + " -o3 " + dir->file("out/q%d"),
       "Couldn't write " + dir->file("out/q0.ppm") + "\n"},
  };
  for (const Case &c : cases) {
    RunResult r = sh(c.command);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_TRUE(r.err.size() >= c.err_end.size() &&
                r.err.compare(r.err.size() - c.err_end.size(), c.err_end.size(), c.err_end) == 0)
        << c.what << ": " << r.err;
  }
  // The stream cut by the size limit: the run fails, it does not end as if
  // the stream were whole.
  write_file(dir->file("null.par"), par_with({{6, "/dev/null"}}));
  RunResult cut =
      sh(limit + QV_VIDPACK + " " + dir->file("null.par") + " " + dir->file("big.m2v"));
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_NE(cut.err.find("Couldn't write output file " + dir->file("big.m2v")), std::string::npos)
      << cut.err;
}

// "-" as the output stream: standard output, the same bytes as a file;
// not together with statistics on standard output.
TEST_F(EncoderInput, StreamOnStandardOutput) {
  write_file(dir->file("so.par"), par_with({{6, dir->file("so.stat")}}));
  RunResult file = run_limited({QV_VIDPACK, dir->file("so.par"), dir->file("so.m2v")});
  ASSERT_EQ(file.status, 0) << file.err;
  RunResult piped = sh(std::string(QV_VIDPACK) + " " + dir->file("so.par") + " - > " +
                       dir->file("piped.m2v"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, file.err);
  EXPECT_TRUE(read_file(dir->file("piped.m2v")) == read_file(dir->file("so.m2v")));
  write_file(dir->file("both.par"), par_with({{6, "-"}}));
  RunResult both = run_limited({QV_VIDPACK, dir->file("both.par"), "-"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "The stream and the statistics (\"-\") cannot both go to standard output\n");
}

TEST_F(EncoderInput, MatrixFiles) {
  struct Case {
    const char *what, *text;
  } cases[] = {{"zeros", "0 0 0 0"}, {"too few", "8 16 19"}, {"not numbers", "8 x"},
               {"negative", "-8"}, {"huge", "99999999999999999999"}, {"empty", ""}};
  for (const Case &c : cases) {
    write_file(dir->file("q.mat"), c.text);
    RunResult r = encode_par(par_with({{4, dir->file("q.mat")}}));
    EXPECT_TRUE(Clean(r)) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
  }
}

TEST_F(EncoderInput, PpmFilesThatEndEarly) {
  // 32x32 PPM input; the sample data of each case is short or missing.
  std::string pixels(32 * 32 * 3, '\x80');
  struct Case {
    const char *what;
    std::string text;
    int status;
  } cases[] = {
      {"empty", "", 1},
      {"magic only", "P6", 1},
      {"inside a comment", "P6\n# a comment that never ends", 1},
      {"inside a comment after the width", "P6\n32 # comment", 1},
      {"after the header", "P6\n32 32\n255\n", 1},
      {"half the samples", "P6\n32 32\n255\n" + pixels.substr(0, pixels.size() / 2), 1},
      // The header numbers are not used.
      {"huge header numbers", "P6\n99999999999999999999 99999999999999999999\n255\n" + pixels, 0},
  };
  for (const Case &c : cases) {
    write_file(dir->file("ppm0.ppm"), c.text);
    write_file(dir->file("ppm1.ppm"), c.text);
    RunResult r = encode_par(par_with({{2, dir->file("ppm%d")}, {7, "2"}, {8, "2"}}));
    EXPECT_TRUE(Clean(r)) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
  }
}

// ---------------------------------------------------------------------------
// Host link

TEST_F(Robust, HostLinkNamingNoObjectOrATooSmallOne) {
  const long missing = 900000000L + getpid();
  const long small = missing + 1;
  char name[64];
  std::snprintf(name, sizeof name, "/qvcomm.%ld", small);
  int fd = shm_open(name, O_CREAT | O_RDWR | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8), 0);
  close(fd);
  for (long n : {missing, small}) {
    RunResult d = decode(stream_m2, {"-o4", "-w", std::to_string(n)});
    EXPECT_TRUE(Clean(d));
    EXPECT_EQ(d.status, 1);
    RunResult e = run_limited({QV_VIDPACK, dir->file("m2.par"), dir->file("h.mpg"),
                               std::to_string(n)});
    EXPECT_TRUE(Clean(e));
    EXPECT_EQ(e.status, 1);
  }
  shm_unlink(name);
}

TEST_F(Robust, OutputPatternsTheWritersCannotExpand) {
  for (const char *p : {"o%s", "o%n", "o%*d", "o%d%d", "o%c%d", "o%999999999d"}) {
    RunResult r = decode(stream_m2, {"-o0", std::string("@OUT@/") + p});
    EXPECT_TRUE(Clean(r)) << p;
    EXPECT_EQ(r.status, 1) << p;
  }
}

// ---------------------------------------------------------------------------
// Inputs that once found a fault

TEST(Regressions, EveryCaseEndsCleanly) {
  const std::filesystem::path root = std::filesystem::path(QV_SOURCE_DIR) / "tests" / "regress";
  ASSERT_TRUE(std::filesystem::is_directory(root));
  int cases = 0;
  for (auto &entry : std::filesystem::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    std::istringstream in(read_file((entry.path() / "args").string()));
    std::vector<std::string> args;
    TempDir out;
    for (auto &f : std::filesystem::directory_iterator(entry.path()))
      std::filesystem::copy_file(f.path(), std::filesystem::path(out.path()) / f.path().filename());
    for (std::string l; std::getline(in, l);) {
      for (const char *key : {"@DIR@", "@OUT@"})
        for (size_t at; (at = l.find(key)) != std::string::npos;) l.replace(at, 5, out.path());
      args.push_back(l);
    }
    ASSERT_FALSE(args.empty()) << entry.path();
    if (args[0] == "qv_vidunpack")
      args[0] = QV_VIDUNPACK;
    else if (args[0] == "qv_vidpack")
      args[0] = QV_VIDPACK;
    else
      FAIL() << entry.path() << ": unknown program " << args[0];
    RunResult r = run_limited(args, 30, out.path());
    EXPECT_TRUE(Clean(r)) << entry.path();
    cases++;
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
