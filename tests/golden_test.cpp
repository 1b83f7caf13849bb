// Exact-output safety net: a table of encoder and decoder runs whose every
// product (streams, statistics files, reconstructed and decoded pictures,
// messages and exit statuses) is hashed and compared with the hashes stored
// in tests/golden_hashes.txt.  A change that is meant to keep the output
// must keep every line of that file.
//
// Each case is a shell script run in a fresh directory.  It writes what it
// consumes under in/ and what the programs produce under out/; the programs'
// standard error and exit statuses are appended to out/log by the script.
// Cases whose input comes from ffmpeg are skipped (not failed) when the
// input differs from the recorded one: another ffmpeg version made it.
//
// To record the hashes of the current code (only when the output is meant to
// change):  QV_GOLDEN_RECORD=tests/golden_hashes.txt build/check/tests/golden_test
//
// With QV_GOLDEN_PORTABLE=1 every case runs the programs on the portable
// kernels (--portable-kernels) and must still give the recorded hashes: the
// check of a QV_PORTABLE_ONLY build without building one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

// 64-bit FNV-1a over a byte string.
std::uint64_t fnv(std::uint64_t h, const std::string &s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Hash of a directory tree: names and contents of its files in name order.
std::string tree_hash(const std::string &dir, int *nfiles) {
  std::vector<std::string> files;
  qvtest::list_files(dir, "", files);
  std::sort(files.begin(), files.end());
  std::uint64_t h = 14695981039346656037ULL;
  for (auto &f : files) {
    h = fnv(h, f + '\0');
    std::string data = qvtest::read_file(dir + "/" + f);
    h = fnv(h, std::to_string(data.size()) + '\0');
    h = fnv(h, data);
  }
  if (nfiles) *nfiles = (int)files.size();
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
  return buf;
}

// ---------------------------------------------------------------------------
// Encoder parameter files: lines 1..50 of a base MPEG-2 MP@ML 4:2:0
// progressive set, changed per case, then the motion search lines.

std::vector<std::string> base_lines() {
  return {"golden", "in/f%03d", "out/r%03d", "-", "-", "out/stat.txt", "1", "7", "0",
          "00:00:00:00", "12", "3", "0", "0", "176", "144", "2", "3", "2000000.0", "112", "0",
          "0", "4", "8", "1", "1", "1", "5", "5", "5", "176", "144", "0", "0", "1 1 1",
          "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0", "1", "0", "0", "0.0", "0", "0", "0", "0",
          "0", "0"};
}

struct EncCase {
  const char *name;
  int width = 176, height = 144, nframes = 7, M = 3, chroma = 1;
  bool fields = false;
  const char *frames_opts = "";  // extra qvframes options
  std::map<int, std::string> lines = {};
  const char *motion = nullptr;  // motion lines (null: default for M)
};

std::string parameter_file(const EncCase &c) {
  return qvtest::parameter_text(base_lines(),
                                {c.nframes, c.M, c.fields, c.width, c.height, c.chroma}, c.lines,
                                c.motion ? c.motion : "");
}

const std::map<int, std::string> kInterlaced = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};

std::map<int, std::string> with(std::map<int, std::string> a,
                                const std::map<int, std::string> &b) {
  for (auto &kv : b) a[kv.first] = kv.second;
  return a;
}

std::vector<EncCase> enc_cases() {
  std::vector<EncCase> v;
  auto add = [&](EncCase c) { v.push_back(c); };
  add({.name = "enc_mpeg2_progressive"});
  add({.name = "enc_mpeg1_constrained",
       .lines = {{13, "1"}, {17, "8"}, {19, "1150000.0"}, {20, "20"}, {22, "1"}}});
  add({.name = "enc_mpeg1_M1", .M = 1, .lines = {{13, "1"}, {17, "8"}, {19, "800000.0"}}});
  add({.name = "enc_interlaced_frames", .frames_opts = "-i", .lines = kInterlaced});
  add({.name = "enc_field_pictures_top", .fields = true, .frames_opts = "-i",
       .lines = kInterlaced});
  add({.name = "enc_field_pictures_bottom", .fields = true, .frames_opts = "-i",
       .lines = with(kInterlaced, {{34, "0"}})});
  add({.name = "enc_dual_prime_frames", .M = 1, .frames_opts = "-i", .lines = kInterlaced});
  add({.name = "enc_dual_prime_fields", .M = 1, .fields = true, .frames_opts = "-i",
       .lines = kInterlaced});
  add({.name = "enc_chroma_422", .chroma = 2, .lines = {{23, "1"}}});
  add({.name = "enc_chroma_422_fields", .chroma = 2, .fields = true, .frames_opts = "-i",
       .lines = with(kInterlaced, {{23, "1"}})});
  add({.name = "enc_chroma_444", .chroma = 3, .lines = {{23, "8"}}});
  add({.name = "enc_nonlinear_intravlc_altscan",
       .lines = {{37, "1 1 1"}, {38, "1 1 1"}, {39, "1 1 1"}, {33, "2"}}});
  add({.name = "enc_loaded_matrices", .lines = {{4, "in/iq.txt"}, {5, "in/niq.txt"}}});
  add({.name = "enc_odd_size_150x98", .width = 150, .height = 98});
  add({.name = "enc_odd_size_field_90x68", .width = 90, .height = 68, .fields = true,
       .frames_opts = "-i", .lines = kInterlaced});
  add({.name = "enc_error_field_height_70", .width = 90, .height = 70, .fields = true,
       .frames_opts = "-i", .lines = kInterlaced});
  add({.name = "enc_input_y_u_v", .lines = {{7, "0"}}});
  add({.name = "enc_input_ppm", .lines = {{7, "2"}}});
  add({.name = "enc_input_ppm_422", .chroma = 2, .lines = {{7, "2"}, {23, "1"}}});
  add({.name = "enc_two_gops_objects", .nframes = 16, .frames_opts = "-m objects",
       .lines = {{11, "6"}}});
  add({.name = "enc_noise_low_rate", .nframes = 6, .frames_opts = "-m noise",
       .lines = {{19, "300000.0"}}});
  add({.name = "enc_intra_only_stats_stdout", .nframes = 4, .M = 1,
       .lines = {{11, "1"}, {6, "-"}, {3, "-"}}});
  add({.name = "enc_repeat_first_field", .nframes = 5, .M = 1,
       .lines = {{25, "0"}, {40, "1"}, {41, "1"}}});
  return v;
}

// Matrices unlike the defaults, natural order.
std::string matrix_files() {
  std::string iq, niq;
  for (int i = 0; i < 64; i++) {
    iq += std::to_string(i == 0 ? 8 : 8 + 2 * (i % 8) + 3 * (i / 8)) + (i % 8 == 7 ? "\n" : " ");
    niq += std::to_string(12 + (i * 7) % 23) + (i % 8 == 7 ? "\n" : "  ");
  }
  return "printf '" + iq + "' > in/iq.txt && printf '" + niq + "' > in/niq.txt\n";
}

std::string enc_script(const EncCase &c) {
  std::string form = c.lines.count(7) ? c.lines.at(7) : "1";
  std::string chroma = c.chroma == 1 ? "420" : c.chroma == 2 ? "422" : "444";
  std::ostringstream s;
  s << "$T/qvframes -w " << c.width << " -h " << c.height << " -n " << c.nframes << " -t "
    << form << " -c " << chroma << " " << c.frames_opts << " in/f%03d || exit 1\n";
  if (c.lines.count(4)) s << matrix_files();
  s << "cat > in/t.par <<'EOF'\n" << parameter_file(c) << "EOF\n";
  s << "$ENC $OPTS in/t.par out/s.mpg > out/stdout 2> out/stderr; echo status $? >> out/log\n";
  return s.str();
}

// ---------------------------------------------------------------------------
// Decoder runs.  Streams of our own encoder are made in in/ by an encoder
// case's script; ffmpeg's streams are marked external.

struct DecCase {
  std::string name;
  std::string script;
  bool external;  // input made by ffmpeg
};

// Decodes $1 (in in/) with options $2.. into out/, logging the status.
const char *kDecodeFn =
    "dec() { s=$1; shift; $DEC $OPTS -b in/$s \"$@\" > out/stdout.$n 2> out/stderr.$n;"
    " echo \"dec $s $* status $?\" >> out/log; n=$((n+1)); }\nn=0\n";

std::string own_stream(const char *enc_case, const char *name) {
  for (const EncCase &c : enc_cases())
    if (std::string(c.name) == enc_case) {
      std::string s = enc_script(c);
      // Keep the stream in in/ and nothing else of the encoder's run.
      return s + "mv out/s.mpg in/" + name + " && rm -rf out/* || exit 1\n";
    }
  return "exit 1\n";
}

std::vector<DecCase> dec_cases() {
  std::vector<DecCase> v;
  // Every output type, frame and field-wise, on an interlaced stream of ours.
  v.push_back({"dec_own_interlaced_all_outputs",
               own_stream("enc_interlaced_frames", "i.m2v") +
                   "mkdir out/o0 out/o0f out/o0c out/o1 out/o2 out/o3 out/o4 out/r\n"
                   "dec i.m2v -o0 out/o0/p%d\n"
                   "dec i.m2v -f -o0 out/o0f/p%d\n"
                   "dec i.m2v -o0 out/o0c/p%d%c\n"
                   "dec i.m2v -o1 out/o1/p%d\n"
                   "dec i.m2v -o2 out/o2/p%d\n"
                   "dec i.m2v -o3 out/o3/p%d\n"
                   "dec i.m2v -o4 out/o4/p%d\n"
                   "dec i.m2v -r -o0 out/r/p%d\n"
                   "dec i.m2v\n",
               false});
  v.push_back({"dec_own_fields_422",
               own_stream("enc_chroma_422_fields", "f.m2v") +
                   "mkdir out/a out/b out/c\n"
                   "dec f.m2v -o0 out/a/p%d\n"
                   "dec f.m2v -f -o3 out/b/p%d\n"
                   "dec f.m2v -o2 out/c/p%d%c\n",
               false});
  v.push_back({"dec_own_444_and_mpeg1",
               own_stream("enc_chroma_444", "a.m2v") + own_stream("enc_mpeg1_M1", "b.m1v") +
                   own_stream("enc_dual_prime_fields", "c.m2v") +
                   "mkdir out/a out/b out/c out/d\n"
                   "dec a.m2v -o0 out/a/p%d\n"
                   "dec a.m2v -o3 out/d/p%d\n"
                   "dec b.m1v -o1 out/b/p%d\n"
                   "dec c.m2v -o0 out/c/p%d\n",
               false});
  v.push_back({"dec_two_layer_snr",
               "$T/qvlayers snr -w 64 -h 64 -n 5 in/b.m2v in/e.m2v in/exp%d > /dev/null || exit 1\n"
               "mkdir out/a out/b\n"
               "dec b.m2v -e in/e.m2v -o0 out/a/p%d\n"
               "dec b.m2v -o0 out/b/p%d\n",
               false});
  v.push_back({"dec_two_layer_data_partitioning",
               own_stream("enc_mpeg2_progressive", "s.m2v") +
                   "$T/qvlayers split 66 in/s.m2v in/b.m2v in/e.m2v > /dev/null || exit 1\n"
                   "mkdir out/a out/b\n"
                   "dec b.m2v -e in/e.m2v -o0 out/a/p%d\n"
                   "dec b.m2v -o0 out/b/p%d\n",
               false});
  v.push_back({"dec_spatial_lower_layer",
               "$T/qvspatial -w 64 -h 48 -n 4 -B in/s.m2v in/low%d%c in/exp%d > /dev/null"
               " || exit 1\n"
               "mkdir out/a out/b\n"
               "dec s.m2v -l in/low%d%c -o0 out/a/p%d\n"
               "$T/qvspatial -w 64 -h 48 -n 3 -e -F -i -s 3 in/t.m2v in/flow%d in/fexp%d > /dev/null"
               " || exit 1\n"
               "dec t.m2v -l in/flow%d -o0 out/b/p%d\n",
               false});
  v.push_back({"dec_substitution",
               own_stream("enc_mpeg2_progressive", "s.m2v") +
                   "mkdir out/a out/b out/c\n"
                   "dec s.m2v -o0 out/a/p%d\n"
                   "dec s.m2v -x out/a/p%d -o0 out/b/p%d\n"
                   "cat out/a/p0.Y out/a/p0.U out/a/p0.V out/a/p3.Y out/a/p3.U out/a/p3.V "
                   "> in/all.yuv\n"
                   "dec s.m2v -g -x in/all.yuv -o0 out/c/p%d\n",
               false});
  v.push_back({"dec_damaged_own_stream",
               own_stream("enc_two_gops_objects", "s.m2v") +
                   // Bytes overwritten inside the pictures: slices resynchronise.
                   "cp in/s.m2v in/d.m2v && for o in 3000 9000 15000 21000; do "
                   "printf '\\377\\377\\377' | dd of=in/d.m2v bs=1 seek=$o conv=notrunc "
                   "2>/dev/null; done\n"
                   "head -c 20000 in/s.m2v > in/cut.m2v\n"
                   "mkdir out/a out/b\n"
                   "dec d.m2v -o0 out/a/p%d\n"
                   "dec cut.m2v -o0 out/b/p%d\n",
               false});
  // ffmpeg's streams: MPEG-2 interlaced with B pictures, MPEG-1, 4:2:2, and
  // the same video in a program stream and an MPEG-1 system stream.
  const std::string src =
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 9 "
      "-threads 1 -fflags +bitexact -flags +bitexact ";
  v.push_back({"dec_ffmpeg_streams",
               src + "-c:v mpeg2video -b:v 1500k -bf 2 -flags +ildct+ilme+bitexact -top 1 in/a.m2v || exit 1\n" +
                   src + "-c:v mpeg1video -b:v 800k -bf 2 in/b.m1v || exit 1\n" + src +
                   "-c:v mpeg2video -pix_fmt yuv422p -b:v 3000k -g 4 in/c.m2v || exit 1\n" +
                   src + "-c:v mpeg2video -b:v 1500k -f vob in/d.mpg || exit 1\n" + src +
                   "-c:v mpeg1video -b:v 800k -f mpeg in/e.mpg || exit 1\n"
                   "mkdir out/a out/b out/c out/d out/e out/f\n"
                   "dec a.m2v -o0 out/a/p%d\n"
                   "dec a.m2v -o0 out/f/p%d%c\n"
                   "dec b.m1v -o0 out/b/p%d\n"
                   "dec c.m2v -o0 out/c/p%d\n"
                   "dec d.mpg -o0 out/d/p%d\n"
                   "dec e.mpg -o0 out/e/p%d\n",
               true});
  for (auto &c : v) c.script = kDecodeFn + c.script;
  return v;
}

// ---------------------------------------------------------------------------

struct Case {
  std::string name, script;
  bool external;
  std::string opts = "";     // options of both programs, not logged
  std::string same_as = "";  // must give the recorded hashes of this case
};

std::vector<Case> all_cases() {
  std::vector<Case> v;
  for (const EncCase &c : enc_cases()) v.push_back({c.name, enc_script(c), false});
  for (const DecCase &c : dec_cases()) v.push_back({c.name, c.script, c.external});
  // The portable kernels give the same bytes as the fast ones.
  const char *portable[] = {"enc_field_pictures_top", "enc_dual_prime_frames",
                            "enc_chroma_444",          "enc_input_ppm_422",
                            "enc_odd_size_field_90x68", "dec_own_interlaced_all_outputs",
                            "dec_own_444_and_mpeg1",    "dec_ffmpeg_streams"};
  for (const char *name : portable)
    for (const Case &c : std::vector<Case>(v))
      if (c.name == name)
        v.push_back({c.name + "_portable_kernels", c.script, c.external, "--portable-kernels",
                     c.name});
  return v;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Recorded {
  std::string in, out;
};

std::map<std::string, Recorded> recorded() {
  std::map<std::string, Recorded> m;
  std::ifstream f(std::string(QV_SOURCE_DIR) + "/tests/golden_hashes.txt");
  std::string name, in, out;
  while (f >> name >> in >> out) m[name] = {in, out};
  return m;
}

class Golden : public ::testing::TestWithParam<Case> {};

TEST_P(Golden, OutputUnchanged) {
  const Case &c = GetParam();
  if (c.external && !qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  qvtest::TempDir dir;
  const std::string &d = dir.path();
  const char *portable = std::getenv("QV_GOLDEN_PORTABLE");
  const std::string opts =
      portable && std::string(portable) == "1" ? std::string("--portable-kernels") : c.opts;
  std::string script = "cd " + d + " && mkdir in out || exit 1\nENC=" + QV_VIDPACK +
                       "\nDEC=" + QV_VIDUNPACK + "\nT=" + QV_TOOLS_DIR + "\nOPTS=" + opts + "\n" +
                       c.script;
  qvtest::write_file(dir.file("run.sh"), script);
  qvtest::RunResult r = qvtest::sh("sh " + d + "/run.sh");
  ASSERT_EQ(r.status, 0) << r.err;
  int nin = 0, nout = 0;
  std::string in = tree_hash(d + "/in", &nin), out = tree_hash(d + "/out", &nout);
  ASSERT_GT(nout, 0);

  const std::string &key = c.same_as.empty() ? c.name : c.same_as;
  if (const char *rec = std::getenv("QV_GOLDEN_RECORD")) {
    if (!c.same_as.empty()) return;
    std::ofstream f(rec, std::ios::app);
    f << c.name << " " << in << " " << out << "\n";
    std::printf("%s: %d files\n%s", c.name.c_str(), nout, qvtest::read_file(d + "/out/log").c_str());
    return;
  }
  auto m = recorded();
  auto it = m.find(key);
  ASSERT_NE(it, m.end()) << "no recorded hashes for " << key;
  if (in != it->second.in) {
    if (c.external) GTEST_SKIP() << "ffmpeg made other input streams (another version)";
    FAIL() << "the test's own input changed: " << in << " against " << it->second.in;
  }
  EXPECT_EQ(out, it->second.out) << "output of " << c.name << " changed ("
                                 << nout << " files); log:\n"
                                 << qvtest::read_file(d + "/out/log");
}

INSTANTIATE_TEST_SUITE_P(Runs, Golden, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
