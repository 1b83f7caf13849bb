/*
 * Implements the byte sources and sinks, the file system that hands them out, and the formatted
 * text helpers. Opens, source reads and FdSink writes that fail with EINTR go through
 * after_interrupt(), which either throws the break or returns so that the loop tries again.
 * print(), vprint() and logf() all format through with_text(). The interrupt flag and its bit are
 * the only shared state here; the sources and sinks themselves hold no locks.
 */
#include "common/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv {

Exit break_exit() { return Exit(20, "***Break\n"); }

namespace {

std::atomic<const std::atomic<int> *> interrupt_flag{nullptr};
std::atomic<int> interrupt_bit{0};

// An interrupted call (EINTR): a break ends the run, anything else
// retries.
void after_interrupt() {
  const std::atomic<int> *f = interrupt_flag.load();
  if (f && (f->load() & interrupt_bit.load())) throw break_exit();
}

// Formats fmt with ap and hands the text and its length to use: from a
// buffer on the stack when it fits, else from one of the exact size.
template <class Use>
bool with_text(const char *fmt, std::va_list ap, Use use) {
  char small[512];
  std::va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy, taken beforehand.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  bool ok = false;
  // n leaves out the terminator: 511 characters still fit, while 512 need a heap buffer of 513
  // bytes.
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    ok = use(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    ok = use(big.data(), static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return ok;
}

}  // namespace

void set_interrupt_flag(const std::atomic<int> *flag, int bit) {
  // The bit goes in before the flag, because after_interrupt() loads them in the opposite order:
  // whoever sees the new flag also sees its bit.
  interrupt_bit.store(bit);
  interrupt_flag.store(flag);
}

int open_interruptible(const char *name, int flags, int mode) {
  for (;;) {
    int fd = ::open(name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    after_interrupt();
  }
}

bool vprint(ByteSink &out, const char *fmt, std::va_list ap) {
  return with_text(fmt, ap, [&](const char *t, std::size_t n) { return out.write(t, n); });
}

bool print(ByteSink &out, const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  bool ok = vprint(out, fmt, ap);
  va_end(ap);
  return ok;
}

FdSource::~FdSource() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

long FdSource::read(void *buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
    after_interrupt();
  }
}

bool FdSource::rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }

StdioSink::~StdioSink() {
  if (owned_ && f_) std::fclose(f_);
}
bool StdioSink::write(const void *buf, std::size_t n) {
  return n == 0 || std::fwrite(buf, 1, n, f_) == n;
}
bool StdioSink::flush() { return std::fflush(f_) == 0; }

FdSink::~FdSink() { close(); }

// May be called again, as the destructor does after an explicit close: fd_ is then -1, so nothing
// is closed twice. A failed flush still closes an owned descriptor.
bool FdSink::close() {
  bool ok = flush();
  if (owned_ && fd_ >= 0 && ::close(fd_) != 0) ok = false;
  fd_ = -1;
  failed_ = failed_ || !ok;
  return ok;
}

// A pipe may take only part of the data, so the loop goes on from the first unwritten byte. Any
// error but EINTR sets failed_ for good.
bool FdSink::put(const void *buf, std::size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd_, p, n);
    if (r < 0) {
      if (errno == EINTR) {
        after_interrupt();
        continue;
      }
      failed_ = true;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Keeps the byte order by flushing before anything bypasses the buffer. With 4000 bytes held, 96
// more just fit; 200 more flush the 4000 and are then buffered; 5000 more flush and go straight to
// put().
bool FdSink::write(const void *buf, std::size_t n) {
  if (failed_ || fd_ < 0) return false;
  if (used_ + n <= sizeof buf_) {
    if (n) std::memcpy(buf_ + used_, buf, n);
    used_ += n;
    return true;
  }
  if (!flush()) return false;
  if (n >= sizeof buf_) return put(buf, n);
  std::memcpy(buf_, buf, n);
  used_ = n;
  return true;
}

bool FdSink::flush() {
  if (failed_) return false;
  if (fd_ < 0) return used_ == 0;
  std::size_t n = used_;
  // Emptied before put(), so that a break thrown from there does not leave bytes for the
  // destructor to write a second time.
  used_ = 0;
  return n == 0 || put(buf_, n);
}

StdioSource::~StdioSource() {
  if (owned_ && f_) std::fclose(f_);
}
long StdioSource::read(void *buf, std::size_t n) {
  for (;;) {
    // Cleared so that an EINTR left by an earlier call is not taken for the cause of this error.
    errno = 0;
    std::size_t r = std::fread(buf, 1, n, f_);
    if (r == 0 && std::ferror(f_)) {
      if (errno != EINTR) return -1;
      // The stream's error mark stays until cleared and would make a later end of file look like
      // an error.
      std::clearerr(f_);
      after_interrupt();
      continue;
    }
    return static_cast<long>(r);
  }
}
bool StdioSource::rewind() { return std::fseek(f_, 0, SEEK_SET) == 0; }

void ReplaySource::attach(ByteSource *in) {
  in_ = in;
  kept_.clear();
  pos_ = 0;
  keeping_ = false;
}

void ReplaySource::mark() {
  // Bytes already handed out are dropped; those still waiting stay and become the first after the
  // mark. With 10 kept and 4 read, 6 remain.
  kept_.erase(0, pos_);
  pos_ = 0;
  keeping_ = true;
}

void ReplaySource::release() {
  keeping_ = false;
  if (pos_ == kept_.size()) {
    kept_.clear();
    kept_.shrink_to_fit();
    pos_ = 0;
  }
}

long ReplaySource::read(void *buf, std::size_t n) {
  if (pos_ < kept_.size()) {
    // Kept bytes and fresh ones are not mixed in one call: with 3 left and n = 10 the result is 3,
    // and the source is not touched.
    const std::size_t k = kept_.size() - pos_ < n ? kept_.size() - pos_ : n;
    std::memcpy(buf, kept_.data() + pos_, k);
    pos_ += k;
    if (!keeping_ && pos_ == kept_.size()) release();
    return static_cast<long>(k);
  }
  if (!in_) return 0;
  const long r = in_->read(buf, n);
  if (r > 0 && keeping_) {
    kept_.append(static_cast<const char *>(buf), static_cast<std::size_t>(r));
    pos_ = kept_.size();
  }
  return r;
}

bool ReplaySource::rewind() {
  if (in_ && in_->rewind()) {
    // The source itself went back: nothing needs keeping.
    keeping_ = false;
    // Counts all kept bytes as read, so that release() drops them instead of replaying them ahead
    // of the rewound source.
    pos_ = kept_.size();
    release();
    return true;
  }
  if (!keeping_) return false;
  back();
  return true;
}

long MemorySource::read(void *buf, std::size_t n) {
  // pos_ never passes size_, so the difference cannot wrap; at the end k is 0.
  std::size_t k = size_ - pos_ < n ? size_ - pos_ : n;
  if (k) std::memcpy(buf, data_ + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

std::unique_ptr<ByteSource> PosixFileSystem::open_read(const std::string &name) {
  int fd = open_interruptible(name.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  // A directory opens but holds no bytes to read: it is no file here.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = EISDIR;
    return nullptr;
  }
  std::FILE *f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<StdioSource>(f);
}

std::unique_ptr<ByteSink> PosixFileSystem::open_write(const std::string &name) {
  int fd = open_interruptible(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return nullptr;
  return std::make_unique<FdSink>(fd);
}

void PosixFileSystem::remove(const std::string &name) { (void)::unlink(name.c_str()); }

FileSystem &Env::files() { return posix_; }

void Env::logf(const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  // log() gets no length, so its text ends at the first zero byte; if formatting fails, nothing is
  // logged.
  with_text(fmt, ap, [&](const char *t, std::size_t) {
    log(t);
    return true;
  });
  va_end(ap);
}

}  // namespace qv
