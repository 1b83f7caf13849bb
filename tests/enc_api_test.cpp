// The encoder library: frames pushed from memory give the program's stream,
// statistics and messages; encoders in one process are independent; errors
// come back as status and message; a run that ends early leaves what it
// wrote.  Source frames are made by qvframes at test time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "qv/encoder.h"
#include "qv/qv_encoder_c.h"
#include "tests/testutil.h"

namespace {

using qvtest::read_file;
using qvtest::run;
using qvtest::TempDir;
using qvtest::write_file;

// QV_TOOLS_DIR has to be a string literal supplied by the build, and the path is used in a shell
// command without quotes, so it can't contain spaces.
const std::string QVFRAMES = std::string(QV_TOOLS_DIR) + "/qvframes";

// A run configuration: the parameter file values that vary, and how the
// source frames are made.
struct Config {
  // Printed with the failures of the comparison test, and also written as the first line of the
  // parameter file by par_text, so it has to stay on one line.
  const char *why;
  int w, h, nframes, N, M;
  int mpeg1, fieldpic, prog_seq, chroma, profile, level;
  int inputtype;            // 0 .Y/.U/.V, 1 .yuv
  const char *frame_opts;   // extra qvframes options
  bool constrained = false;  // asks for a warning (MPEG-2 clears the flag)
  bool matrices = false;     // quantiser matrix files
};

// Later tests pick rows by index. Row 0 is tied to literal expectations elsewhere: 7 frames,
// 64x48, M = 3, parameter line numbers 4, 11 and 55, and the coding order 0 3 1 2 6 4 5. Changing
// it means changing those too. N has to be a multiple of M in each row, since the parameter reader
// refuses anything else.
const Config configs[] = {
    {"MPEG-2 progressive, last GOP cut short", 64, 48, 7, 6, 3, 0, 0, 1, 1, 4, 8, 1,
     "-m objects", true},
    {"MPEG-2 interlaced field pictures, separate plane files", 64, 48, 5, 4, 2, 0, 1, 0, 1, 4,
     8, 0, "-i -m objects"},
    {"MPEG-1, P pictures only, odd size, matrix files", 50, 34, 4, 4, 1, 1, 0, 1, 1, 4, 8, 1,
     "-m pan", false, true},
    {"4:2:2 interlaced frame pictures, High profile", 48, 32, 4, 3, 3, 0, 0, 0, 2, 1, 6, 1,
     "-i -c 422"},
};

std::string matrix_text(int base) {
  std::string s;
  // The values are base plus 0 to 39, so base 8 gives 8 to 47 and base 16 gives 16 to 55: no entry
  // is zero and each fits a byte. Neighbours differ (8, 15, 22, ...), so entries written in the
  // wrong order would change the output.
  for (int i = 0; i < 64; i++) s += std::to_string(base + (i * 7) % 40) + (i % 8 == 7 ? "\n" : " ");
  return s;
}

std::string par_text(const Config &c, const TempDir &d) {
  auto n = [](int v) { return std::to_string(v); };
  std::string iq = c.matrices ? d.file("iq.mat") : "-", niq = c.matrices ? d.file("niq.mat") : "-";
  std::string fpdct = c.prog_seq ? "1 1 1" : "0 0 0";
  std::vector<std::string> v = {
      "library test " + std::string(c.why), "f%03d", "-", iq, niq, "stat.txt",
      n(c.inputtype), n(c.nframes), "0", "10:11:12:13", n(c.N), n(c.M), n(c.mpeg1),
      n(c.fieldpic), n(c.w), n(c.h), c.mpeg1 ? "8" : "2", "3", "700000", "112", "0",
      c.constrained ? "1" : "0", n(c.profile), n(c.level), n(c.prog_seq), n(c.chroma), "2", "5",
      "5", "5", n(c.w), n(c.h), c.mpeg1 ? "0" : "1", c.prog_seq ? "0" : "1", fpdct, "0 0 0",
      c.mpeg1 ? "0 0 0" : "1 0 1", c.mpeg1 ? "0 0 0" : "1 0 0", "0 0 0", "0", n(c.prog_seq),
      "0", "0", "0", "0", "0", "0", "0", "0", "0"};
  std::string s;
  for (auto &l : v) s += l + "\n";
  s += "2 2 11 11\n";
  for (int i = 1; i < c.M; i++) s += "1 1 3 3\n1 1 7 7\n";
  return s;
}

// A directory with the parameter file and the source frames of a config.
struct Job {
  // The parameter file, any matrix files and the source frames all exist once the constructor
  // returns, so a Job can be encoded several times. A failing qvframes is recorded with EXPECT
  // because gtest's ASSERT macros can't be used in a constructor.
  explicit Job(const Config &cfg) : c(cfg) {
    write_file(d.file("t.par"), par_text(c, d));
    if (c.matrices) {
      write_file(d.file("iq.mat"), matrix_text(8));
      write_file(d.file("niq.mat"), matrix_text(16));
    }
    std::string cmd = QVFRAMES + " -w " + std::to_string(c.w) + " -h " + std::to_string(c.h) +
                      " -n " + std::to_string(c.nframes) + " -t " +
                      std::to_string(c.inputtype) + " " + c.frame_opts + " '" + d.file("f%03d") +
                      "' >/dev/null";
    auto r = qvtest::sh(cmd);
    EXPECT_EQ(r.status, 0) << cmd << r.err;
  }
  // Chroma plane size by chroma format: 1 halves both directions (64x48 gives 32x24), 2 halves the
  // width alone (48x32 gives 24x32), 3 keeps the full size. The division truncates, so the sizes
  // in the table are even where they are halved.
  int cw() const { return c.chroma == 3 ? c.w : c.w / 2; }
  int ch() const { return c.chroma == 1 ? c.h / 2 : c.h; }
  // Frame k as Y, Cb, Cr planes of the picture size.
  std::string frame(int k) const {
    // The name follows the same f%03d pattern as the parameter file, counting from 0. Both input
    // types end up as one string with the planes in the same order, so push needn't know which one
    // was used.
    char name[32];
    std::snprintf(name, sizeof name, "f%03d", k);
    if (c.inputtype == 1) return read_file(d.file(std::string(name) + ".yuv"));
    return read_file(d.file(std::string(name) + ".Y")) +
           read_file(d.file(std::string(name) + ".U")) +
           read_file(d.file(std::string(name) + ".V"));
  }
  // Only a reference is kept, so the Config has to outlive the Job. The entries of the configs
  // table do; a temporary would not.
  const Config &c;
  TempDir d;
};

// Output of a library run.
struct Coded {
  // The first failure, or the result of finish when all the frames were accepted.
  qv::Status st;
  std::string stream, stats, log;
  std::vector<qv::PictureStats> pictures;
};

// Pushes frame k of s into e, from planes laid out with padded lines (the
// strides differ from the widths).
qv::Status push(qv::Encoder &e, const Job &s, int k) {
  const std::string f = s.frame(k);
  const int w = s.c.w, h = s.c.h, cw = s.cw(), ch = s.ch();
  // Different padding for luma and chroma, so that mixing up the two strides, or a stride and a
  // width, changes the coded picture. For 64x48 4:2:0 the strides are 77 and 37.
  const int ys = w + 13, cs = cw + 5;
  // The padding is filled with 0xEE, so samples read from beyond the picture width would show up
  // as a difference from the program's stream.
  std::vector<std::uint8_t> y((std::size_t)ys * h, 0xEE), u((std::size_t)cs * ch, 0xEE),
      v((std::size_t)cs * ch, 0xEE);
  const char *p = f.data();
  // p walks through the packed frame while the destination advances by the stride. After h rows it
  // stands at the first Cb sample, where the chroma loop picks it up, so Y has to be copied first.
  for (int j = 0; j < h; j++, p += w) std::memcpy(&y[(std::size_t)j * ys], p, (std::size_t)w);
  for (auto *plane : {&u, &v})
    for (int j = 0; j < ch; j++, p += cw)
      std::memcpy(&(*plane)[(std::size_t)j * cs], p, (std::size_t)cw);
  // The planes are destroyed when this function returns, although with M = 3 frames 1 and 2 are
  // coded after frame 3. A caller may therefore reuse its buffers after each push, and the stream
  // comparisons depend on that.
  return e.push_frame(y.data(), u.data(), v.data(), ys, cs);
}

// Opens an encoder on the parameter file of s, collecting into out.
qv::Status open(qv::Encoder &e, const Job &s, Coded &out) {
  // A parameter file that can't be read ends here with the reader's status, and the encoder stays
  // unopened.
  qv::EncoderParameters p;
  qv::Status st = qv::read_parameter_file(s.d.file("t.par"), p);
  if (!st.ok()) return st;
  qv::EncoderOptions o;
  // The callbacks hold a reference to out, so out has to live as long as the encoder. The callers
  // declare their Coded before the Encoder, which makes it the last of the two to be destroyed.
  o.log = [&out](const char *t) { out.log += t; };
  o.write = [&out](const void *data, std::size_t n) {
    out.stream.append(static_cast<const char *>(data), n);
    return true;
  };
  o.statistics_text = [&out](const char *t, std::size_t n) { out.stats.append(t, n); };
  return e.open(p, o);
}

Coded encode(const Job &s) {
  Coded out;
  qv::Encoder e;
  out.st = open(e, s, out);
  // Pushing stops at the first failure, and finish is skipped then, so st keeps the error that
  // came first. The pictures are collected either way.
  for (int k = 0; k < s.c.nframes && out.st.ok(); k++) out.st = push(e, s, k);
  if (out.st.ok()) out.st = e.finish();
  out.pictures = e.pictures();
  return out;
}

// Returns the text of the first capture group of each match, in the order of the text, so the
// pattern needs one group. The regex is a named variable because the iterator keeps a pointer to
// it.
std::vector<std::string> matches(const std::string &text, const char *re) {
  std::vector<std::string> v;
  std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator();
       ++it)
    v.push_back((*it)[1].str());
  return v;
}

TEST(Library, PushedFramesGiveTheProgramsStreamStatisticsAndMessages) {
  for (const Config &c : configs) {
    Job s(c);
    auto prog = run({QV_VIDPACK, "t.par", "out.m2v"}, s.d.path());
    ASSERT_EQ(prog.status, 0) << c.why << "\n" << prog.err;
    // Both files are read before the library runs, because the parameter file that the library is
    // given names the same stat.txt.
    const std::string stream = read_file(s.d.file("out.m2v"));
    const std::string stats = read_file(s.d.file("stat.txt"));

    Coded lib = encode(s);
    ASSERT_TRUE(lib.st.ok()) << c.why << ": " << lib.st.message;
    // Compared inside EXPECT_TRUE so that a mismatch reports two sizes instead of dumping binary
    // streams.
    EXPECT_TRUE(lib.stream == stream) << c.why << ": " << lib.stream.size() << " vs "
                                      << stream.size() << " bytes";
    EXPECT_EQ(lib.stats, stats) << c.why;
    EXPECT_EQ(lib.log, prog.err) << c.why;  // warnings and progress, in order

    // The statistics as data agree with the text: bits and the Y PSNR per
    // picture, display numbers per frame, every frame once.
    std::vector<std::string> bits = matches(stats, "actual number of bits: S=(\\d+)");
    // The leading newline ties the match to a line that starts with Y, leaving out the chroma
    // lines. The group takes all that stands between the bracket and " dB", padding included, to
    // be compared as text with the %3.3g output below: 40.0 gives " 40" in both.
    std::vector<std::string> psnr = matches(stats, "\nY: variance=[^,]*, MSE=[^(]*\\(([^)]*) dB\\)");
    ASSERT_EQ(lib.pictures.size(), bits.size()) << c.why;
    ASSERT_EQ(psnr.size(), bits.size()) << c.why;
    std::vector<int> seen(c.nframes, 0);
    long total = 0;
    for (std::size_t k = 0; k < bits.size(); k++) {
      const qv::PictureStats &p = lib.pictures[k];
      EXPECT_EQ(std::to_string(p.bits), bits[k]) << c.why << " picture " << k;
      char b[32];
      std::snprintf(b, sizeof b, "%3.3g", p.psnr[0]);
      EXPECT_EQ(b, psnr[k]) << c.why << " picture " << k;
      // Field pictures alternate between structure 1 and 2 in coding order, so an even index is a
      // first field and an odd one a second. Frame pictures have structure 3.
      EXPECT_EQ(p.structure, c.fieldpic ? (k % 2 ? 2 : 1) : 3) << c.why;
      EXPECT_TRUE(std::string("IPB").find(p.type) != std::string::npos);
      // Fatal on failure, because display_number indexes seen just below.
      ASSERT_TRUE(p.display_number >= 0 && p.display_number < c.nframes);
      // Two field pictures share one display number. Counting the first field alone gives each
      // frame exactly one entry: the 5 frames of the field configuration make 10 pictures but 5
      // counts.
      if (p.structure != 2) seen[p.display_number]++;
      total += p.bits;
    }
    // Zero bytes the buffer model needed between pictures belong to no
    // picture's count.
    for (const std::string &n : matches(stats, "\nstuffing: (\\d+) bytes\n"))
      total += 8 * std::stol(n);
    EXPECT_EQ(seen, std::vector<int>(c.nframes, 1)) << c.why;
    EXPECT_EQ(lib.pictures.front().type, 'I');
    // The picture bits and stuffing can't exceed the stream, and what they leave out has to stay
    // below 4000 bits. That leaves room for the headers, including two matrices of 64 bytes each,
    // 1024 bits together.
    EXPECT_LE(total, (long)stream.size() * 8) << c.why;
    EXPECT_GT(total, (long)stream.size() * 8 - 4000) << c.why;  // headers of sequence and GOPs
  }
}

TEST(Library, InterleavedEncodersAndRepeatedRunsMatchSeparateRuns) {
  Job a(configs[0]), b(configs[1]);
  // The reference runs finish before the interleaved ones start, so neither can be disturbed by
  // another live encoder.
  const Coded alone_a = encode(a), alone_b = encode(b);
  ASSERT_TRUE(alone_a.st.ok()) << alone_a.st.message;
  ASSERT_TRUE(alone_b.st.ok()) << alone_b.st.message;

  // Two encoders alive at once, frames pushed alternately.
  Coded ia, ib;
  {
    qv::Encoder ea, eb;
    ASSERT_TRUE(open(ea, a, ia).ok());
    ASSERT_TRUE(open(eb, b, ib).ok());
    // Job a has 7 frames and b has 5, so the last two rounds push to a alone while b is still open
    // and unfinished.
    for (int k = 0; k < std::max(a.c.nframes, b.c.nframes); k++) {
      if (k < a.c.nframes) {
        ASSERT_TRUE(push(ea, a, k).ok());
      }
      if (k < b.c.nframes) {
        ASSERT_TRUE(push(eb, b, k).ok());
      }
    }
    ASSERT_TRUE(ea.finish().ok());
    ASSERT_TRUE(eb.finish().ok());
  }
  EXPECT_TRUE(ia.stream == alone_a.stream);
  EXPECT_TRUE(ib.stream == alone_b.stream);
  EXPECT_EQ(ia.stats, alone_a.stats);
  EXPECT_EQ(ib.stats, alone_b.stats);

  // The same run again in this process: nothing of the first run remains.
  const Coded again = encode(a);
  EXPECT_TRUE(again.stream == alone_a.stream);
  EXPECT_EQ(again.stats, alone_a.stats);
  EXPECT_EQ(again.log, alone_a.log);
}

TEST(Library, CInterfaceGivesTheProgramsStream) {
  Job s(configs[0]);
  auto prog = run({QV_VIDPACK, "t.par", "out.m2v"}, s.d.path());
  ASSERT_EQ(prog.status, 0) << prog.err;
  std::string got;
  // A lambda without captures converts to the C function pointer, so the string has to travel
  // through the opaque pointer. This callback returns 0 on success, where the C++ one returns
  // true.
  qv_encoder *e = qv_encoder_open(
      s.d.file("t.par").c_str(),
      [](void *o, const void *data, size_t n) {
        static_cast<std::string *>(o)->append(static_cast<const char *>(data), n);
        return 0;
      },
      &got);
  // Opening gives a handle even when it fails, as the second half of this test shows. The result
  // is therefore judged by the status, and the handle has to be closed in both cases.
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(qv_encoder_status(e), 0) << qv_encoder_error(e);
  for (int k = 0; k < s.c.nframes; k++) {
    const std::string f = s.frame(k);
    const auto *y = reinterpret_cast<const unsigned char *>(f.data());
    // The planes lie back to back in the file, so the strides equal the widths here, unlike in
    // push. For 64x48, Cb starts at 3072 and Cr 768 bytes later.
    const unsigned char *u = y + s.c.w * s.c.h, *v = u + s.cw() * s.ch();
    ASSERT_EQ(qv_encoder_push_frame(e, y, u, v, s.c.w, s.cw()), 0) << qv_encoder_error(e);
  }
  EXPECT_EQ(qv_encoder_finish(e), 0);
  EXPECT_STREQ(qv_encoder_error(e), "");
  qv_encoder_close(e);
  EXPECT_TRUE(got == read_file(s.d.file("out.m2v")));

  // An error stays: the same status and message from every later call.
  e = qv_encoder_open(s.d.file("none.par").c_str(), nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(qv_encoder_status(e), 1);
  // Copied into a string, so that the last comparison is with the text as it was and not with the
  // same pointer.
  const std::string msg = qv_encoder_error(e);
  EXPECT_EQ(msg, "Couldn't open parameter file " + s.d.file("none.par") + "\n");
  // 4096 bytes cover a 64x48 plane (3072), so the buffer would be large enough even if the samples
  // were read.
  unsigned char px[4096] = {};
  EXPECT_EQ(qv_encoder_push_frame(e, px, px, px, 64, 32), 1);
  EXPECT_EQ(qv_encoder_finish(e), 1);
  EXPECT_EQ(qv_encoder_error(e), msg);
  qv_encoder_close(e);
}

TEST(Library, ErrorsComeBackAsStatusAndMessage) {
  TempDir d;
  Job s(configs[0]);  // 7 frames
  const std::string good = par_text(configs[0], s.d);
  // Copies the good text with one line, counted from 1, replaced. It needs a newline at the end of
  // the text: otherwise find would give npos, and npos + 1 wraps to 0 and starts the loop over.
  auto with_line = [&](int lineno, const std::string &text) {
    std::string out;
    std::size_t pos = 0;
    for (int i = 1; pos < good.size(); i++) {
      std::size_t nl = good.find('\n', pos) + 1;
      out += i == lineno ? text + "\n" : good.substr(pos, nl - pos);
      pos = nl;
    }
    return out;
  };
  // Takes the parameters by value, so each case differs from base in one setting and base itself
  // stays intact.
  auto edited = [](qv::EncoderParameters p, void (*f)(qv::EncoderParameters &)) {
    f(p);
    return p;
  };
  qv::EncoderParameters base;
  ASSERT_TRUE(qv::read_parameter_text(good, base).ok());

  // Reading.
  struct {
    const char *why;
    std::string text;
    std::string message;
  } reads[] = {
      {"ends early", good.substr(0, good.find("\n-\n") + 3),
       "Parameter file t.par ends before line 4 (intra quantiser matrix file)\n"},
      {"N not a multiple of M", with_line(11, "7"), "N must be an integer multiple of M\n"},
      {"a B picture's motion line missing", good.substr(0, good.rfind("1 1 7 7\n")),
       "Parameter file t.par ends before line 55 (backward motion search of B picture 2)\n"},
  };
  for (auto &r : reads) {
    qv::EncoderParameters p;
    qv::Status st = qv::read_parameter_text(r.text, p, "t.par");
    EXPECT_EQ(st.status, 1) << r.why;
    EXPECT_EQ(st.message, r.message) << r.why;
  }
  qv::EncoderParameters p;
  qv::Status st = qv::read_parameter_file(d.file("none.par"), p);
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(st.message, "Couldn't open parameter file " + d.file("none.par") + "\n");

  // Opening: the checks of the program on values filled in code.
  struct {
    const char *why;
    qv::EncoderParameters params;
    std::string message;
  } opens[] = {
      {"size out of range", edited(base, [](qv::EncoderParameters &q) { q.horizontal_size = 0; }),
       "horizontal_size must be between 1 and 16383\n"},
      {"motion records do not fit M",
       edited(base, [](qv::EncoderParameters &q) { q.motion.pop_back(); }),
       "2 motion search records given, M = 3 needs as many\n"},
      {"level limits", edited(base, [](qv::EncoderParameters &q) { q.bit_rate = 3e8; }),
       "Bit rate is greater than permitted in specified Level\n"},
      {"statistics file cannot be created",
       edited(base, [](qv::EncoderParameters &q) { q.statname = "/nonexistent/dir/s"; }),
       "Couldn't create statistics output file /nonexistent/dir/s\n"},
  };
  for (auto &o : opens) {
    qv::Encoder e;
    st = e.open(o.params, qv::EncoderOptions{});
    EXPECT_EQ(st.status, 1) << o.why;
    EXPECT_EQ(st.message, o.message) << o.why;
    // The error of the failed open has to come back before the arguments are looked at, since the
    // planes are null.
    EXPECT_EQ(e.push_frame(nullptr, nullptr, nullptr, 0, 0).message, o.message) << o.why;
  }

  // Frames: more than nframes, or fewer at the end.
  {
    Coded out;
    qv::Encoder e;
    ASSERT_TRUE(open(e, s, out).ok());
    for (int k = 0; k < 7; k++) ASSERT_TRUE(push(e, s, k).ok());
    // Frame 0 is valid input that was accepted before, so only the count can be the reason for
    // refusing the eighth push.
    st = push(e, s, 0);
    EXPECT_EQ(st.status, 1);
    EXPECT_EQ(st.message, "More frames than the 7 of the parameters\n");
    EXPECT_EQ(e.finish().message, st.message);  // the error stays
  }
  {
    Coded out;
    qv::Encoder e;
    ASSERT_TRUE(open(e, s, out).ok());
    ASSERT_TRUE(push(e, s, 0).ok());
    st = e.finish();
    EXPECT_EQ(st.status, 1);
    EXPECT_EQ(st.message, "Only 1 of 7 frames pushed\n");
  }
  {
    qv::Encoder e;
    EXPECT_EQ(e.finish().message, "The encoder is not open\n");
  }
}

TEST(Program, RunEndingEarlyLeavesTheStreamAndStatisticsWrittenSoFar) {
  Job s(configs[0]);
  auto full = run({QV_VIDPACK, "t.par", "full.m2v"}, s.d.path());
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string stream = read_file(s.d.file("full.m2v"));
  // Kept in memory now, because the second run writes to the same stat.txt.
  const std::string stats = read_file(s.d.file("stat.txt"));
  // Coding order 0 3 1 2 6 4 5: frame 4 is read at the sixth step.
  std::remove(s.d.file("f004.yuv").c_str());
  auto cut = run({QV_VIDPACK, "t.par", "cut.m2v"}, s.d.path());
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("Couldn't open f004.yuv\n\n"), std::string::npos) << cut.err;
  const std::string part = read_file(s.d.file("cut.m2v"));
  const std::string part_stats = read_file(s.d.file("stat.txt"));
  // Five pictures coded: well past the headers, all of it the full run's.
  EXPECT_GT(part.size(), stream.size() / 2);
  EXPECT_LT(part.size(), stream.size());
  EXPECT_TRUE(stream.compare(0, part.size(), part) == 0);
  // Frames 0, 3, 1, 2 and 6 are finished. The sixth picture has its heading in the statistics,
  // checked below as number 5 counted from 0, but no bit count.
  EXPECT_EQ(matches(part_stats, "actual number of bits: S=(\\d+)").size(), 5u);
  EXPECT_TRUE(stats.compare(0, part_stats.size(), part_stats) == 0);
  EXPECT_NE(part_stats.find("Frame 5 (#4 in display order)"), std::string::npos);
}

}  // namespace

namespace {

// The picture size limit of the library: the programs' --max-picture.
TEST(Library, PictureSizeLimitIsASetting) {
  Job s(configs[0]);  // 64x48
  qv::EncoderParameters p;
  ASSERT_TRUE(qv::read_parameter_file(s.d.file("t.par"), p).ok());
  // The limit is inclusive: 3072 samples pass with a limit of 3072 and fail with 3071, the number
  // in the message.
  for (long long limit : {64LL * 48, 64LL * 48 - 1}) {
    qv::EncoderOptions o;
    o.max_picture_samples = limit;
    qv::Encoder e;
    qv::Status st = e.open(p, o);
    if (limit == 64 * 48) {
      EXPECT_TRUE(st.ok()) << st.message;
    } else {
      EXPECT_EQ(st.status, 1);
      EXPECT_EQ(st.message, "picture size 64x48 is above the limit of 3071 luminance samples per "
                            "frame (--max-picture WxH raises it)\n");
    }
  }
}

}  // namespace
