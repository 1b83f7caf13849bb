// Host link: the record's handshakes, the encoder's attach and done
// marking, and whole runs driven by the host simulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/hostlink.h"
#include "common/qvio.h"
#include "programs/runtime.h"
#include "tests/testutil.h"

namespace {

using qvtest::run;
using qvtest::RunResult;
using qvtest::TempDir;
using qvtest::write_file;

const std::string HOSTSIM = std::string(QV_TOOLS_DIR) + "/qvhostsim";

// A record created as the host does, seen through the host's own mapping.
class HostRecord {
 public:
  HostRecord() {
    static int serial = 0;
    number_ = 7000000 + getpid() * 16 + serial++;
    qv_hostlink_name(number_, name_, sizeof name_);
    shm_unlink(name_);
    int fd = shm_open(name_, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, QV_RECORD_SIZE), 0);
    p_ = static_cast<volatile int32_t *>(
        mmap(nullptr, QV_RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
  }
  ~HostRecord() {
    munmap(const_cast<int32_t *>(p_), QV_RECORD_SIZE);
    shm_unlink(name_);
  }
  std::string number() const { return std::to_string(number_); }
  volatile int32_t &operator[](int offset) { return p_[offset / 4]; }
  // Cuts the shared object to nothing (as a careless host might).
  void truncate() {
    int fd = shm_open(name_, O_RDWR, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 0), 0);
    close(fd);
  }

 private:
  long number_;
  char name_[32];
  volatile int32_t *p_;
};

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    qvprog::break_flag().store(0);
    ASSERT_TRUE(link.attach(rec.number().c_str()));
  }
  void TearDown() override {
    link.detach();
    qvprog::break_flag().store(0);
  }
  static bool break_pending() { return qvprog::break_flag().load() & QV_SIGBREAK; }
  HostRecord rec;
  qv::HostLink link{&qvprog::break_flag()};
};

TEST_F(Handshake, EncoderWaitReturnsWhenHostAbortsAndNextFileAccessBreaks) {
  qvprog::ProgramEnv env;
  link.mark_running();
  // The host raises abort_request a little later, while the encoder waits
  // for a frame that never comes.
  std::thread host([this] {
    usleep(300000);
    rec[QV_ABORT_REQUEST] = 1;
  });
  ::testing::internal::CaptureStderr();
  int status = qvprog::run_main([&] {
    bool got = link.wait_frame(3);
    host.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(rec[QV_ABORT_REQUEST], 0);  // the request is taken back
    EXPECT_EQ(rec[QV_DONE], 0);
    env.check_break();  // the next file access
    return 8;
  });
  // The program marks the record done after the run, whatever its end.
  link.mark_done();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "***Break\n");
  EXPECT_EQ(status, 20);
  EXPECT_EQ(rec[QV_DONE], 1);
  EXPECT_EQ(rec[QV_ABORT_REQUEST], 0);
}

TEST_F(Handshake, EncoderAbortAlreadySetStopsBeforeTheRead) {
  rec[QV_FRAME_COUNT] = 5;
  rec[QV_ABORT_REQUEST] = 1;
  EXPECT_FALSE(link.wait_frame(2));
  EXPECT_EQ(rec[QV_ABORT_REQUEST], 0);
  EXPECT_TRUE(break_pending());
}

TEST_F(Handshake, EncoderFrameAvailableAndHighestFrameReadOnlyRises) {
  rec[QV_FRAME_COUNT] = 3;
  EXPECT_TRUE(link.wait_frame(3));
  link.frame_read(3);
  EXPECT_EQ(rec[QV_HIGHEST_FRAME_READ], 3);
  link.frame_read(2);  // B pictures are read after the later reference
  EXPECT_EQ(rec[QV_HIGHEST_FRAME_READ], 3);
  EXPECT_FALSE(break_pending());
}

TEST_F(Handshake, DecoderCountReadyAbortWritten) {
  link.count_picture();
  link.count_picture();
  EXPECT_EQ(rec[QV_FRAME_COUNT], 2);
  rec[QV_HOST_READY] = 1;
  link.wait_ready();
  EXPECT_EQ(rec[QV_HOST_READY], 0);
  EXPECT_FALSE(link.abort_requested());
  link.picture_written();
  EXPECT_EQ(rec[QV_PICTURE_WRITTEN], 1);
  // Host not ready but aborting: the wait ends, the break is raised and
  // the request stays set.
  rec[QV_ABORT_REQUEST] = 1;
  link.wait_ready();
  EXPECT_TRUE(link.abort_requested());
  EXPECT_EQ(rec[QV_ABORT_REQUEST], 1);
  EXPECT_TRUE(break_pending());
}

TEST(HandshakeOff, EveryStepIsSkippedWithoutLink) {
  qvprog::break_flag().store(0);
  qv::HostLink link(&qvprog::break_flag());
  ASSERT_FALSE(link.attached());
  EXPECT_TRUE(link.wait_frame(1000));
  link.frame_read(1);
  link.count_picture();
  link.wait_ready();
  EXPECT_FALSE(link.abort_requested());
  link.mark_done();
  EXPECT_EQ(qvprog::break_flag().load(), 0);
}

// ---- Whole runs ----

// Parameter file lines 1..50 and the motion lines; a 64x48 interlaced
// MPEG-2 MP@ML set.
std::string par(int inputtype, int nframes, int N, int M, bool with_warning) {
  std::vector<std::string> v = {"host link test", "f%03d", "-", "-", "-", "stat.txt",
                                std::to_string(inputtype), std::to_string(nframes), "0",
                                "00:00:00:00", std::to_string(N), std::to_string(M), "0", "0",
                                "64", "48", "2", "3", "1000000", "112",
                                "0", with_warning ? "1" : "0", "4", "8", "0", "1", "1", "5", "5",
                                "5", "64", "48", "0", "1", "0 0 0", "0 0 0", "1 1 1", "1 0 0",
                                "0 0 0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
  std::string s;
  for (auto &l : v) s += l + "\n";
  s += "2 2 11 11\n";
  for (int i = 1; i < M; i++) s += "1 1 3 3\n1 1 7 7\n";
  return s;
}

const char *const constrained_warning = "Warning: setting constrained_parameters_flag = 0\n";

TEST(EncoderLink, NumberZeroLeavesTheLinkOff) {
  TempDir d;
  write_file(d.file("t.par"), par(1, 1, 12, 3, true));
  write_file(d.file("f000.yuv"), std::string(64 * 48 * 3 / 2, '\x80'));
  for (const char *arg : {"0", "none"}) {
    auto r = run({QV_VIDPACK, "t.par", "out.m2v", arg}, d.path());
    EXPECT_EQ(r.status, 0) << arg;
    // Not made quiet: the warning, then the frame's progress.
    EXPECT_EQ(r.err.rfind(std::string(constrained_warning) + "Encoding frame 0 ", 0), 0u) << arg;
  }
}

TEST(EncoderLink, NumberNamingNoObjectIsAnError) {
  TempDir d;
  write_file(d.file("t.par"), par(1, 0, 12, 3, false));
  auto r = run({QV_VIDPACK, "t.par", "out.m2v", "987654321"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Host link record 987654321 not found"), std::string::npos) << r.err;
}

RunResult hostsim(const TempDir &d, const std::vector<std::string> &opts) {
  std::vector<std::string> argv = {HOSTSIM, "encode", "--quiet", "--timeout", "120"};
  argv.insert(argv.end(), opts.begin(), opts.end());
  for (const char *a : {"--", QV_VIDPACK, "t.par", "out.m2v"}) argv.push_back(a);
  return run(argv, d.path());
}

TEST(EncoderLink, AttachedRunIsQuietAndMarksDoneOnEveryExit) {
  struct {
    const char *why;
    std::string par;
    int status;
    std::string err;
  } cases[] = {
      {"normal end, warning left out", par(1, 1, 12, 3, true), 0, ""},
      {"error exit", par(1, 1, 12, 5, false), 1, "N must be an integer multiple of M\n"},
  };
  for (auto &c : cases) {
    TempDir d;
    write_file(d.file("t.par"), c.par);
    write_file(d.file("f000.yuv"), std::string(64 * 48 * 3 / 2, '\x80'));
    auto r = hostsim(d, {"--generate", "64x48", "--count", "0", "--tpl", "f%03d"});
    EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_NE(r.out.find("qvhostsim: status " + std::to_string(c.status) + " done 1"),
              std::string::npos)
        << c.why << "\n" << r.out;
  }
}

TEST(EncoderLink, PpmFramesAreWaitedForReadAndDeletedInCodingOrder) {
  TempDir d;
  write_file(d.file("t.par"), par(2, 7, 6, 3, false));
  auto r = hostsim(d, {"--generate", "64x48", "--count", "7", "--tpl", "f%03d"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("qvhostsim: status 0 done 1 frame_count 7 highest_frame_read 7"),
            std::string::npos)
      << r.out;
  for (int i = 0; i < 7; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.ppm", i);
    EXPECT_FALSE(qvtest::file_exists(d.file(name))) << name;
  }
  EXPECT_GT(qvtest::read_file(d.file("out.m2v")).size(), 0u);
}

TEST(EncoderLink, HostAbortEndsTheEncodeWithStatus20) {
  TempDir d;
  write_file(d.file("t.par"), par(2, 8, 8, 1, false));
  // One frame ahead with M = 1: frames 1..3 are read, the wait for frame 4
  // ends with the abort.
  auto r = hostsim(d, {"--generate", "64x48", "--count", "8", "--tpl", "f%03d", "--ahead", "1",
                       "--abort-at", "4"});
  EXPECT_EQ(r.status, 20) << r.out << r.err;
  EXPECT_NE(r.err.find("***Break\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("qvhostsim: status 20 done 1 frame_count 3 highest_frame_read 3"),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

TEST(DecoderLink, SimulatorCollectsPpmPicturesAndCanAbort) {
  TempDir d;
  // Twelve interlaced frames, decoded field by field: 24 pictures, and a
  // stream long enough that the decoder reads on after picture 2.
  write_file(d.file("t.par"), par(1, 12, 12, 1, false));
  auto g = run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "64", "-h", "48", "-n", "12",
                "f%03d"},
               d.path());
  ASSERT_EQ(g.status, 0) << g.err;
  auto e = run({QV_VIDPACK, "t.par", "out.m2v"}, d.path());
  ASSERT_EQ(e.status, 0) << e.err;

  struct {
    const char *why;
    std::vector<std::string> opts;
    int status;
    std::string report;
  } cases[] = {
      {"all pictures", {}, 0,
       "qvhostsim: status 0 done 1 frame_count 24 highest_frame_read 0 pictures 24"},
      // The second picture is counted, then the abort stops it unwritten.
      {"abort at the second picture", {"--abort-at", "2"}, 20,
       "qvhostsim: status 20 done 1 frame_count 2 highest_frame_read 0 pictures 1"},
  };
  for (auto &c : cases) {
    std::vector<std::string> argv = {HOSTSIM, "decode", "--quiet", "--timeout", "120",
                                     "--collect", "got"};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    for (const char *a : {"--", QV_VIDUNPACK, "-b", "out.m2v", "-o3", "p%d"}) argv.push_back(a);
    auto r = run(argv, d.path());
    EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << c.why << "\n" << r.out;
    if (c.status == 20) { EXPECT_NE(r.err.find("***Break\n"), std::string::npos) << r.err; }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.file("got")),
                            std::filesystem::directory_iterator{}),
              c.status ? 1 : 24)
        << c.why;
    std::filesystem::remove_all(d.file("got"));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Signals: a break, a termination, a hang-up end any wait of either program
// (on a FIFO, on the host) within a second: "***Break", status 20, and the
// host record marked done.

namespace signals {

struct Ended {
  int status = -1;  // -1: killed, -2: still running after the limit
  std::string err;
};

// Runs argv in dir, after delay_ms does act(pid) and waits up to limit_ms
// for the end.
Ended run_acted(const std::vector<std::string> &argv, const std::string &dir,
                const std::function<void(pid_t)> &act, int delay_ms, int limit_ms = 2000) {
  int errpipe[2];
  EXPECT_EQ(pipe(errpipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errpipe[1], 2);
    close(errpipe[0]);
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(errpipe[1]);
  usleep(delay_ms * 1000);
  act(pid);
  Ended e;
  int status = 0;
  for (int waited = 0;; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (waited >= limit_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      e.status = -2;
      break;
    }
    usleep(10000);
  }
  char buf[4096];
  for (ssize_t n; (n = read(errpipe[0], buf, sizeof buf)) > 0;) e.err.append(buf, n);
  close(errpipe[0]);
  return e;
}

TEST(Signals, EveryWaitEndsWithABreak) {
  TempDir d;
  ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(d.file("fifo.par").c_str(), 0600), 0);
  write_file(d.file("ppm.par"), par(2, 3, 12, 3, false));
  // A stream for the decoder's wait on the host (PPM pictures).
  write_file(d.file("yuv.par"), par(1, 3, 12, 3, false));
  ASSERT_EQ(run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "64", "-h", "48", "-n", "3", "-t",
                 "1", "f%03d"}, d.path()).status, 0);
  ASSERT_EQ(run({QV_VIDPACK, "yuv.par", "s.m2v"}, d.path()).status, 0);
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    int sig;
    bool host;        // attached to a host record that supplies nothing
    bool hold_fifo;   // a writer keeps the FIFO open and silent
  } cases[] = {
      {"decoder opening a FIFO", {QV_VIDUNPACK, "-b", "fifo"}, SIGINT, false, false},
      {"decoder reading a silent FIFO", {QV_VIDUNPACK, "-b", "fifo"}, SIGTERM, false, true},
      {"encoder opening a FIFO parameter file", {QV_VIDPACK, "fifo.par", "o.m2v"}, SIGHUP, false,
       false},
      {"encoder waiting for the host's frame", {QV_VIDPACK, "ppm.par", "o.m2v"}, SIGINT, true,
       false},
      {"encoder terminated while waiting", {QV_VIDPACK, "ppm.par", "o.m2v"}, SIGTERM, true,
       false},
      {"decoder waiting for the host to take a picture",
       {QV_VIDUNPACK, "-b", "s.m2v", "-o3", "p%d", "-w"}, SIGINT, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HostRecord rec;
    std::vector<std::string> argv = c.argv;
    if (c.host) argv.push_back(rec.number());
    int holder = c.hold_fifo ? open(d.file("fifo").c_str(), O_RDWR) : -1;
    Ended e = run_acted(argv, d.path(), [&](pid_t pid) { kill(pid, c.sig); }, 300);
    if (holder >= 0) close(holder);
    EXPECT_EQ(e.status, 20) << e.err;
    EXPECT_EQ(e.err, "***Break\n");
    if (c.host) {
      EXPECT_EQ(rec[QV_DONE], 1);
    }
  }
}

// A record cut short while the encoder waits on it: a clear message and
// status 1 instead of a bus error.
TEST(Signals, RecordTruncatedWhileInUse) {
  TempDir d;
  write_file(d.file("ppm.par"), par(2, 3, 12, 3, false));
  HostRecord rec;
  Ended e = run_acted({QV_VIDPACK, "ppm.par", "o.m2v", rec.number()}, d.path(),
                      [&](pid_t) { rec.truncate(); }, 300);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "Host link record " + rec.number() + " was cut short while in use\n");
}

}  // namespace signals

namespace {

// A 64x48 interlaced stream of three frames from our encoder, in d.
void interlaced_stream(const TempDir &d) {
  write_file(d.file("yuv.par"), par(1, 3, 12, 3, false));
  ASSERT_EQ(run({std::string(QV_TOOLS_DIR) + "/qvframes", "-w", "64", "-h", "48", "-n", "3", "-t",
                 "1", "-i", "f%03d"}, d.path()).status, 0);
  ASSERT_EQ(run({QV_VIDPACK, "yuv.par", "s.m2v"}, d.path()).status, 0);
}

// The host's stop request ends a decode whatever the output type.
TEST(DecoderLink, AbortStopsEveryOutputType) {
  TempDir d;
  interlaced_stream(d);
  for (const char *type : {"-o0", "-o1", "-o2", "-o4"}) {
    for (const char *threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(type) + " -j " + threads);
      HostRecord rec;
      rec[QV_ABORT_REQUEST] = 1;
      std::vector<std::string> argv = {QV_VIDUNPACK, "-j", threads, "-b", "s.m2v", type};
      if (std::string(type) != "-o4") argv.push_back("p%d%c");
      argv.insert(argv.end(), {"-w", rec.number()});
      auto r = run(argv, d.path());
      EXPECT_EQ(r.status, 20) << r.err;
      EXPECT_EQ(r.err, "***Break\n");
      EXPECT_EQ(rec[QV_DONE], 1);
    }
  }
}

// Field-wise storage under a pattern without %c keeps only the bottom
// fields: said once, on one thread and on several alike.
TEST(DecoderOutput, OneNameForBothFieldsIsWarnedOnce) {
  TempDir d;
  interlaced_stream(d);
  const std::string warning =
      "Warning: output pattern q%d has no %c: the bottom field of each interlaced frame "
      "replaces its top field (use %c, or -f for frames)\n";
  for (const char *threads : {"1", "4"}) {
    auto r = run({QV_VIDUNPACK, "-j", threads, "-b", "s.m2v", "-o0", "q%d"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning) << threads;
    for (const std::vector<std::string> &quiet : {std::vector<std::string>{"-o0", "r%d%c"},
                                                   std::vector<std::string>{"-f", "-o0", "s%d"}}) {
      std::vector<std::string> argv = {QV_VIDUNPACK, "-j", threads, "-b", "s.m2v"};
      argv.insert(argv.end(), quiet.begin(), quiet.end());
      EXPECT_EQ(run(argv, d.path()).err, "") << threads;
    }
  }
}

}  // namespace
