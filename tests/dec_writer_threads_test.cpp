// The picture files written on a thread of their own (-j above 1): every
// run leaves the same files with the same bytes, prints the same messages
// and ends with the same status as with one thread, for every output type,
// field-wise and frame-wise, when an output file cannot be made, when the
// decoding fails after frames are queued, under the host link and on a
// break.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "decoder/decoder.h"
#include "decoder/store.h"
#include "tests/testutil.h"

namespace {

using qvtest::read_file;
using qvtest::run;
using qvtest::RunResult;
using qvtest::sh;
using qvtest::TempDir;
namespace fs = std::filesystem;

const std::string HOSTSIM = std::string(QV_TOOLS_DIR) + "/qvhostsim";

struct StreamKind {
  const char *name;
  const char *size;
  int frames;
  const char *pix_fmt;
  const char *args;  // ffmpeg output options
  const char *ext;
  bool yuv_only;  // large: tested with -o0 only
};

// The program stream prints a line for every packet, between the frames.
// The large one has field files big enough to be filled by the file jobs
// of the writer, also when both fields go under one name.
const StreamKind kStreams[] = {
    {"mpeg2_interlaced", "176x144", 10, "yuv420p",
     "-c:v mpeg2video -bf 2 -b:v 300k -flags +ilme+ildct -top 1", "m2v", false},
    {"mpeg2_progressive", "176x144", 10, "yuv420p", "-c:v mpeg2video -bf 2 -b:v 300k", "m2v",
     false},
    {"mpeg1", "176x144", 10, "yuv420p", "-c:v mpeg1video -bf 2 -b:v 300k", "m1v", false},
    {"mpeg2_422", "176x144", 10, "yuv422p",
     "-c:v mpeg2video -bf 2 -b:v 400k -flags +ilme+ildct -top 0", "m2v", false},
    {"program_stream", "176x144", 10, "yuv420p",
     "-c:v mpeg2video -bf 2 -b:v 400k -flags +ilme+ildct -c:a mp2 -f vob", "vob", false},
    {"large_interlaced", "1024x1024", 7, "yuv420p",
     "-c:v mpeg2video -bf 2 -b:v 4M -flags +ilme+ildct -top 1", "m2v", true},
};

// What a run leaves: its status, both output streams and every file under
// its output directory (name relative to it, bytes).
struct Outcome {
  RunResult r;
  std::map<std::string, std::string> files;
};

std::map<std::string, std::string> files_under(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
    else if (e.is_directory()) files[fs::relative(e.path(), dir).string() + "/"] = "";
  return files;
}

void expect_same(const Outcome &one, const Outcome &many, const std::string &what) {
  EXPECT_EQ(many.r.status, one.r.status) << what << "\n" << many.r.err;
  EXPECT_EQ(many.r.out, one.r.out) << what;
  EXPECT_EQ(many.r.err, one.r.err) << what;
  ASSERT_EQ(many.files.size(), one.files.size()) << what;
  for (auto a = one.files.begin(), b = many.files.begin(); a != one.files.end(); ++a, ++b) {
    EXPECT_EQ(b->first, a->first) << what;
    EXPECT_TRUE(b->second == a->second) << what << ": " << a->first << " differs";
  }
}

class WriterThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qvtest::have_tool("ffmpeg")) return;
    dir_ = new TempDir;
    for (const StreamKind &k : kStreams) {
      RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                       std::string(k.size) + ":rate=25 -f lavfi -i sine=frequency=440 -frames:v " +
                       std::to_string(k.frames) + " -shortest -pix_fmt " + k.pix_fmt + " " +
                       k.args + " '" + stream(k) + "'");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string stream(const StreamKind &k) {
    return dir_->file(std::string(k.name) + "." + k.ext);
  }

  // Runs the decoder with -j threads and the arguments, in a fresh
  // directory out (made by prepare, when given, before the run; the
  // arguments name it as @OUT@).
  Outcome decode(int threads, std::vector<std::string> args,
                 const std::function<void(const std::string &)> &prepare = {}) {
    TempDir out;
    if (prepare) prepare(out.path());
    std::vector<std::string> argv = {QV_VIDUNPACK, "-j", std::to_string(threads)};
    for (std::string &a : args) {
      for (size_t p; (p = a.find("@OUT@")) != std::string::npos;) a.replace(p, 5, out.path());
      argv.push_back(a);
    }
    Outcome o;
    o.r = run(argv);
    o.files = files_under(out.path());
    // The directory's own name appears in the messages: made alike.
    for (std::string *s : {&o.r.out, &o.r.err})
      for (size_t p; (p = s->find(out.path())) != std::string::npos;) s->replace(p, out.path().size(), "@OUT@");
    return o;
  }

  // One thread, then two and eight: the same outcome.
  void compare(const std::vector<std::string> &args, const std::string &what,
               const std::function<void(const std::string &)> &prepare = {},
               int expected_status = -1) {
    const Outcome one = decode(1, args, prepare);
    if (expected_status >= 0) {
      EXPECT_EQ(one.r.status, expected_status) << what << "\n" << one.r.err;
    }
    EXPECT_FALSE(one.files.empty()) << what;
    for (int threads : {2, 8})
      expect_same(one, decode(threads, args, prepare), what + " -j " + std::to_string(threads));
  }

  static TempDir *dir_;
};

TempDir *WriterThreads::dir_ = nullptr;

TEST_F(WriterThreads, SameFilesAndMessagesForEveryOutputType) {
  if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  // Field files by letter, frames with -f, and both fields of an
  // interlaced frame under one name (the second overwrites the first).
  const std::vector<std::vector<std::string>> layouts = {
      {"@OUT@/p%d%c"}, {"-f", "@OUT@/p%03d"}, {"@OUT@/p%d"}};
  for (const StreamKind &k : kStreams)
    for (const char *type : {"-o0", "-o1", "-o2", "-o3"})
      for (const auto &layout : layouts) {
        if (k.yuv_only && std::string(type) != "-o0") continue;
        std::vector<std::string> args = {"-b", stream(k)};
        args.insert(args.end(), layout.begin(), layout.end() - 1);
        args.push_back(type);
        args.push_back(layout.back());
        std::string what = std::string(k.name) + " " + type;
        for (const std::string &a : layout) what += " " + a;
        compare(args, what, {}, 0);
      }
}

// A file that cannot be made stops the run at the same frame with the same
// message, status and files: a missing directory for the later frames, a
// directory in the way of one file, no directory at all.
TEST_F(WriterThreads, UnwritableOutputEndsTheRunAlike) {
  if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  struct {
    const char *why;
    const char *pattern;
    std::function<void(const std::string &)> prepare;
  } cases[] = {
      {"directories for frames 0 to 3 only", "@OUT@/d%d/p%c",
       [](const std::string &out) {
         for (int i = 0; i < 4; i++) fs::create_directory(out + "/d" + std::to_string(i));
       }},
      {"a directory where frame 5's U file goes", "@OUT@/p%d%c",
       [](const std::string &out) {
         for (const char *name : {"p5a.U", "p5f.U", "p5a.ppm", "p5f.ppm"})
           fs::create_directory(out + "/" + name);
       }},
      {"no directory at all", "@OUT@/none/p%d%c", {}},
  };
  for (auto &c : cases)
    for (const StreamKind &k : kStreams)
      for (const char *type : {"-o0", "-o3"})
        for (bool frames : {false, true}) {
          if (k.yuv_only && std::string(type) != "-o0") continue;
          std::vector<std::string> args = {"-b", stream(k)};
          if (frames) args.push_back("-f");
          args.push_back(type);
          args.push_back(c.pattern);
          const std::string what = std::string(c.why) + ": " + k.name + " " + type + (frames ? " -f" : "");
          const Outcome one = decode(1, args, c.prepare);
          EXPECT_EQ(one.r.status, 1) << what;
          EXPECT_NE(one.r.err.find("Couldn't create @OUT@/"), std::string::npos) << what << one.r.err;
          for (int threads : {2, 8})
            expect_same(one, decode(threads, args, c.prepare), what + " -j " + std::to_string(threads));
        }
}

// The decoding fails after frames have been queued for the writer: they
// are all written before the error comes out, as with one thread.
TEST_F(WriterThreads, DecodingErrorAfterQueuedFrames) {
  if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  // Two sequences of different sizes without a sequence end code between
  // them: the second sequence header changes the format inside the
  // sequence.
  TempDir d;
  std::string first = read_file(stream(kStreams[1]));
  const std::string end_code("\0\0\1\xb7", 4);
  if (first.size() >= 4 && first.substr(first.size() - 4) == end_code) first.resize(first.size() - 4);
  RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=128x96:rate=25 "
                   "-frames:v 4 -c:v mpeg2video -bf 2 '" + d.file("small.m2v") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  qvtest::write_file(d.file("joined.m2v"), first + read_file(d.file("small.m2v")));
  for (const char *type : {"-o0", "-o2"})
    compare({"-b", d.file("joined.m2v"), type, "@OUT@/p%d%c"}, std::string("changed format ") + type,
            {}, 1);
}

// Under the host link every picture is handshaken in order, and the host's
// stop ends the run at the same picture with status 20.
TEST_F(WriterThreads, HostLinkHandshakesAndAbort) {
  if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  struct {
    const char *why;
    std::vector<std::string> opts;
    const char *frames;
    int status;
  } cases[] = {
      {"all field pictures", {}, "", 0},
      {"all frame pictures", {}, "-f", 0},
      {"abort at the third picture", {"--abort-at", "3"}, "", 20},
  };
  for (auto &c : cases) {
    const char *frames = c.frames;
      std::map<int, std::pair<RunResult, std::map<std::string, std::string>>> got;
      for (int threads : {1, 2, 8}) {
        TempDir out;
        std::vector<std::string> argv = {HOSTSIM, "decode", "--quiet", "--timeout", "120",
                                         "--pictures", out.path(), "--collect", out.file("got")};
        argv.insert(argv.end(), c.opts.begin(), c.opts.end());
        for (const std::string &a : {std::string("--"), std::string(QV_VIDUNPACK), std::string("-j"),
                                     std::to_string(threads), std::string("-b"), stream(kStreams[0])})
          argv.push_back(a);
        if (*frames) argv.push_back(frames);
        argv.push_back("-o3");
        argv.push_back(out.file("p%d%c"));
        RunResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.why << " -j " << threads << "\n" << r.out << r.err;
        if (c.status == 20) {
          EXPECT_EQ(r.err, "***Break\n") << c.why << " -j " << threads;
        }
        got[threads] = {r, files_under(out.path())};
      }
      for (int threads : {2, 8}) {
        const std::string what = std::string(c.why) + " " + frames + " -j " + std::to_string(threads);
        EXPECT_EQ(got[threads].first.out, got[1].first.out) << what;
        EXPECT_EQ(got[threads].first.err, got[1].first.err) << what;
        EXPECT_TRUE(got[threads].second == got[1].second) << what;
      }
    }
}

// Ctrl-C while the writer is busy: the run stops soon with ***Break and
// status 20, its files closed (a later run can replace them).
TEST_F(WriterThreads, BreakStopsPromptly) {
  if (!dir_) GTEST_SKIP() << "ffmpeg not installed";
  TempDir d;
  RunResult r = sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=25 "
                   "-frames:v 400 -c:v mpeg2video -bf 2 -b:v 2M '" + d.file("long.m2v") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int threads : {2, 8}) {
    TempDir out;
    const std::string err = d.file("err.txt");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
      const std::string j = std::to_string(threads), pat = out.file("p%d%c");
      execl(QV_VIDUNPACK, QV_VIDUNPACK, "-j", j.c_str(), "-b", d.file("long.m2v").c_str(), "-o3",
            pat.c_str(), (char *)nullptr);
      _exit(127);
    }
    // Once some pictures are out, the break.
    const auto start = std::chrono::steady_clock::now();
    while (std::distance(fs::directory_iterator(out.path()), fs::directory_iterator{}) < 4 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    int st = 0;
    waitpid(pid, &st, 0);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(WIFEXITED(st)) << "-j " << threads;
    EXPECT_EQ(WEXITSTATUS(st), 20) << "-j " << threads;
    EXPECT_EQ(read_file(err), "***Break\n") << "-j " << threads;
    EXPECT_LT(waited, 5.0) << "-j " << threads;
    EXPECT_LT(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator{}), 800)
        << "-j " << threads;
  }
}

// In process, on files in memory whose writes take a while, so that the
// writer's file jobs are still filling files when later ones are opened:
// the files made (in order), their bytes, the decoder's text and the error
// are those of the writers called directly.
class SlowFiles : public qv::FileSystem {
 public:
  std::unique_ptr<qv::ByteSource> open_read(const std::string &) override { return nullptr; }
  std::unique_ptr<qv::ByteSink> open_write(const std::string &name) override {
    std::lock_guard<std::mutex> lk(m);
    if (name == refused) return nullptr;
    made.push_back(name);
    files[name].clear();
    return std::make_unique<Sink>(*this, name);
  }
  void remove(const std::string &name) override {
    std::lock_guard<std::mutex> lk(m);
    files.erase(name);
    made.erase(std::remove(made.begin(), made.end(), name), made.end());
  }

  std::mutex m;
  std::string refused;
  std::string failing;  // its writes fail
  std::vector<std::string> made;
  std::map<std::string, std::string> files;

 private:
  class Sink : public qv::ByteSink {
   public:
    Sink(SlowFiles &fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    bool write(const void *p, std::size_t n) override {
      // Whole files (not the 4096-byte pieces of the direct writers).
      if (n >= 65536) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> lk(fs_.m);
      if (name_ == fs_.failing) return false;
      fs_.files[name_].append(static_cast<const char *>(p), n);
      return true;
    }

   private:
    SlowFiles &fs_;
    std::string name_;
  };
};

class SlowEnv : public qv::Env {
 public:
  qv::FileSystem &files() override { return fs; }
  SlowFiles fs;
};

struct Written {
  std::vector<std::string> made;
  std::map<std::string, std::string> files;
  std::string out;
  std::string error;  // text of the qv::Exit, if any
};

// Frames of a 1024x1024 interlaced 4:2:0 sequence (fields of 512 KiB, big
// enough for the file jobs), each with its own samples, stored through the
// writer thread (file_jobs >= 0) or by Write_Frame; text between frames.
Written store_frames(int file_jobs, const char *pattern, const std::string &refused, bool frames,
                     const std::string &failing) {
  SlowEnv env;
  env.fs.refused = refused;
  env.fs.failing = failing;
  qv::MemorySink out;
  dec::Decoder d;
  d.env = &env;
  d.out = &out;
  d.Initialize_Decoder();
  d.horizontal_size = d.vertical_size = 1024;
  d.chroma_format = dec::CHROMA420;
  d.Coded_Picture_Width = d.Coded_Picture_Height = 1024;
  d.Chroma_Width = d.Chroma_Height = 512;
  d.base.is_mpeg2 = 1;
  d.Frame_Store_Flag = frames;
  d.Output_Type = 0;
  std::snprintf(d.Output_Picture_Filename, sizeof d.Output_Picture_Filename, "%s", pattern);
  std::vector<unsigned char> planes[3];
  Written w;
  auto feed = [&](dec::PictureSink &sink) {
    for (int k = 0; k < 6; k++) {
      for (int cc = 0; cc < 3; cc++) {
        planes[cc].resize(cc ? 512 * 512 : 1024 * 1024);
        for (std::size_t i = 0; i < planes[cc].size(); i++)
          planes[cc][i] = static_cast<unsigned char>(i * (k + 1) + cc + (i / 1024) * 7);
      }
      dec::DecodedFrame f{};
      for (int cc = 0; cc < 3; cc++) f.planes[cc] = planes[cc].data();
      f.frame_number = k;
      sink.frame(f);
      qv::print(*d.out, "frame %d stored\n", k);
    }
  };
  try {
    if (file_jobs < 0) {
      feed(*d.sink);
    } else {
      dec::ThreadedFileWriter writer(d, file_jobs);
      std::exception_ptr failure;
      try {
        feed(*d.sink);
      } catch (...) {
        failure = std::current_exception();
      }
      writer.finish(failure);
    }
  } catch (const qv::Exit &e) {
    w.error = e.text();
  }
  w.made = env.fs.made;
  w.files = env.fs.files;
  w.out = out.data;
  return w;
}

TEST_F(WriterThreads, FileJobsKeepTheOrderOfFilesInProcess) {
  struct {
    const char *why;
    const char *pattern;
    bool frames;
    const char *refused;
    const char *failing;
  } cases[] = {
      {"field files by letter", "p%d%c", false, "", ""},
      {"both fields under one name", "p%d", false, "", ""},
      {"one name for every frame", "p", true, "", ""},
      {"frame 3's U file refused", "p%d%c", false, "p3a.U", ""},
      {"frame 4's second field refused", "p%d%c", false, "p4b.Y", ""},
      // Files made after it while it was filled go again.
      {"frame 2's first field fails to write", "p%d%c", false, "", "p2a.Y"},
      {"frame 3 fails to write", "p%d", true, "", "p3.Y"},
  };
  for (auto &c : cases) {
    const Written one = store_frames(-1, c.pattern, c.refused, c.frames, c.failing);
    EXPECT_EQ(one.error.empty(), *c.refused == 0 && *c.failing == 0) << c.why << one.error;
    for (int jobs : {0, 1, 3}) {
      const Written many = store_frames(jobs, c.pattern, c.refused, c.frames, c.failing);
      const std::string what = std::string(c.why) + ", file jobs " + std::to_string(jobs);
      EXPECT_EQ(many.made, one.made) << what;
      EXPECT_TRUE(many.files == one.files) << what;
      EXPECT_EQ(many.out, one.out) << what;
      EXPECT_EQ(many.error, one.error) << what;
    }
  }
}

}  // namespace
