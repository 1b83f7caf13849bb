// The encoder's progress line on a terminal (forced with QV_PROGRESS=1 so
// that a pipe shows it): it replaces the per-frame text, leaves the
// stream, statistics and status alone, gives warnings and the last error
// lines of their own, and is never shown with a host link or with
// QV_PROGRESS=0.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "programs/runtime_progress.h"
#include "testutil.h"

namespace {

using qvtest::read_file;
using qvtest::TempDir;

const std::string kTools = QV_TOOLS_DIR;

std::vector<std::string> example_lines() {
  std::vector<std::string> lines;
  const std::string tpl = read_file(std::string(QV_SOURCE_DIR) + "/examples/mpeg2_pal.par");
  for (std::size_t p = 0, q; p < tpl.size(); p = q + 1) {
    q = tpl.find('\n', p);
    if (q == std::string::npos) q = tpl.size();
    lines.push_back(tpl.substr(p, q - p));
  }
  return lines;
}

// What a run leaves: status, messages, stream and statistics.
struct Outcome {
  qvtest::RunResult r;
  std::string stream, stat;
};

Outcome encode(const TempDir &d, const std::string &env, const std::string &args,
               const std::string &tag) {
  Outcome o;
  const std::string stream = d.file(tag + ".m2v"), stat = d.file("stat.txt");
  std::filesystem::remove(stat);
  o.r = qvtest::sh(env + " '" + QV_VIDPACK + "' " + args + " '" + d.file("p.par") + "' '" + stream +
                   "'");
  o.stream = read_file(stream);
  o.stat = read_file(stat);
  return o;
}

void write_sequence(const TempDir &d, int frames, bool fields,
                    std::map<int, std::string> lines = {}) {
  ASSERT_EQ(qvtest::run({kTools + "/qvframes", "-w", "96", "-h", "64", "-n", std::to_string(frames),
                         "-m", "objects", "-i", d.file("f%03d")})
                .status,
            0);
  lines[2] = d.file("f%03d");
  lines[3] = "-";
  lines[6] = d.file("stat.txt");
  lines[7] = "1";
  qvtest::write_file(d.file("p.par"), qvtest::parameter_text(
                                          example_lines(), {frames, 3, fields, 96, 64, 1}, lines));
}

// The text after the last carriage return: what a terminal shows last.
std::string last_line(const std::string &err) { return err.substr(err.rfind('\r') + 1); }

TEST(EncoderProgress, LineReplacesFrameTextAndKeepsTheOutput) {
  const struct {
    const char *name;
    bool fields;
    const char *args;
  } cases[] = {
      {"frames, one thread", false, "-j 1"},
      {"fields, one thread", true, "-j 1"},
      {"frames, three threads", false, "-j 3"},
      {"fields, three threads", true, "-j 3"},
  };
  for (auto &c : cases) {
    TempDir d;
    write_sequence(d, 7, c.fields);
    const Outcome plain = encode(d, "", c.args, "plain");
    ASSERT_EQ(plain.r.status, 0) << c.name << plain.r.err;
    EXPECT_NE(plain.r.err.find("Encoding frame 6 "), std::string::npos) << c.name;
    const Outcome off = encode(d, "QV_PROGRESS=0", c.args, "off");
    EXPECT_EQ(off.r.err, plain.r.err) << c.name;

    const Outcome line = encode(d, "QV_PROGRESS=1", c.args, "line");
    ASSERT_EQ(line.r.status, 0) << c.name << line.r.err;
    EXPECT_TRUE(line.stream == plain.stream) << c.name;
    EXPECT_EQ(line.stat, plain.stat) << c.name;
    const std::string &err = line.r.err;
    EXPECT_EQ(err.find("Encoding frame"), std::string::npos) << c.name << err;
    EXPECT_EQ(err.find("field"), std::string::npos) << c.name << err;
    EXPECT_EQ(err.find(".."), std::string::npos) << c.name << err;
    // Rewritten in place, the last frame always shown, then the summary
    // and the newline.
    EXPECT_EQ(err.compare(0, 7, "\rframe "), 0) << c.name << err;
    EXPECT_NE(err.find("\rframe 7 of 7  "), std::string::npos) << c.name << err;
    EXPECT_NE(err.find(" frames/s  "), std::string::npos) << c.name << err;
    EXPECT_NE(err.find(" kbit/s  "), std::string::npos) << c.name << err;
    EXPECT_NE(err.find(" left"), std::string::npos) << c.name << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << c.name << err;
    const std::string summary = last_line(err);
    EXPECT_EQ(summary.compare(0, 12, "7 frames in "), 0) << c.name << summary;
    EXPECT_NE(summary.find(" kbit/s"), std::string::npos) << c.name << summary;
  }
}

TEST(EncoderProgress, WarningsAndErrorsKeepLinesOfTheirOwn) {
  TempDir d;
  // A warning of the set-up (before the line), and a source frame that is
  // missing: the run ends with its message after some frames.
  write_sequence(d, 6, false, {{22, "1"}});
  std::filesystem::remove(d.file("f004.yuv"));
  const Outcome plain = encode(d, "", "-j 1", "plain");
  const Outcome line = encode(d, "QV_PROGRESS=1", "-j 1", "line");
  ASSERT_EQ(plain.r.status, 1) << plain.r.err;
  EXPECT_EQ(line.r.status, 1);
  EXPECT_TRUE(line.stream == plain.stream);
  const std::string &err = line.r.err;
  const std::string warning = "Warning: setting constrained_parameters_flag = 0\n";
  ASSERT_EQ(plain.r.err.compare(0, warning.size(), warning), 0) << plain.r.err;
  EXPECT_EQ(err.compare(0, warning.size() + 7, warning + "\rframe "), 0) << err;
  // The error's line as without the progress line, at the start of a
  // cleared line.
  const std::size_t at = plain.r.err.find("Couldn't open ");
  ASSERT_NE(at, std::string::npos) << plain.r.err;
  EXPECT_EQ(last_line(err), plain.r.err.substr(at)) << err;
  EXPECT_EQ(err.find("frame 6 of 6"), std::string::npos) << err;
  EXPECT_NE(err.find("\r              "), std::string::npos) << "cleared first: " << err;
}

TEST(EncoderProgress, NoLineWithAHostLink) {
  // The host writes the PPM pictures the encoder waits for.
  Outcome runs[2];
  for (int forced = 0; forced < 2; forced++) {
    TempDir d;
    std::filesystem::create_directories(d.file("in"));
    qvtest::write_file(
        d.file("h.par"),
        qvtest::parameter_text(example_lines(), {3, 3, false, 96, 64, 1},
                               {{2, "in/f%03d"}, {3, "-"}, {6, "stat.txt"}, {7, "2"}}));
    runs[forced].r =
        qvtest::sh("cd '" + d.path() + "' && " + (forced ? "QV_PROGRESS=1 " : "") + "'" + kTools +
                   "/qvhostsim' encode --quiet --generate 96x64 --count 3"
                   " --tpl in/f%03d -- '" +
                   QV_VIDPACK + "' h.par out.m2v");
    runs[forced].stream = read_file(d.file("out.m2v"));
    ASSERT_EQ(runs[forced].r.status, 0) << runs[forced].r.out << runs[forced].r.err;
  }
  EXPECT_EQ(runs[1].r.err, runs[0].r.err);
  EXPECT_EQ(runs[1].r.out, runs[0].r.out);
  EXPECT_EQ(runs[1].r.err.find("frame"), std::string::npos) << runs[1].r.err;
  EXPECT_FALSE(runs[1].stream.empty());
  EXPECT_TRUE(runs[1].stream == runs[0].stream);
}

// What a line shows for a run (total frames at rate frames/s) whose steps
// are given, finished at the end: the text written, redrawn every time.
std::string shown(int total, double rate,
                  const std::function<void(qvprog::ProgressLine &)> &steps) {
  std::FILE *f = std::tmpfile();
  if (!f) return "(no temporary file)";
  qvprog::ProgressLine line(f, 0.0);
  line.start(total, rate);
  steps(line);
  line.finish();
  std::rewind(f);
  std::string text;
  for (int c; (c = std::getc(f)) != EOF;) text.push_back((char)c);
  std::fclose(f);
  return text;
}

// The line itself: a message clears it first and is followed by the line
// again; a message without its newline gets one before the line; the end
// brings the summary and one newline.
TEST(ProgressLine, MessagesClearTheLine) {
  const std::string text = shown(4, 25.0, [](qvprog::ProgressLine &line) {
    line.frames_coded(1, 40000);
    line.message("Warning: one\n");
    line.frames_coded(2, 80000);
    line.message("partial");
    line.frames_coded(3, 120000);
    line.frames_coded(4, 160000);
  });
  const std::string first = "frame 1 of 4  ";
  ASSERT_EQ(text.compare(0, 1 + first.size(), "\r" + first), 0) << text;
  const std::size_t w = text.find("Warning: one\n");
  ASSERT_NE(w, std::string::npos) << text;
  // Blanks over the whole line, between two carriage returns.
  const std::size_t cr = text.rfind('\r', w - 2);
  EXPECT_EQ(text.substr(cr + 1, w - 1 - cr - 1), std::string(w - 2 - cr, ' ')) << text;
  EXPECT_EQ(text.compare(w + 13, 15, "\rframe 2 of 4  "), 0) << text;
  EXPECT_NE(text.find("partial\n\rframe 3 of 4  "), std::string::npos) << text;
  // 40000 bits a frame at 25 frames/s.
  EXPECT_NE(text.find("1000 kbit/s"), std::string::npos) << text;
  const std::string summary = text.substr(text.rfind('\r') + 1);
  EXPECT_EQ(summary.compare(0, 12, "4 frames in "), 0) << summary;
  EXPECT_EQ(summary.back(), '\n');
  EXPECT_NE(summary.find("1000 kbit/s"), std::string::npos) << summary;
}

// A run of unknown length: the frames so far, no total and no time left.
TEST(ProgressLine, UnknownTotal) {
  const std::string text = shown(0, 50.0, [](qvprog::ProgressLine &line) {
    line.frames_coded(1, 20000);
    line.frames_coded(2, 40000);
  });
  EXPECT_EQ(text.compare(0, 9, "\rframe 1 "), 0) << text;
  EXPECT_NE(text.find("\rframe 2  "), std::string::npos) << text;
  EXPECT_EQ(text.find(" of "), std::string::npos) << text;
  EXPECT_EQ(text.find(" left"), std::string::npos) << text;
  EXPECT_NE(text.find("2 frames in "), std::string::npos) << text;
  EXPECT_NE(text.find("1000 kbit/s"), std::string::npos) << text;
}

}  // namespace
