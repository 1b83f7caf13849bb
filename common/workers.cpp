/*
 * Counts usable processors, parses a thread count, and hands jobs from one locked queue to a fixed
 * set of threads. submit() and parallel_for() append to that queue; worker_main() takes jobs from
 * the front, runs them unlocked and signals wait() once nothing is queued or running. The
 * parallel_for() caller works too, drawing indexes from a counter it shares with its queued
 * helpers. Progress is independent of the pool, with a mutex of its own.
 */
#include "common/workers.h"

#include <sched.h>

#include <chrono>
#include <memory>

namespace qv {

namespace {

// How long a thread that runs out of work looks for more before it sleeps:
// the numbered jobs of a decoder follow each other closely (one
// parallel_for per picture), and waking a sleeping thread takes longer.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

int available_processors() {
  int n = 0;
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask respects a restricted process; hardware_concurrency() is the fallback, and
  // since that may return 0, the last resort is 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 1;
  return n < MAX_THREADS ? n : MAX_THREADS;
}

bool parse_thread_count(const char *text, int *threads) {
  if (!text || !*text) return false;
  long v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // Accumulation stops once v exceeds MAX_THREADS, so a long number cannot overflow: "1000"
    // stops at 100 and becomes 64, while the remaining characters are still checked as digits.
    if (v <= MAX_THREADS) v = v * 10 + (*p - '0');
  }
  if (v == 0) v = available_processors();
  *threads = v < MAX_THREADS ? static_cast<int>(v) : MAX_THREADS;
  return true;
}

void Progress::reset(int value) {
  std::lock_guard<std::mutex> lock(m_);
  value_.store(value, std::memory_order_release);
  closed_ = false;
}

void Progress::advance(int value) {
  {
    // Storing under the mutex keeps a waiter from missing the change between testing its condition
    // and going to sleep.
    std::lock_guard<std::mutex> lock(m_);
    if (value <= value_.load(std::memory_order_relaxed)) return;
    value_.store(value, std::memory_order_release);
  }
  cv_.notify_all();
}

void Progress::close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Progress::wait_for(int value) {
  // A count already reached gives true without the lock, even after close().
  if (value_.load(std::memory_order_acquire) >= value) return true;
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return closed_ || value_.load(std::memory_order_relaxed) >= value; });
  return value_.load(std::memory_order_relaxed) >= value;
}

WorkerPool::WorkerPool(int threads) : threads_(threads < 1 ? 1 : threads) {
  if (threads_ > MAX_THREADS) threads_ = MAX_THREADS;
  pool_.reserve(threads_ - 1);
  for (int w = 1; w < threads_; w++) pool_.emplace_back([this, w] { worker_main(w); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto &t : pool_) t.join();
}

void WorkerPool::worker_main(int worker) {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      // Spins with the lock released so that others can queue work. queued_ is just a hint: queue_
      // itself is tested again under the lock.
      spin_until([&] { return queued_.load(std::memory_order_acquire) > 0; }, kSpin);
      lock.lock();
    }
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void(int)> job = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    // Counted before the lock is released, so wait() cannot take an empty queue for the end while
    // this job runs.
    running_++;
    lock.unlock();
    run_job(job, worker);
    lock.lock();
    running_--;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

// Locks m_ when the job throws, so the caller must not hold it.
void WorkerPool::run_job(const std::function<void(int)> &job, int worker) {
  try {
    job(worker);
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_);
    if (!error_) error_ = std::current_exception();
  }
}

void WorkerPool::submit(std::function<void(int)> job) {
  if (threads_ == 1) {
    run_job(job, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
  }
  work_cv_.notify_one();
}

void WorkerPool::submit(const std::function<void(int)> &job, int copies) {
  if (copies <= 0) return;
  if (threads_ == 1) {
    for (int k = 0; k < copies; k++) run_job(job, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    for (int k = 0; k < copies; k++) queue_.push_back(job);
    queued_.fetch_add(copies, std::memory_order_release);
  }
  if (copies == 1)
    work_cv_.notify_one();
  else
    work_cv_.notify_all();
}

void WorkerPool::wait() {
  std::exception_ptr e;
  {
    std::unique_lock<std::mutex> lock(m_);
    idle_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
    e = error_;
    // Cleared so that the error is thrown once and the pool can be used again.
    error_ = nullptr;
  }
  if (e) std::rethrow_exception(e);
}

namespace {

// The shared state of one parallel_for call.
struct ForState {
  const std::function<void(int, int)> *job;
  int n;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> helpers_left{0};
  std::exception_ptr error;

  void drain(int worker) {
    for (;;) {
      // Each fetch_add claims a different index, so no job runs twice; after a failure the
      // unclaimed ones are skipped.
      int i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n || failed.load(std::memory_order_relaxed)) return;
      try {
        (*job)(i, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

}  // namespace

void WorkerPool::parallel_for(int n, const std::function<void(int, int)> &job) {
  if (n <= 0) return;
  if (threads_ == 1 || n == 1) {
    for (int i = 0; i < n; i++) job(i, 0);
    return;
  }
  // Shared ownership, because the last helper may still be unlocking st->m when the caller
  // returns.
  auto st = std::make_shared<ForState>();
  st->job = &job;
  st->n = n;
  // The caller takes one share itself: 3 jobs on 8 threads queue 2 helpers, 100 jobs queue 7.
  int helpers = (n < threads_ ? n : threads_) - 1;
  st->helpers_left.store(helpers, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(m_);
    for (int h = 0; h < helpers; h++)
      queue_.push_back([st](int worker) {
        st->drain(worker);
        std::lock_guard<std::mutex> lock(st->m);
        if (st->helpers_left.fetch_sub(1, std::memory_order_acq_rel) == 1) st->cv.notify_all();
      });
    queued_.fetch_add(helpers, std::memory_order_release);
  }
  work_cv_.notify_all();
  st->drain(0);
  // Even with no index left, every helper must finish first, since st->job points to the caller's
  // function object.
  spin_until([&] { return st->helpers_left.load(std::memory_order_acquire) == 0; }, kSpin);
  std::unique_lock<std::mutex> lock(st->m);
  st->cv.wait(lock, [&] { return st->helpers_left.load(std::memory_order_acquire) == 0; });
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace qv
