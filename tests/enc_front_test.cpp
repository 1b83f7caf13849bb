// Encoder front end: command line, parameter file, conformance checks,
// adjustments with their warnings, quantiser matrices and the geometry.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/enc_bitcapture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/tables.h"
#include "encoder/encoder.h"
#include "encoder/vidpack.h"
#include "tests/testutil.h"

namespace {

using qvtest::read_file;
using qvtest::run;
using qvtest::TempDir;
using qvtest::write_file;

// A parameter file: 50 value lines (1-based), then the motion lines.  The
// defaults are a valid 720x576 25 fps interlaced MPEG-2 MP@ML set with
// M = 3 that needs no adjustment, coding one frame (encode() supplies a
// source picture).
struct Par {
  std::vector<std::string> line;
  // Index 0 is the search of P pictures. B picture k then takes index 2k-1 for its forward and 2k
  // for its backward search, so M = 3 with two B pictures needs 1 + 2*2 = 5 entries.
  std::vector<std::string> motion;

  // Many tests change a single value and expect a single message, so these defaults must pass
  // every check in silence. A default that drew a warning would break every exact comparison of
  // the error output.
  Par() {
    line = {"test sequence",
            "f%03d",
            "-",
            "-",
            "-",
            "stat.txt",
            "1",
            "1",
            "0",
            "00:00:00:00",
            "12",
            "3",
            "0",
            "0",
            "720",
            "576",
            "2",
            "3",
            "5000000.0",
            "112",
            "0",
            "0",
            "4",
            "8",
            "0",
            "1",
            "1",
            "5",
            "5",
            "5",
            "720",
            "576",
            "0",
            "1",
            "0 0 0",
            "0 0 0",
            "1 1 1",
            "1 0 0",
            "0 0 0",
            "0",
            "0",
            "0",
            "0",
            "0.0",
            "0",
            "0",
            "0",
            "0",
            "0",
            "0"};
    motion = {"2 2 11 11", "1 1 3 3", "1 1 7 7", "1 1 7 7", "1 1 3 3"};
  }
  // A valid 352x288 25 fps MPEG-1 set with constrained parameters.
  static Par mpeg1() {
    // Starts from the MPEG-2 defaults and keeps their motion lines, whose f_codes of 1 and 2 draw
    // no warning under constrained parameters.
    Par p;
    // The size sits exactly on the macroblock rate limit: 352x288 is 22 * 18 = 396 macroblocks,
    // and 396 * 25 = 9900 is not above 9900. The same picture at 30 fps gives 11880 and loses the
    // constrained flag.
    p.set(13, "1").set(15, "352").set(16, "288").set(17, "8").set(19, "1150000");
    // The interlaced and MPEG-2 tools must be off here, since each one left on would draw its own
    // "setting ... = ..." warning and this set would no longer be silent.
    p.set(20, "20").set(22, "1").set(25, "1").set(34, "0").set(35, "1 1 1").set(37, "0 0 0");
    p.set(38, "0 0 0").set(41, "1");
    return p;
  }
  // Takes the 1-based line number used in the parameter file; at() throws for a number outside the
  // list. The returned reference allows chaining, but on a temporary Par() it lives only to the
  // end of the full expression, so callers copy the result or use it within that expression.
  Par &set(int n, const std::string &v) {
    line.at(n - 1) = v;
    return *this;
  }
  // Unlike set(), this counts from 0: mv(0) is the P line, mv(1) and mv(2) are forward and
  // backward of B picture 1, and mv(3) and mv(4) those of B picture 2.
  Par &mv(int n, const std::string &v) {
    motion.at(n) = v;
    return *this;
  }
  // Gives the file as the encoder reads it. The trailing words on each line check in passing that
  // the encoder takes only the leading value and ignores the rest.
  std::string text() const {
    // The identification string gets no trailing comment because the encoder keeps the whole line,
    // line end included, so extra words would become part of the string.
    std::string s = line[0] + "\n";
    for (std::size_t i = 1; i < line.size(); i++)
      s += line[i] + "   comment of line " + std::to_string(i + 1) + "\n";
    for (auto &m : motion) s += m + "   motion\n";
    return s;
  }
};

// What a test compares after a run: the exit status, and the error output with the frame progress
// removed.
struct Outcome {
  int status;
  std::string err;
};

// The first source picture a parameter file of input form 1 names (a
// mid-grey .yuv file of the picture's 4:4:4 size, enough for any chroma
// format), so that a valid set-up codes its frame.
void write_source_frame(const TempDir &d, const std::string &par_text) {
  std::vector<std::string> lines;
  std::istringstream in(par_text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.size() < 16) return;
  // atol stops at the first character that is not part of the number, so the comment after the
  // value does no harm. Text such as "wide" gives 0, which means that no picture is written.
  const long w = std::atol(lines[14].c_str()), h = std::atol(lines[15].c_str());
  char name[300];
  std::snprintf(name, sizeof name, lines[1].substr(0, lines[1].find(' ')).c_str(),
                std::atoi(lines[8].c_str()));
  // Zero and negative sizes, which several error cases use, are skipped, and the cap keeps the
  // file within 3 * 4096 * 4096 bytes. The default size gives 3 * 720 * 576 = 1244160 bytes, three
  // full planes, of which 4:2:0 input needs only half.
  if (w > 0 && h > 0 && w * h <= 4096L * 4096) write_file(d.file(std::string(name) + ".yuv"),
                                                          std::string(3 * w * h, '\x80'));
}

// Runs the encoder on the parameter file in a fresh directory.
Outcome encode(const std::string &par_text, const std::vector<std::string> &extra = {}) {
  // A new directory for each run keeps output, statistics and pictures of one case from being seen
  // by the next. It lasts until the function returns, after the program has ended.
  TempDir d;
  write_file(d.file("t.par"), par_text);
  write_source_frame(d, par_text);
  // The names are relative and the program runs inside the directory, so messages name plain
  // "t.par" and the expected texts need no temporary path.
  std::vector<std::string> argv = {QV_VIDPACK, "t.par", "out.m2v"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A set-up that fails never reaches the progress text, so its error output is kept whole. A run
  // that succeeds keeps only its warnings, or an empty string.
  auto r = run(argv, d.path());
  // The set-up's messages: what comes before the progress of the frame.
  if (auto at = r.err.find("Encoding frame "); at != std::string::npos) r.err.resize(at);
  return {r.status, r.err};
}

// Two or three arguments after the program name are accepted, so the lists here have none, one and
// four. The usage text goes to standard output and the error output stays empty.
TEST(CommandLine, WrongArgumentCountPrintsUsageWithStatus0) {
  for (auto args : std::vector<std::vector<std::string>>{
           {QV_VIDPACK}, {QV_VIDPACK, "x.par"}, {QV_VIDPACK, "a", "b", "c", "d"}}) {
    TempDir d;
    auto r = run(args, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: qv_vidpack in.par out.mpg [port]"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(qvtest::file_exists(d.file("out.m2v")));
  }
}

// Calls the program directly instead of through encode(), because the directory must still exist
// when the created files are looked for.
TEST(CommandLine, ValidSetUpCreatesOutputAndStatisticsAndEndsCleanly) {
  TempDir d;
  write_file(d.file("t.par"), Par().text());
  write_source_frame(d, Par().text());
  auto r = run({QV_VIDPACK, "t.par", "out.m2v"}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the start, so this is a "starts with" test: a warning
  // printed before the first frame would make it fail.
  EXPECT_EQ(r.err.rfind("Encoding frame 0 ", 0), 0u) << r.err;
  EXPECT_TRUE(qvtest::file_exists(d.file("out.m2v")));
  EXPECT_TRUE(qvtest::file_exists(d.file("stat.txt")));
}

// One failing command line. The arguments vary here and the parameter files are fixed, the reverse
// of MsgCase.
struct FileErrorCase {
  const char *why;
  std::vector<std::string> args;  // after the program name
  std::string expect;             // whole error output
};

TEST(CommandLine, FilesThatCannotBeOpenedOrCreated) {
  Par bad_stat = Par().set(6, "nodir/stat.txt");
  const FileErrorCase cases[] = {
      {"no parameter file", {"none.par", "out.m2v"}, "Couldn't open parameter file none.par\n"},
      {"output in missing directory",
       {"t.par", "nodir/out.m2v"},
       "Couldn't create output file nodir/out.m2v\n"},
      {"statistics in missing directory",
       {"s.par", "out.m2v"},
       "Couldn't create statistics output file nodir/stat.txt\n"},
  };
  for (auto &c : cases) {
    TempDir d;
    // Both parameter files are written for every case, so the one missing file is the one the case
    // itself names.
    write_file(d.file("t.par"), Par().text());
    write_file(d.file("s.par"), bad_stat.text());
    std::vector<std::string> argv = {QV_VIDPACK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, d.path());
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_EQ(r.err, c.expect) << c.why;
  }
}

// The name is over 600 characters long, yet the message must keep its start and stay below 256
// characters in all. No directory is set up, as the run ends when the parameter file cannot be
// opened.
TEST(CommandLine, LongNamesAreCutInMessages) {
  std::string longname(600, 'n');
  auto r = run({QV_VIDPACK, "/nonexistent/" + longname, "out.m2v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Couldn't open parameter file /nonexistent/nnnn", 0), 0u) << r.err;
  EXPECT_LT(r.err.size(), 256u);
}

// One parameter set with the exact error output it must give. An empty text asks for silence, so a
// stray warning fails the test as surely as a missing one.
struct MsgCase {
  const char *why;
  Par par;
  std::string expect;  // whole error output
  int status;
};

// Each entry spoils a valid set, and the expected text is the whole output, so exactly one check
// may speak. Entries that break two rules pin the order of the checks: an MPEG-1 width of 4096 is
// also a multiple of 4096, but the MPEG-1 limit must be reported.
std::vector<MsgCase> error_cases() {
  // Many values lie one step past a limit. 429496729201 is (2^30 - 1) * 400 + 1 and 104857201 is
  // (2^18 - 1) * 400 + 1, as bit rates are coded in units of 400 bit/s. Height 2816 makes 176
  // macroblock rows where 175 are allowed. 720 * 576 * 25 = 10368000 samples a second pass at Main
  // level, while 30 fps gives 12441600 and fails.
  std::vector<MsgCase> v = {
      // GOP structure
      {"N zero", Par().set(11, "0"), "N must be positive\n", 1},
      {"M zero", Par().set(12, "0"), "M must be positive\n", 1},
      {"N not multiple of M", Par().set(11, "12").set(12, "5"),
       "N must be an integer multiple of M\n", 1},
      // range checks, in their order
      {"width zero", Par().set(15, "0"), "horizontal_size must be between 1 and 16383\n", 1},
      {"width unscannable keeps 0", Par().set(15, "wide"),
       "horizontal_size must be between 1 and 16383\n", 1},
      {"width too large", Par().set(15, "16384"), "horizontal_size must be between 1 and 16383\n",
       1},
      {"MPEG-1 width 4096 reports the MPEG-1 limit first", Par::mpeg1().set(15, "4096"),
       "horizontal_size must be less than 4096 (MPEG-1)\n", 1},
      {"width 4096", Par().set(15, "4096"), "horizontal_size must not be a multiple of 4096\n", 1},
      {"width 8192", Par().set(15, "8192"), "horizontal_size must not be a multiple of 4096\n", 1},
      {"odd width 4:2:0", Par().set(15, "719"), "horizontal_size must be a even (4:2:0 / 4:2:2)\n",
       1},
      {"height negative", Par().set(16, "-2"), "vertical_size must be between 1 and 16383\n", 1},
      {"MPEG-1 height", Par::mpeg1().set(16, "4096"),
       "vertical size must be less than 4096 (MPEG-1)\n", 1},
      {"MPEG-1 height beyond 175 macroblock rows", Par::mpeg1().set(16, "2816"),
       "vertical size must not exceed 2800 lines (MPEG-1 slice start codes)\n", 1},
      {"height 4096", Par().set(16, "4096"), "vertical_size must not be a multiple of 4096\n", 1},
      {"odd height 4:2:0", Par().set(16, "575"), "vertical_size must be a even (4:2:0)\n", 1},
      {"odd height field pictures 4:2:2", Par().set(14, "1").set(16, "577").set(26, "2"),
       "vertical_size must be a even (field pictures)\n", 1},
      {"field pictures 4:2:0 height 578", Par().set(14, "1").set(16, "578"),
       "vertical_size must be a multiple of 4 (4:2:0 field pictures)\n", 1},
      {"MPEG-1 aspect", Par::mpeg1().set(17, "15"),
       "pel_aspect_ratio must be between 1 and 14 (MPEG-1)\n", 1},
      {"MPEG-2 aspect", Par().set(17, "5"), "aspect_ratio_information must be 1, 2, 3 or 4\n", 1},
      {"frame rate code 0", Par().set(18, "0"), "frame_rate code must be between 1 and 8\n", 1},
      {"frame rate code 9", Par().set(18, "9"), "frame_rate code must be between 1 and 8\n", 1},
      {"bit rate 0", Par().set(19, "0"), "bit_rate must be positive\n", 1},
      {"bit rate not a number", Par().set(19, "nan"), "bit_rate must be positive\n", 1},
      {"bit rate above 30 bits", Par().set(19, "429496729201"),
       "bit_rate must be less than 429 Gbit/s\n", 1},
      {"MPEG-1 bit rate", Par::mpeg1().set(19, "104857201"),
       "bit_rate must be less than 104 Mbit/s (MPEG-1)\n", 1},
      {"vbv 0", Par().set(20, "0"), "vbv_buffer_size must be in range 1..(2^18-1)\n", 1},
      {"vbv 2^18", Par().set(20, "262144"), "vbv_buffer_size must be in range 1..(2^18-1)\n", 1},
      {"MPEG-1 vbv", Par::mpeg1().set(20, "1024"),
       "vbv_buffer_size must be less than 1024 (MPEG-1)\n", 1},
      {"chroma 0", Par().set(26, "0"), "chroma_format must be in range 1...3\n", 1},
      {"chroma 4", Par().set(26, "4"), "chroma_format must be in range 1...3\n", 1},
      {"video format", Par().set(27, "5"), "video_format must be in range 0...4\n", 1},
      {"colour primaries 3", Par().set(28, "3"),
       "color_primaries must be in range 1...2 or 4...7\n", 1},
      {"transfer 0", Par().set(29, "0"),
       "transfer_characteristics must be in range 1...2 or 4...7\n", 1},
      {"matrix 3", Par().set(30, "3"), "matrix_coefficients must be in range 1...2 or 4...7\n", 1},
      {"display width", Par().set(31, "-1"),
       "display_horizontal_size must be in range 0...16383\n", 1},
      {"display height", Par().set(32, "16384"),
       "display_vertical_size must be in range 0...16383\n", 1},
      {"dc precision", Par().set(33, "4"), "intra_dc_precision must be in range 0...3\n", 1},
      {"P f_code 0", Par().mv(0, "0 1 10 10"), "f_code must be between 1 and 9\n", 1},
      {"P vertical f_code 10", Par().mv(0, "1 10 10 10"), "f_code must be between 1 and 9\n", 1},
      {"MPEG-1 f_code 8", Par::mpeg1().mv(0, "8 1 10 10"), "f_code must be le less than 8\n", 1},
      {"P window 0", Par().mv(0, "2 2 0 5"), "search window must be positive\n", 1},
      {"B backward f_code", Par().mv(4, "1 10 3 3"), "f_code must be between 1 and 9\n", 1},
      {"B backward window", Par().mv(2, "1 1 7 -1"), "search window must be positive\n", 1},
      // profile and level checks, in their order
      {"profile 16", Par().set(23, "16"), "profile must be between 0 and 15\n", 1},
      {"level 16 before the reserved profile", Par().set(23, "8").set(24, "16"),
       "level must be between 0 and 15\n", 1},
      {"profile 0", Par().set(23, "0"), "undefined Profile\n", 1},
      {"profile 6", Par().set(23, "6"), "undefined Profile\n", 1},
      {"spatial profile", Par().set(23, "2").set(24, "6"),
       "This encoder currently generates no scalable bitstreams\n", 1},
      {"SNR profile", Par().set(23, "3"),
       "This encoder currently generates no scalable bitstreams\n", 1},
      {"level 5", Par().set(24, "5"), "undefined Level\n", 1},
      {"level 12", Par().set(24, "12"), "undefined Level\n", 1},
      {"Simple at High", Par().set(23, "5").set(24, "4"), "undefined profile@level combination\n",
       1},
      {"High at Low", Par().set(23, "1").set(24, "10"), "undefined profile@level combination\n",
       1},
      {"Simple with B pictures", Par().set(23, "5"), "Simple Profile does not allow B pictures\n",
       1},
      {"Main 4:2:2", Par().set(26, "2"), "chroma format must be 4:2:0 in specified Profile\n", 1},
      {"High 4:4:4", Par().set(23, "1").set(26, "3"),
       "chroma format must be 4:2:0 or 4:2:2 in High Profile\n", 1},
      {"repeat first field at 24 fps",
       Par().set(18, "2").set(40, "1").set(25, "0").set(41, "1"), "repeat_first_first must be zero\n",
       1},
      {"repeat first field progressive 30 fps",
       Par().set(18, "5").set(40, "1").set(25, "1").set(41, "1"), "repeat_first_first must be zero\n",
       1},
      {"11 bit DC in Main", Par().set(33, "3"),
       "11 bit DC precision only allowed in High Profile\n", 1},
      {"60 fps at Main level", Par().set(18, "8"),
       "Picture rate greater than permitted in specified Level\n", 1},
      {"P horizontal f_code above Main level", Par().mv(0, "9 1 10 10"),
       "forward horizontal f_code greater than permitted in specified Level\n", 1},
      {"P vertical f_code above Main level", Par().mv(0, "1 6 10 10"),
       "forward vertical f_code greater than permitted in specified Level\n", 1},
      {"B forward f_code above level", Par().mv(3, "9 1 7 7"),
       "forward horizontal f_code greater than permitted in specified Level\n", 1},
      {"B backward horizontal f_code above level", Par().mv(2, "9 1 7 7"),
       "backward horizontal f_code greater than permitted in specified Level\n", 1},
      {"B backward vertical f_code above level", Par().mv(4, "1 6 3 3"),
       "backward vertical f_code greater than permitted in specified Level\n", 1},
      {"width above Main level", Par().set(15, "722"),
       "Horizontal size is greater than permitted in specified Level\n", 1},
      {"height above Main level", Par().set(16, "580"),
       "Vertical size is greater than permitted in specified Level\n", 1},
      {"sample rate at 30 fps", Par().set(18, "5"),
       "Sample rate is greater than permitted in specified Level\n", 1},
      {"bit rate above Main level", Par().set(19, "15000001"),
       "Bit rate is greater than permitted in specified Level\n", 1},
      {"vbv above Main level", Par().set(20, "113"), "vbv_buffer_size exceeds High Level limit\n",
       1},
      // name templates
      {"source template without number", Par().set(2, "frames"),
       "Invalid source frame name template frames: no number conversion such as %d\n", 1},
      {"source template with %s", Par().set(2, "f%s"),
       "Invalid source frame name template f%s: conversion not allowed (only one number "
       "conversion such as %d, then %c where fields are stored, and %%)\n",
       1},
      {"source template with two numbers", Par().set(2, "f%d_%d"),
       "Invalid source frame name template f%d_%d: more than one number conversion\n", 1},
      {"reconstruction none with a conversion", Par().set(3, "-%s"),
       "Invalid reconstructed frame name template -%s: conversion not allowed (only one number "
       "conversion such as %d, then %c where fields are stored, and %%)\n",
       1},
      {"reconstruction template with %n", Par().set(3, "r%d%n"),
       "Invalid reconstructed frame name template r%d%n: conversion not allowed (only one number "
       "conversion such as %d, then %c where fields are stored, and %%)\n",
       1},
  };
  return v;
}

TEST(ParameterFile, ErrorsExactTextAndStatus) {
  // Every case is a separate run of the program, so no state carries over, and the EXPECT checks
  // let the rest of the table run after a failure.
  for (auto &c : error_cases()) {
    auto o = encode(c.par.text());
    EXPECT_EQ(o.status, c.status) << c.why;
    EXPECT_EQ(o.err, c.expect) << c.why;
  }
}

// Builds one complete warning line. Joining several with + states their order as well as their
// text.
std::string W(const std::string &s) { return "Warning: " + s + "\n"; }

// These sets must all end with status 0: the encoder corrects the value, reports it and goes on
// coding. Cases with an empty text lie on or just inside a limit and show that nothing is changed
// there.
std::vector<MsgCase> warning_cases() {
  // The search width limit follows from the f_code as (8 << (f_code - 1)) - 1, which is 7, 15 and
  // 31 for codes 1, 2 and 3. So "2 1 16 8" is cut to 15 and 7, while "2 2 15 15" stays. Warnings
  // come in the order of the motion lines. Losing the constrained flag is reported once, however
  // many values break its limits.
  return {
      {"valid MPEG-2 set", Par(), "", 0},
      {"valid MPEG-1 set keeps constrained parameters", Par::mpeg1(), "", 0},
      {"passing limits: 15000000 bit/s, vbv 112, f_codes 8/5",
       Par().set(19, "15000000").mv(0, "8 5 10 10"), "", 0},
      {"60 fps at High level passes the picture rate test", Par().set(18, "8").set(24, "4"), "",
       0},
      {"odd width with 4:4:4 under a reserved profile",
       Par().set(15, "4095").set(26, "3").set(23, "8").set(24, "3"),
       W("profile uses a reserved value, conformance checks skipped"), 0},
      {"MPEG-1 30 fps: 396 macroblocks x 30 > 9900", Par::mpeg1().set(18, "5"),
       W("setting constrained_parameters_flag = 0"), 0},
      {"MPEG-1 width above 768", Par::mpeg1().set(15, "770").set(16, "200"),
       W("setting constrained_parameters_flag = 0"), 0},
      {"MPEG-1 f_code 5 warns once", Par::mpeg1().mv(0, "5 5 10 10").mv(1, "5 1 3 3"),
       W("setting constrained_parameters_flag = 0"), 0},
      {"MPEG-1 backward f_code 5", Par::mpeg1().mv(2, "1 5 7 7"),
       W("setting constrained_parameters_flag = 0"), 0},
      {"MPEG-1 adjustments in order",
       Par::mpeg1()
           .set(22, "0")
           .set(25, "0")
           .set(26, "2")
           .set(33, "1")
           .set(37, "1 0 1")
           .set(38, "0 1 0")
           .set(39, "1 1 1")
           .set(41, "0")
           .set(35, "1 0 1"),
       W("setting progressive_sequence = 1") + W("setting chroma_format = 1 (4:2:0)") +
           W("setting intra_dc_precision = 0") + W("setting qscale_tab[0] = 0") +
           W("setting qscale_tab[2] = 0") + W("setting intravlc_tab[1] = 0") +
           W("setting altscan_tab[0] = 0") + W("setting altscan_tab[1] = 0") +
           W("setting altscan_tab[2] = 0") + W("setting progressive_frame = 1") +
           W("setting frame_pred_frame_dct[1] = 1"),
       0},
      {"MPEG-2 constrained parameters", Par().set(22, "1"),
       W("setting constrained_parameters_flag = 0"), 0},
      {"progressive sequence with field pictures: two warnings in turn",
       Par().set(25, "1").set(14, "1").set(34, "0").set(35, "1 1 1"),
       W("setting progressive_frame = 1") + W("setting field_pictures = 0"), 0},
      {"repeat first field in an interlaced frame", Par().set(40, "1"),
       W("setting repeat_first_field = 0"), 0},
      {"progressive frame needs frame prediction", Par().set(41, "1").set(35, "0 1 0"),
       W("setting frame_pred_frame_dct[0] = 1") + W("setting frame_pred_frame_dct[2] = 1"), 0},
      {"top field first in a progressive sequence", Par().set(25, "1").set(35, "1 1 1"),
       W("setting progressive_frame = 1") + W("setting top_field_first = 0"), 0},
      {"top field first kept with repeat first field",
       Par().set(25, "1").set(35, "1 1 1").set(41, "1").set(40, "1").set(23, "1").set(24, "4"),
       "", 0},
      {"search width at the f_code limit stays", Par().mv(0, "2 2 15 15"), "", 0},
      {"templates with %% and other integer conversions",
       Par().set(2, "a%%b%04d").set(3, "rec%x"), "", 0},
      {"reconstruction none may hold a number", Par().set(3, "-%d"), "", 0},
      {"search widths above the f_code limits",
       Par().mv(0, "2 1 16 8").mv(2, "1 1 8 9").mv(3, "1 3 7 40"),
       W("reducing forward horizontal search width to 15") +
           W("reducing forward vertical search width to 7") +
           W("reducing backward horizontal search width to 7") +
           W("reducing backward vertical search width to 7") +
           W("reducing forward vertical search width to 31"),
       0},
  };
}

// Comparing the whole text checks the order too, which matters where one correction leads to the
// next: setting progressive_frame is what then forces field_pictures to 0.
TEST(ParameterFile, WarningsExactTextAndOrder) {
  for (auto &c : warning_cases()) {
    auto o = encode(c.par.text());
    EXPECT_EQ(o.status, c.status) << c.why;
    EXPECT_EQ(o.err, c.expect) << c.why;
  }
}

TEST(ParameterFile, EndingEarlyNamesTheFileAndTheMissingLine) {
  Par p;
  std::string full = p.text();
  // Returns the first so many lines of the file with their line ends; 0 gives an empty file.
  auto cut_after = [&](int lines) {
    std::size_t pos = 0;
    // Steps past one line end each time. The count must not exceed the 55 lines of the text:
    // find() would return npos, and npos + 1 wraps to 0, back to the start.
    for (int i = 0; i < lines; i++) pos = full.find('\n', pos) + 1;
    return full.substr(0, pos);
  };
  struct {
    int lines;
    std::string expect;
  } cases[] = {
      {0, "Parameter file t.par ends before line 1 (identification string)\n"},
      {29, "Parameter file t.par ends before line 30 (matrix_coefficients)\n"},
      {50, "Parameter file t.par ends before line 51 (motion search of P pictures)\n"},
      {53, "Parameter file t.par ends before line 54 (forward motion search of B picture 2)\n"},
      {54, "Parameter file t.par ends before line 55 (backward motion search of B picture 2)\n"},
  };
  for (auto &c : cases) {
    auto o = encode(cut_after(c.lines));
    EXPECT_EQ(o.status, 1) << c.lines;
    EXPECT_EQ(o.err, c.expect) << c.lines;
  }
  // A huge M in a short file: the missing line is reported.
  auto o = encode(Par().set(11, "2000000000").set(12, "2000000000").text());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Parameter file t.par ends before line 56 (forward motion search of B picture 3)\n");
  // M = 1: exactly one motion line after line 50; lines after it are not read.
  Par m1 = Par().set(12, "1");
  // With M = 1 there are no B pictures, so the P line alone must be enough. The garbage after it
  // would cause an error if it were read as a motion line.
  m1.motion = {"2 2 11 11"};
  EXPECT_EQ(encode(m1.text() + "garbage\n").status, 0);
}

// ---- In-process: the state readparmfile, readquantmat and init leave ----

void free_state() {
  // The encoder frees its stores and work arrays and closes the
  // statistics file it opened.
  qvtest::fresh_encoder();
}

// Fixture for tests that call the encoder's set-up methods in this process and look at the members
// they leave. All of them share the encoder reached through qvtest::E(), so it is renewed before
// and after each test.
class State : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::fresh_encoder(); }
  // Runs before the fixture's members are destroyed, so the encoder has closed its statistics file
  // by the time the temporary directory goes.
  void TearDown() override { free_state(); }
  // Only reads the parameters. A test that needs matrices or stores calls readquantmat() and
  // init() afterwards, since init() works from the values read here.
  void load(const std::string &text) {
    write_file(dir.file("t.par"), text);
    qvtest::E().quiet = 1;
    qvtest::E().readparmfile(dir.file("t.par").c_str());
  }
  TempDir dir;
};

// The first row holds what goes into the parameter file, the others what init() must derive from
// it. The tables are filled by position, so the order of the members matters.
struct GeoCase {
  const char *why;
  int prog_seq, fieldpic, chroma, h, v, profile;
  int mb_width, mb_height, mb_height2, width, height, chrom_width, chrom_height;
  // The members ending in 2 describe one coded picture. For a field picture the line step doubles
  // and the rows halve: 720x512 gives width2 1440 and height2 256.
  int width2, chrom_width2, height2, block_count;
};

TEST_F(State, Geometry) {
  // Widths round up to whole macroblocks: 721 gives (721 + 15) / 16 = 46, or 736 samples.
  // Progressive heights do the same, so 488 lines make 31 rows. Interlaced sequences need an even
  // row count, 2 * ((488 + 31) / 32) = 32, so that each field has whole rows. A macroblock has 6,
  // 8 or 12 blocks for 4:2:0, 4:2:2 and 4:4:4.
  const GeoCase cases[] = {
      {"488 lines interlaced: even row count", 0, 0, 1, 720, 488, 4,  //
       45, 32, 32, 720, 512, 360, 256, 720, 360, 512, 6},
      {"488 lines progressive", 1, 0, 1, 720, 488, 4,  //
       45, 31, 31, 720, 496, 360, 248, 720, 360, 496, 6},
      {"field pictures halve the rows of a picture", 0, 1, 1, 720, 488, 4,  //
       45, 32, 16, 720, 512, 360, 256, 1440, 720, 256, 6},
      {"4:2:2 in High profile", 0, 0, 2, 704, 480, 1,  //
       44, 30, 30, 704, 480, 352, 480, 704, 352, 480, 8},
      {"4:4:4 odd width, reserved profile", 1, 0, 3, 721, 33, 8,  //
       46, 3, 3, 736, 48, 736, 48, 736, 736, 48, 12},
  };
  for (auto &c : cases) {
    Par p;
    p.set(25, std::to_string(c.prog_seq)).set(14, std::to_string(c.fieldpic));
    p.set(26, std::to_string(c.chroma)).set(15, std::to_string(c.h)).set(16, std::to_string(c.v));
    // The profile has to suit the chroma format: 4:2:2 is refused in Main and 4:4:4 also in High,
    // so the last case uses a reserved profile, for which the conformance checks are skipped.
    p.set(23, std::to_string(c.profile)).set(6, dir.file("stat.txt"));
    // A progressive sequence needs frame prediction and no top field first. Setting them here
    // keeps the parameters from being adjusted.
    if (c.prog_seq) p.set(35, "1 1 1").set(34, "0");
    load(p.text());
    qvtest::E().readquantmat();
    qvtest::E().init();
    using namespace enc;
    EXPECT_EQ(qvtest::E().mb_width, c.mb_width) << c.why;
    EXPECT_EQ(qvtest::E().mb_height, c.mb_height) << c.why;
    EXPECT_EQ(qvtest::E().mb_height2, c.mb_height2) << c.why;
    EXPECT_EQ(qvtest::E().width, c.width) << c.why;
    EXPECT_EQ(qvtest::E().height, c.height) << c.why;
    EXPECT_EQ(qvtest::E().chrom_width, c.chrom_width) << c.why;
    EXPECT_EQ(qvtest::E().chrom_height, c.chrom_height) << c.why;
    EXPECT_EQ(qvtest::E().width2, c.width2) << c.why;
    EXPECT_EQ(qvtest::E().chrom_width2, c.chrom_width2) << c.why;
    EXPECT_EQ(qvtest::E().height2, c.height2) << c.why;
    EXPECT_EQ(qvtest::E().block_count, c.block_count) << c.why;
    // The stores are zero-filled and as large as the geometry says: the
    // last sample of each plane is readable (ASan checks the bound).
    for (int i = 0; i < 3; i++) {
      // The cast comes before the product so that it is formed in size_t. Plane 0 is luminance,
      // and planes 1 and 2 have the chrominance size.
      std::size_t size = i ? (std::size_t)qvtest::E().chrom_width * qvtest::E().chrom_height : (std::size_t)qvtest::E().width * qvtest::E().height;
      // Each store is an array of three plane pointers. Reading the first and the last sample
      // touches both ends of every plane.
      for (unsigned char **s : {qvtest::E().newrefframe, qvtest::E().oldrefframe, qvtest::E().auxframe, qvtest::E().neworgframe, qvtest::E().oldorgframe,
                                qvtest::E().auxorgframe, qvtest::E().predframe})
        EXPECT_EQ(s[i][size - 1] | s[i][0], 0) << c.why;
    }
    // Counts the macroblocks of one coded picture, hence mb_height2: the field picture case has 45
    // * 16 = 720 entries, not 1440.
    std::size_t mbs = (std::size_t)qvtest::E().mb_width * qvtest::E().mb_height2;
    EXPECT_EQ(qvtest::E().mbinfo[mbs - 1].mb_type, 0) << c.why;
    // The last coefficient of the last block. With 720 macroblocks of 6 blocks that is block 4319,
    // coefficient 63.
    EXPECT_EQ(qvtest::E().blocks[mbs * qvtest::E().block_count - 1][63], 0) << c.why;
    // Needed in each pass, because the next case calls init() again on the same encoder; TearDown
    // would clean up only after the last one.
    free_state();
  }
}

TEST_F(State, ClipTable) {
  load(Par().set(6, "-").text());
  qv::ByteSink *standard_output = qvtest::file_sink(stdout);
  qvtest::E().stat_stdout = standard_output;
  qvtest::E().init();
  EXPECT_EQ(qvtest::E().statout, standard_output);  // "-" = standard output
  // The index runs below zero, so clp points into the middle of its table. Values below 0 become 0
  // and those above 255 become 255: -384 gives 0 and 639 gives 255. ASSERT stops at the first
  // wrong entry instead of reporting up to 1024.
  for (int i = -384; i < 640; i++)
    ASSERT_EQ(qvtest::E().clp[i], i < 0 ? 0 : i > 255 ? 255 : i) << i;
  // The sink stands for standard output and was lent by the test, so it is detached before
  // TearDown renews the encoder.
  qvtest::E().statout = nullptr;
}

// Any value other than 0, negative ones included, must be stored as exactly 1. The inputs differ
// from 1 so that a plain copy would show up.
TEST_F(State, FlagsAreNormalised) {
  load(Par()
           .set(14, "2")   // fieldpic
           .set(21, "-3")  // low_delay
           .set(34, "7")   // topfirst
           .set(35, "2 0 -1")
           .set(36, "5 0 9")
           .set(37, "0 3 0")
           .set(38, "4 4 0")
           .set(39, "0 0 -2")
           .text());
  using namespace enc;
  EXPECT_EQ(qvtest::E().fieldpic, 1);
  EXPECT_EQ(qvtest::E().low_delay, 1);
  EXPECT_EQ(qvtest::E().topfirst, 1);
  const int expect[5][3] = {{1, 0, 1}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}};
  const int *tabs[5] = {qvtest::E().frame_pred_dct_tab, qvtest::E().conceal_tab, qvtest::E().qscale_tab, qvtest::E().intravlc_tab, qvtest::E().altscan_tab};
  for (int t = 0; t < 5; t++)
    for (int i = 0; i < 3; i++) { EXPECT_EQ(tabs[t][i], expect[t][i]) << t << " " << i; }

  // The flags left over need a progressive sequence, which contradicts the field pictures of the
  // first set, so a second set is loaded into a renewed encoder.
  free_state();
  // A progressive sequence on its own clears topfirst with a warning. With repeat_first_field set
  // it stays, and that is what lets all four flags be 1 at once.
  load(Par()
           .set(41, "9")
           .set(40, "3")
           .set(25, "-1")
           .set(35, "1 1 1")
           .set(23, "1")
           .set(24, "4")
           .text());
  EXPECT_EQ(qvtest::E().prog_frame, 1);
  EXPECT_EQ(qvtest::E().repeatfirst, 1);
  EXPECT_EQ(qvtest::E().prog_seq, 1);
  EXPECT_EQ(qvtest::E().topfirst, 1);  // kept: repeat_first_field is set
}

TEST_F(State, ValuesTimeCodeAndFrameRate) {
  // With its line end this makes 253 characters, the most that one read takes, so it is the
  // longest identification line that is not split.
  std::string id = "id " + std::string(249, 'x');  // 252 characters and the line end
  // The smaller picture is needed for frame rate code 4: 720x576 at that rate would exceed the
  // sample rate of Main level and stop the set-up.
  load(Par()
           .set(1, id)
           .set(15, "352")
           .set(16, "288")
           .set(10, "01:02:03:04")
           .set(18, "4")
           .set(19, "4000000.5")
           .set(44, "123.25")
           .set(43, "777")
           .set(8, "12 frames")
           .text());
  using namespace enc;
  EXPECT_EQ(std::string(qvtest::E().id_string), id + "\n");
  // Exact comparison is sound because the expected value is the same double quotient. Code 4 means
  // 30000/1001, not the rounded 29.97.
  EXPECT_EQ(qvtest::E().frame_rate, 30000.0 / 1001.0);
  // The time code counts 30 whole frames a second although the rate is slightly lower: 01:02:03 is
  // 3723 seconds, and 3723 * 30 + 4 = 111694.
  EXPECT_EQ(qvtest::E().tc0, ((1 * 60 + 2) * 60 + 3) * 30 + 4);
  EXPECT_EQ(qvtest::E().bit_rate, 4000000.5);
  EXPECT_EQ(qvtest::E().avg_act, 123.25);
  EXPECT_EQ(qvtest::E().r, 777);
  EXPECT_EQ(qvtest::E().nframes, 12);
  // Entry 0 belongs to P pictures, so entry 2 is B picture 2, and its backward values come from
  // the last motion line, "1 1 3 3".
  EXPECT_EQ(qvtest::E().motion_data[2].back_hor_f_code, 1);
  EXPECT_EQ(qvtest::E().motion_data[2].sxb, 3);
}

TEST_F(State, LongLineIsSplitAndItsRestIsTheNextLine) {
  // 253 characters then a template: the template becomes line 2, and every
  // following line moves up by one (so line 2 of the file is left out).
  Par p;
  std::string text = p.text();
  std::string rest = text.substr(text.find('\n', text.find('\n') + 1) + 1);
  load(std::string(253, 'i') + "g%04d\n" + rest);
  // The 253 characters fill the read before the line end is reached, so here the string holds no
  // line end. The short string at the end of this test keeps its own.
  EXPECT_EQ(std::string(qvtest::E().id_string), std::string(253, 'i'));
  EXPECT_EQ(std::string(qvtest::E().tplorg), "g%04d");
  EXPECT_EQ(std::string(qvtest::E().tplref), "-");
  EXPECT_EQ(std::string(qvtest::E().id_string).size(), 253u);
  p.set(1, "with line end");
  free_state();
  load(p.text());
  EXPECT_EQ(std::string(qvtest::E().id_string), "with line end\n");
}

TEST_F(State, DefaultMatrices) {
  load(Par().text());
  qvtest::E().readquantmat();
  EXPECT_EQ(qvtest::E().load_iquant, 0);
  EXPECT_EQ(qvtest::E().load_niquant, 0);
  EXPECT_EQ(std::memcmp(qvtest::E().intra_q, default_intra_quantizer_matrix, 64), 0);
  // Two fixed entries are checked as well, because the comparison with the table would still pass
  // if the table itself were changed.
  EXPECT_EQ(qvtest::E().intra_q[0], 8);
  EXPECT_EQ(qvtest::E().intra_q[63], 83);
  for (int i = 0; i < 64; i++) { EXPECT_EQ(qvtest::E().inter_q[i], 16); }
}

TEST_F(State, MatrixFilesAnyWhiteSpace) {
  std::string a, b;
  // The values differ from entry to entry, so a wrong order would show, and they touch both ends
  // of the allowed range: the first file starts at 1, the second runs from 255 down to 192.
  for (int i = 0; i < 64; i++) {
    a += std::to_string(i + 1) + (i % 8 == 7 ? "\n" : " ");
    b += std::to_string(255 - i) + "\t\n ";
  }
  write_file(dir.file("a.mat"), a);
  // Reading must stop after 64 numbers, so the text behind them cannot cause an error.
  write_file(dir.file("b.mat"), b + "trailing text is not read");
  load(Par().set(4, dir.file("a.mat")).set(5, dir.file("b.mat")).text());
  qvtest::E().readquantmat();
  EXPECT_EQ(qvtest::E().load_iquant, 1);
  EXPECT_EQ(qvtest::E().load_niquant, 1);
  // Entry i of the file must land at index i: the numbers are stored in the order they are
  // written.
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(qvtest::E().intra_q[i], i + 1);
    EXPECT_EQ(qvtest::E().inter_q[i], 255 - i);
  }
}

TEST(MatrixFile, Errors) {
  // Holds 64 entries of three characters each, which the cases cut by length: substr(3) leaves 63
  // numbers, and substr(0, 30) keeps ten, so that 256 becomes the eleventh.
  std::string ok;
  for (int i = 0; i < 64; i++) ok += "16 ";
  struct {
    const char *why;
    std::string intra, nonintra;  // contents; empty: "-"
    std::string expect;
  } cases[] = {
      {"missing intra file", "<none>", "", "Couldn't open quant matrix file i.mat\n"},
      {"missing non-intra file", "", "<none>", "Couldn't open quant matrix file n.mat\n"},
      {"value 0", "0 " + ok, "", "invalid value in quant matrix\n"},
      {"value 256 in the non-intra file", "", ok.substr(0, 30) + "256 " + ok,
       "invalid value in quant matrix\n"},
      {"63 numbers", ok.substr(3), "", "Quant matrix file i.mat holds only 63 of 64 numbers\n"},
      {"empty non-intra file", "", " \n", "Quant matrix file n.mat holds only 0 of 64 numbers\n"},
      {"text among the numbers", "16 16 x " + ok, "",
       "Quant matrix file i.mat: entry 3 of 64 is not a number\n"},
  };
  // No source picture is written, since a bad matrix must end the run before the first frame is
  // read. The exact error text confirms this, as it leaves no room for frame progress.
  for (auto &c : cases) {
    TempDir d;
    Par p;
    if (!c.intra.empty()) {
      p.set(4, "i.mat");
      if (c.intra != "<none>") write_file(d.file("i.mat"), c.intra);
    }
    if (!c.nonintra.empty()) {
      p.set(5, "n.mat");
      if (c.nonintra != "<none>") write_file(d.file("n.mat"), c.nonintra);
    }
    write_file(d.file("t.par"), p.text());
    auto r = run({QV_VIDPACK, "t.par", "out.m2v"}, d.path());
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_EQ(r.err, c.expect) << c.why;
  }
}

}  // namespace
