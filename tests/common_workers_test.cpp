// The worker pool and the thread-count option.
#include "common/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

// Exercises thread-count parsing and the pool from outside: jobs record what they did in atomics
// or a plain array, and the test checks the record once the pool or a progress count says it is
// ready. Each pool test builds its own pools for several thread counts, one included, so running
// on the caller must give the same results. An exception thrown in a job is expected to come out
// of the call that waits for it.
TEST(Workers, ThreadCountOption) {
  const int all = qv::available_processors();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, qv::MAX_THREADS);
  struct Case {
    const char *text;
    bool ok;
    // 0 asks for all available processors; 65 and a number too large for an int are cut to 64, not
    // refused.
    int threads;
  } cases[] = {{"1", true, 1},     {"3", true, 3},       {"0", true, all},  {"64", true, 64},
               {"65", true, 64},   {"99999999999", true, 64}, {"", false, 0}, {"-1", false, 0},
               {"2x", false, 0},   {"x", false, 0}};
  for (const Case &c : cases) {
    // No case expects -7, so an accepted text that leaves t unwritten fails the comparison.
    int t = -7;
    EXPECT_EQ(qv::parse_thread_count(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.threads) << c.text;
    }
  }
  EXPECT_FALSE(qv::parse_thread_count(nullptr, nullptr));
}

TEST(Workers, ParallelForRunsEveryIndexOnceOnValidWorkers) {
  for (int threads : {1, 2, 3, 8}) {
    qv::WorkerPool pool(threads);
    for (int n : {0, 1, 2, 7, 1000}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<bool> bad_worker{false};
      pool.parallel_for(n, [&](int i, int w) {
        if (w < 0 || w >= threads) bad_worker = true;
        hits[i]++;
      });
      for (int i = 0; i < n; i++) ASSERT_EQ(hits[i].load(), 1) << threads << " " << n << " " << i;
      EXPECT_FALSE(bad_worker);
    }
  }
}

TEST(Workers, JobErrorsReachTheCaller) {
  for (int threads : {1, 4}) {
    qv::WorkerPool pool(threads);
    EXPECT_THROW(pool.parallel_for(50,
                                   [](int i, int) {
                                     if (i == 17) throw std::runtime_error("job 17");
                                   }),
                 std::runtime_error);
    // The pool still works afterwards.
    std::atomic<int> sum{0};
    pool.parallel_for(10, [&](int i, int) { sum += i; });
    EXPECT_EQ(sum, 45);

    pool.submit([](int) { throw std::runtime_error("queued"); });
    EXPECT_THROW(pool.wait(), std::runtime_error);
    pool.wait();  // the error is reported once
  }
}

TEST(Workers, SubmittedJobsAndProgress) {
  for (int threads : {1, 2, 5}) {
    qv::WorkerPool pool(threads);
    qv::Progress rows;
    std::vector<int> out(64, 0);
    // A producer raises the count row by row; the caller consumes in order.
    pool.submit([&](int) {
      for (int r = 0; r < 64; r++) {
        out[r] = r * r;
        // The value is stored before the count rises, because the caller reads the plain int
        // out[r] as soon as wait_for(r + 1) returns.
        rows.advance(r + 1);
      }
    });
    long sum = 0;
    for (int r = 0; r < 64; r++) {
      ASSERT_TRUE(rows.wait_for(r + 1));
      sum += out[r];
    }
    pool.wait();
    // 0² + 1² + ... + 63² = 63 * 64 * 127 / 6.
    EXPECT_EQ(sum, 85344);

    qv::Progress closed;
    pool.submit([&](int) { closed.close(); });
    EXPECT_FALSE(closed.wait_for(1));
    pool.wait();

    // Copies of one job queued at once: each runs once, on a pool thread
    // (on the caller with one thread).
    std::atomic<int> runs{0}, bad_worker{0};
    pool.submit(
        [&](int worker) {
          runs++;
          if (threads > 1 ? worker < 1 || worker >= threads : worker != 0) bad_worker++;
        },
        7);
    // Zero copies queue nothing; a single run would lift runs from 7 to 107.
    pool.submit([&](int) { runs += 100; }, 0);
    pool.wait();
    EXPECT_EQ(runs.load(), 7);
    EXPECT_EQ(bad_worker.load(), 0);
  }
}

}  // namespace
