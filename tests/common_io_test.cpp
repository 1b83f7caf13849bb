// The break check of the I/O layer.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/qvio.h"
#include "tests/testutil.h"

namespace {

// EXPECT_EXIT runs the statement in a child process, so the break raised there does not reach the
// other tests.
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
  // Starts from a lowered flag, whatever ran before.
  qv_clear_break();
  std::FILE *f = qv_fopen("/dev/null", "rb");
  ASSERT_NE(f, nullptr);
  char c;
  EXPECT_EQ(qv_fread(&c, 1, 1, f), 0u);
  qv_fclose(f);
}

}  // namespace
