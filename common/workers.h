// Threads for the cores: how many processors a run may use, and a fixed
// pool of worker threads that runs numbered jobs.
//
// Work is split so that the result never depends on which thread ran
// which job or in what order: every job writes only what its number owns,
// and whatever must come out in order (bits, messages, pictures) is put in
// order by the caller afterwards.  With one thread everything runs on the
// calling thread and no thread is started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

// Most threads a run uses, whatever is asked for.
constexpr int MAX_THREADS = 64;

// Processors this process may run on (its CPU affinity), 1..MAX_THREADS.
int available_processors();

// The thread count of a -j value: 0 means available_processors(); the
// result is in 1..MAX_THREADS (a larger number is taken as MAX_THREADS).
// False when text is not a whole decimal number.
bool parse_thread_count(const char *text, int *threads);

// Waits, without sleeping, until ready() returns true or the time limit
// has passed; true when ready.  For waits that mostly end within
// microseconds, where waking a sleeping thread would take longer.
template <class F>
bool spin_until(F &&ready, std::chrono::microseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; i++) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// A count that one side raises and others wait on: "rows up to n are
// done".  Waiting returns as soon as the count reaches the value, or when
// the count is closed (a failure elsewhere; then false).
class Progress {
 public:
  void reset(int value = 0);
  // Raises the count to value (never lowers it) and wakes the waiters.
  void advance(int value);
  // Ends every wait now and later with false.
  void close();
  // Waits until the count is at least value; false when closed first.
  bool wait_for(int value);
  int value() const { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<int> value_{0};
  bool closed_ = false;
};

// A fixed set of threads.  parallel_for() runs jobs 0..n-1 on the pool's
// threads and the calling thread, and returns when all are done.
// submit() queues one job to run on a pool thread; wait() returns when
// every submitted job has ended.  An exception thrown by a job is caught
// and thrown again from parallel_for() or wait() (the first one only; the
// other jobs of that call still run or are skipped once it is seen).
class WorkerPool {
 public:
  // threads: the total, calling thread included (1: no thread started).
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  int threads() const { return threads_; }

  // job(index, worker): worker is 0 for the calling thread and 1..threads-1
  // for the pool's, so that per-worker state can be kept in an array.
  void parallel_for(int n, const std::function<void(int index, int worker)> &job);

  // job(worker) with worker in 1..threads-1.  With one thread the job runs
  // at once on the calling thread (worker 0).
  void submit(std::function<void(int worker)> job);
  // copies runs of the same job, queued at once.
  void submit(const std::function<void(int worker)> &job, int copies);
  void wait();

 private:
  void worker_main(int worker);
  void run_job(const std::function<void(int)> &job, int worker);

  int threads_;
  std::vector<std::thread> pool_;
  std::mutex m_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::function<void(int)>> queue_;
  int running_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
  // Jobs in queue_ (kept with it under m_), read without the lock by
  // threads that look for work a moment before they sleep.
  std::atomic<int> queued_{0};
};

}  // namespace qv
