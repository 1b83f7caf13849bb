#include "common/qvio.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#ifdef QV_FUZZ_BUILD
#include <algorithm>
#include <vector>
#endif

namespace {
std::atomic<int> break_bits{0};
qv_exit_hook_fn exit_hook = nullptr;

#ifdef QV_FUZZ_BUILD
// Files and descriptors open now, for qv_close_all_files.
std::vector<std::FILE *> open_files;
std::vector<int> open_fds;
template <class T>
void forget(std::vector<T> &v, T x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it != v.end()) v.erase(it);
}
std::FILE *track(std::FILE *f) {
  if (f) open_files.push_back(f);
  return f;
}
int track(int fd) {
  if (fd >= 0) open_fds.push_back(fd);
  return fd;
}
#else
inline std::FILE *track(std::FILE *f) { return f; }
inline int track(int fd) { return fd; }
#endif

extern "C" void on_sigint(int) { break_bits.fetch_or(QV_SIGBREAK); }
}  // namespace

void qv_signal_self(int mask) { break_bits.fetch_or(mask); }
int qv_break_pending() { return break_bits.load(); }
void qv_clear_break() { break_bits.store(0); }

void qv_install_break_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void qv_break_check() {
  if (break_bits.load() & QV_SIGBREAK) {
    break_bits.store(0);
    static const char msg[] = "***Break\n";
    ssize_t r = ::write(2, msg, sizeof msg - 1);
    (void)r;
    qv_exit(20);
  }
}

void qv_set_exit_hook(qv_exit_hook_fn hook) { exit_hook = hook; }

void qv_exit(int status) {
  if (exit_hook) exit_hook(status);
  std::exit(status);
}

void qv_delay(int ticks) {
  if (ticks <= 0) return;
  struct timespec ts;
  ts.tv_sec = ticks / 50;
  ts.tv_nsec = (long)(ticks % 50) * 20000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void qv_delete_file(const char *name) { (void)::unlink(name); }

std::FILE *qv_fopen(const char *name, const char *mode) {
  qv_break_check();
  return track(std::fopen(name, mode));
}
int qv_fclose(std::FILE *f) {
#ifdef QV_FUZZ_BUILD
  forget(open_files, f);
#endif
  return std::fclose(f);
}
std::size_t qv_fread(void *buf, std::size_t size, std::size_t n, std::FILE *f) {
  qv_break_check();
  return std::fread(buf, size, n, f);
}
std::size_t qv_fwrite(const void *buf, std::size_t size, std::size_t n, std::FILE *f) {
  qv_break_check();
  return std::fwrite(buf, size, n, f);
}
int qv_fgetc(std::FILE *f) {
  qv_break_check();
  return std::fgetc(f);
}
int qv_fputc(int c, std::FILE *f) {
  qv_break_check();
  return std::fputc(c, f);
}
char *qv_fgets(char *buf, int n, std::FILE *f) {
  qv_break_check();
  return std::fgets(buf, n, f);
}
int qv_fseek(std::FILE *f, long off, int whence) {
  qv_break_check();
  return std::fseek(f, off, whence);
}
int qv_vfprintf(std::FILE *f, const char *fmt, std::va_list ap) {
  qv_break_check();
  return std::vfprintf(f, fmt, ap);
}
int qv_fprintf(std::FILE *f, const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  int r = qv_vfprintf(f, fmt, ap);
  va_end(ap);
  return r;
}
int qv_fputs(const char *s, std::FILE *f) {
  qv_break_check();
  return std::fputs(s, f);
}
int qv_fflush(std::FILE *f) {
  qv_break_check();
  return std::fflush(f);
}

int qv_open_read(const char *name) {
  qv_break_check();
  return track(::open(name, O_RDONLY));
}
int qv_open_write(const char *name) {
  qv_break_check();
  return track(::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666));
}
int qv_close(int fd) {
#ifdef QV_FUZZ_BUILD
  forget(open_fds, fd);
#endif
  return ::close(fd);
}

void qv_close_all_files() {
#ifdef QV_FUZZ_BUILD
  for (std::FILE *f : open_files) std::fclose(f);
  open_files.clear();
  for (int fd : open_fds) ::close(fd);
  open_fds.clear();
#endif
}
ssize_t qv_read(int fd, void *buf, std::size_t n) {
  qv_break_check();
  return ::read(fd, buf, n);
}
ssize_t qv_write(int fd, const void *buf, std::size_t n) {
  qv_break_check();
  return ::write(fd, buf, n);
}
off_t qv_lseek(int fd, off_t off, int whence) {
  qv_break_check();
  return ::lseek(fd, off, whence);
}
