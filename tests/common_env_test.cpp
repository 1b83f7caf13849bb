// The run environment of the cores (sources, sinks, formatted text, the
// break check) and the host link object with its handshakes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/env.h"
#include "common/hostlink.h"
#include "common/qvio.h"
#include "programs/runtime.h"
#include "tests/testutil.h"

namespace {

TEST(Env, PrintFormatsShortAndLongText) {
  qv::MemorySink sink;
  std::string long_text(3000, 'x');
  EXPECT_TRUE(qv::print(sink, "a=%d %s|", 42, long_text.c_str()));
  // The sink appends, so this empty text must succeed without changing what the first call left.
  EXPECT_TRUE(qv::print(sink, "%s", ""));
  EXPECT_EQ(sink.data, "a=42 " + long_text + "|");
}

TEST(Env, MemorySourceReadsInPiecesAndRewinds) {
  const char data[] = "0123456789";
  qv::MemorySource src(data, 10);
  char buf[4];
  std::string got;
  // Ten bytes through a four-byte buffer take at least three reads; the loop ends on the 0 that
  // marks the end of the data.
  for (long n; (n = src.read(buf, sizeof buf)) > 0;) got.append(buf, (std::size_t)n);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(src.read(buf, sizeof buf), 0);
  ASSERT_TRUE(src.rewind());
  EXPECT_EQ(src.read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "01");
}

TEST(Env, FilesThroughTheHostFileSystem) {
  qvtest::TempDir dir;
  qv::Env env;
  {
    auto out = env.files().open_write(dir.file("a"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(qv::print(*out, "hello %d", 7));
  }  // closed (and flushed) here
  auto in = env.files().open_read(dir.file("a"));
  ASSERT_TRUE(in);
  char buf[16];
  long n = in->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? (std::size_t)n : 0), "hello 7");
  // Closes the file before it is removed, so the failed open below can only come from the missing
  // name.
  in.reset();
  env.files().remove(dir.file("a"));
  EXPECT_FALSE(env.files().open_read(dir.file("a")));
  EXPECT_FALSE(env.files().open_write(dir.file("no/such/dir")));
}

TEST(Env, WriteErrorsAreReported) {
  std::FILE *f = std::fopen("/dev/full", "wb");
  if (!f) GTEST_SKIP() << "no /dev/full";
  qv::StdioSink sink(f);
  std::string block(1 << 16, 'x');
  // A buffered stream may report the full device in the write or only in the flush, so either one
  // failing is accepted.
  bool ok = sink.write(block.data(), block.size()) && sink.flush();
  EXPECT_FALSE(ok);
  // The host file system's sinks: a large write, and small ones that only
  // fail when the buffer is flushed.
  qv::PosixFileSystem fs;
  auto big = fs.open_write("/dev/full");
  ASSERT_TRUE(big);
  // This block of 65536 bytes must fail in the write itself, without waiting for a flush.
  EXPECT_FALSE(big->write(block.data(), block.size()));
  auto small = fs.open_write("/dev/full");
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->write("abc", 3));
  EXPECT_FALSE(small->flush());
  EXPECT_FALSE(small->write("abc", 3));  // stays failed
}

TEST(Env, BreakCheckThrowsTheBreak) {
  struct Stopping : qv::Env {
    bool stop_requested() override { return true; }
  } env;
  try {
    env.check_break();
    FAIL() << "no break";
  } catch (const qv::Exit &e) {
    EXPECT_EQ(e.status(), 20);
    EXPECT_EQ(e.text(), "***Break\n");
  }
  // The base environment does not ask to stop, so the same check passes without throwing.
  qv::Env quiet;
  EXPECT_NO_THROW(quiet.check_break());
}

TEST(ProgramEnv, BreakFlagStopsOnceAndRunMainReportsTheExit) {
  qvprog::ProgramEnv env;
  // The flag belongs to the whole process, so this holds only if no earlier test in the same run
  // left it raised.
  EXPECT_FALSE(env.stop_requested());
  qvprog::break_flag().fetch_or(QV_SIGBREAK);
  EXPECT_TRUE(env.stop_requested());
  EXPECT_FALSE(env.stop_requested());  // cleared by the check
  EXPECT_EQ(qvprog::run_main([] { return 3; }), 3);
  testing::internal::CaptureStderr();
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to std::function<int()>.
  int status = qvprog::run_main([]() -> int { throw qv::Exit(1, "Couldn't open x\n"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't open x\n");
  EXPECT_EQ(status, 1);
}

// A host record of the test's own, as the host application creates it.
struct HostRecord {
  long number;
  char name[32];
  int32_t *field = nullptr;
  // Adding the process id keeps test runs going on at the same time from choosing the same object
  // name; the tests also pass different bases.
  explicit HostRecord(long base, std::size_t size = QV_RECORD_SIZE) : number(base + getpid()) {
    qv_hostlink_name(number, name, sizeof name);
    // O_EXCL makes a leftover object of the same name an error, so a test does not start on old
    // contents.
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
    // A record made too small on purpose is not mapped: field stays null, and the destructor then
    // skips munmap but still unlinks the name. The mapping outlives the descriptor closed below.
    if (size >= QV_RECORD_SIZE)
      field = static_cast<int32_t *>(
          mmap(nullptr, QV_RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
  }
  ~HostRecord() {
    if (field) munmap(field, QV_RECORD_SIZE);
    shm_unlink(name);
  }
  std::string arg() const { return std::to_string(number); }
};

// Returns the text of the exit that attach throws, or an empty string if it throws none, so a
// missing error shows up as a failed comparison in the caller.
std::string attach_error(const char *arg) {
  qv::HostLink link;
  try {
    link.attach(arg);
  } catch (const qv::Exit &e) {
    EXPECT_EQ(e.status(), 1);
    return e.text();
  }
  return "";
}

TEST(HostLinkObject, AttachErrors) {
  qv::HostLink link;
  // Arguments that give no nonzero number mean no host link: attach returns false instead of
  // throwing, and the link stays detached.
  for (const char *arg : {"0", "abc", "", "-0"}) {
    EXPECT_FALSE(link.attach(arg)) << arg;
    EXPECT_FALSE(link.attached());
  }
  EXPECT_EQ(attach_error("987654321"),
            "Host link record 987654321 not found (no shared memory object /qvcomm.987654321)\n");
  HostRecord small(6000000, 40);
  EXPECT_NE(attach_error(small.arg().c_str()).find("is too small"), std::string::npos);
}

TEST(HostLinkObject, HandshakesOnTheRecord) {
  HostRecord rec(7000000);
  std::atomic<int> flag{0};
  qv::HostLink link(&flag);
  ASSERT_TRUE(link.attach(rec.arg().c_str()));
  link.mark_running();
  EXPECT_EQ(rec.field[QV_DONE / 4], 0);

  // Encoder: the frame is there, then the host asks to stop.
  rec.field[QV_FRAME_COUNT / 4] = 2;
  EXPECT_TRUE(link.wait_frame(2));
  link.frame_read(2);
  link.frame_read(1);  // never lowers it
  EXPECT_EQ(rec.field[QV_HIGHEST_FRAME_READ / 4], 2);
  rec.field[QV_ABORT_REQUEST / 4] = 1;
  // Frame 5 is beyond the count of 2, so only the abort request can end this wait. Ending it
  // consumes the request and raises the break flag.
  EXPECT_FALSE(link.wait_frame(5));
  EXPECT_EQ(rec.field[QV_ABORT_REQUEST / 4], 0);
  EXPECT_EQ(flag.load(), QV_SIGBREAK);
  // Lowered again so that the later check on the flag proves that abort_requested raises it by
  // itself.
  flag = 0;

  // Decoder: count, wait until the host is ready, written, abort.
  link.count_picture();
  EXPECT_EQ(rec.field[QV_FRAME_COUNT / 4], 3);
  std::thread host([&] {
    usleep(30000);
    // The store is atomic because the main thread is using the same field in wait_ready at that
    // moment. The join below comes before the plain read, which therefore has no concurrent
    // writer.
    std::atomic_ref<int32_t>(rec.field[QV_HOST_READY / 4]).store(1);
  });
  link.wait_ready();
  host.join();
  EXPECT_EQ(rec.field[QV_HOST_READY / 4], 0);
  link.picture_written();
  EXPECT_EQ(rec.field[QV_PICTURE_WRITTEN / 4], 1);
  EXPECT_FALSE(link.abort_requested());
  rec.field[QV_ABORT_REQUEST / 4] = 1;
  EXPECT_TRUE(link.abort_requested());
  // Unlike wait_frame, which resets the request to 0, abort_requested only reads it.
  EXPECT_EQ(rec.field[QV_ABORT_REQUEST / 4], 1);  // left set
  EXPECT_EQ(flag.load(), QV_SIGBREAK);
  link.mark_done();
  EXPECT_EQ(rec.field[QV_DONE / 4], 1);
}

// The QV_ constants are byte offsets, while field counts 32-bit integers. The literal indices pin
// the layout shared with the host: index 23 is byte 92, so a moved constant fails here even if
// both sides of the link agree.
TEST(HostLinkObject, FieldsAtTheirOffsets) {
  HostRecord rec(5000000);
  qv::HostLink link;
  ASSERT_TRUE(link.attach(rec.arg().c_str()));
  rec.field[0] = 7;
  EXPECT_EQ(link.get(QV_FRAME_COUNT), 7);
  link.set(QV_HIGHEST_FRAME_READ, 3);
  link.set(QV_DONE, 1);
  link.set(QV_PICTURE_WRITTEN, 9);
  link.set(QV_HOST_READY, 5);
  link.set(QV_ABORT_REQUEST, 6);
  EXPECT_EQ(rec.field[23], 3);
  EXPECT_EQ(rec.field[4], 1);
  EXPECT_EQ(rec.field[5], 9);
  EXPECT_EQ(rec.field[1], 5);
  EXPECT_EQ(rec.field[2], 6);
  link.detach();
  EXPECT_FALSE(link.attached());
}

TEST(HostLinkObject, WithoutRecordEveryHandshakeDoesNothing) {
  qv::HostLink link;
  // With nothing attached the wait must return true at once; no host exists that could ever supply
  // frame 100.
  EXPECT_TRUE(link.wait_frame(100));
  link.frame_read(3);
  link.count_picture();
  link.wait_ready();
  EXPECT_FALSE(link.abort_requested());
  link.mark_done();
  EXPECT_EQ(link.get(QV_FRAME_COUNT), 0);
}

}  // namespace
