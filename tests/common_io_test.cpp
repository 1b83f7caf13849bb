// The break check of the I/O layer and the host link attach.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/hostlink.h"
#include "common/qvio.h"
#include "tests/testutil.h"

namespace {

TEST(BreakCheck, FileAccessAfterBreakEndsWithStatus20) {
  EXPECT_EXIT(
      {
        qv_signal_self(QV_SIGBREAK);
        std::FILE *f = qv_fopen("/dev/null", "rb");
        (void)f;
      },
      ::testing::ExitedWithCode(20), "\\*\\*\\*Break");
}

TEST(BreakCheck, NoBreakNoExit) {
  qv_clear_break();
  std::FILE *f = qv_fopen("/dev/null", "rb");
  ASSERT_NE(f, nullptr);
  char c;
  EXPECT_EQ(qv_fread(&c, 1, 1, f), 0u);
  qv_fclose(f);
}

TEST(HostLink, ZeroOrNoNumberLeavesLinkOff) {
  for (const char *arg : {"0", "abc", "", "-0"}) {
    EXPECT_FALSE(qv_hostlink_attach(arg)) << arg;
    EXPECT_EQ(qvComm, nullptr);
  }
}

TEST(HostLink, NumberNamingNoObjectIsAnError) {
  EXPECT_EXIT(qv_hostlink_attach("987654321"), ::testing::ExitedWithCode(1),
              "Host link record 987654321 not found");
}

TEST(HostLink, ObjectTooSmallIsAnError) {
  char name[32];
  long number = 4000000 + getpid();
  qv_hostlink_name(number, name, sizeof name);
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 40), 0);
  close(fd);
  std::string arg = std::to_string(number);
  EXPECT_EXIT(qv_hostlink_attach(arg.c_str()), ::testing::ExitedWithCode(1), "too small");
  shm_unlink(name);
}

TEST(HostLink, FieldsAtTheirOffsets) {
  char name[32];
  long number = 5000000 + getpid();
  qv_hostlink_name(number, name, sizeof name);
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, QV_RECORD_SIZE), 0);
  auto *host = static_cast<int32_t *>(
      mmap(nullptr, QV_RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  std::string arg = std::to_string(number);
  ASSERT_TRUE(qv_hostlink_attach(arg.c_str()));
  host[0] = 7;
  EXPECT_EQ(qv_get(QV_FRAME_COUNT), 7);
  qv_set(QV_HIGHEST_FRAME_READ, 3);
  qv_set(QV_DONE, 1);
  EXPECT_EQ(host[23], 3);
  EXPECT_EQ(host[4], 1);
  qv_hostlink_detach();
  munmap(host, QV_RECORD_SIZE);
  shm_unlink(name);
}

}  // namespace
