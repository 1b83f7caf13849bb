// What the encoder and decoder cores need from whoever runs them: bytes in
// and out, named files, a log for warnings and progress, a break check, and
// the way a run ends early.
//
// The cores never print, never exit and never open a file themselves.  The
// programs bring files, standard error, signals and the host link; a library
// user can bring memory buffers and callbacks instead.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace qv {

// A run ends early: the program writes text unchanged (never as a format)
// on standard error, when it is not empty, and ends with status.  Statuses:
// 1 errors, 20 a break, 255 option errors, 0 after the usage text.
class Exit : public std::exception {
 public:
  Exit(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int status() const { return status_; }
  const std::string &text() const { return text_; }
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string text_;
};

// The break: "***Break\n" and status 20.
Exit break_exit();

// The process's break flag, for the waits of the file layer: a program
// that sets it (with the bit that means a break) has its signal handlers
// interrupt blocking calls, and a blocking open, read or write of a pipe or
// FIFO interrupted while the bit is set ends with break_exit() instead of
// waiting on.  Without it an interrupted call is simply made again.
void set_interrupt_flag(const std::atomic<int> *flag, int bit);
// An open(2) that a break ends (see set_interrupt_flag); -1 on failure.
int open_interruptible(const char *name, int flags, int mode = 0);

// Bytes read in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf: the count, 0 at the end, -1 on a read error.
  virtual long read(void *buf, std::size_t n) = 0;
  // Back to the first byte; false when the source cannot go back.
  virtual bool rewind() { return false; }
};

// Bytes written in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All n bytes; false on a write error.
  virtual bool write(const void *buf, std::size_t n) = 0;
  // Everything written so far delivered; false on an error.
  virtual bool flush() { return true; }
  // The last of the sink: flushed and, for a file, closed; false when
  // either failed (nothing more may be written).
  virtual bool close() { return flush(); }
};

// printf-style text into a sink; false on a write error.
bool print(ByteSink &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool vprint(ByteSink &out, const char *fmt, std::va_list ap);

// A file descriptor (read from the current position; rewind seeks to 0).
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~FdSource() override;
  long read(void *buf, std::size_t n) override;
  bool rewind() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// A stdio stream; closed at the end when owned.
class StdioSink : public ByteSink {
 public:
  explicit StdioSink(std::FILE *f, bool owned = true) : f_(f), owned_(owned) {}
  ~StdioSink() override;
  bool write(const void *buf, std::size_t n) override;
  bool flush() override;
  std::FILE *file() const { return f_; }

 private:
  std::FILE *f_;
  bool owned_;
};

// A file descriptor written through a small buffer; writes of a buffer's
// size or more go straight to the descriptor.  Flushed (and closed when
// owned) at the end.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  bool write(const void *buf, std::size_t n) override;
  bool flush() override;
  bool close() override;

 private:
  bool put(const void *buf, std::size_t n);
  int fd_;
  bool owned_;
  bool failed_ = false;
  std::size_t used_ = 0;
  unsigned char buf_[4096];
};

class StdioSource : public ByteSource {
 public:
  explicit StdioSource(std::FILE *f, bool owned = true) : f_(f), owned_(owned) {}
  ~StdioSource() override;
  long read(void *buf, std::size_t n) override;
  bool rewind() override;
  std::FILE *file() const { return f_; }

 private:
  std::FILE *f_;
  bool owned_;
};

// Another source whose bytes can be read again, also when it cannot go
// back itself (a pipe): from mark() on, what is read is kept; back() reads
// the kept bytes again and then goes on where the source stands;
// release() stops keeping (bytes still to be read again are handed out
// first, then dropped).  A rewind the source refuses goes back to the mark
// while bytes are kept.
class ReplaySource : public ByteSource {
 public:
  explicit ReplaySource(ByteSource *in = nullptr) : in_(in) {}
  // A new source to read from; nothing kept.
  void attach(ByteSource *in);
  void mark();
  void back() { pos_ = 0; }
  void release();
  long read(void *buf, std::size_t n) override;
  bool rewind() override;

 private:
  ByteSource *in_;
  std::string kept_;     // bytes read since the mark
  std::size_t pos_ = 0;  // next byte of kept_ to hand out (kept_.size(): none)
  bool keeping_ = false;
};

// Bytes of a memory buffer (not copied: the buffer must outlive the source).
class MemorySource : public ByteSource {
 public:
  MemorySource(const void *data, std::size_t size)
      : data_(static_cast<const unsigned char *>(data)), size_(size) {}
  long read(void *buf, std::size_t n) override;
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  const unsigned char *data_;
  std::size_t size_, pos_ = 0;
};

// Bytes collected in a string.
class MemorySink : public ByteSink {
 public:
  bool write(const void *buf, std::size_t n) override {
    data.append(static_cast<const char *>(buf), n);
    return true;
  }
  std::string data;
};

// Named files: the picture files made from templates, matrix files, lower
// layers, reports.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // nullptr when the file cannot be opened.
  virtual std::unique_ptr<ByteSource> open_read(const std::string &name) = 0;
  virtual std::unique_ptr<ByteSink> open_write(const std::string &name) = 0;
  virtual void remove(const std::string &name) = 0;
};

// The host's file system.
class PosixFileSystem : public FileSystem {
 public:
  std::unique_ptr<ByteSource> open_read(const std::string &name) override;
  std::unique_ptr<ByteSink> open_write(const std::string &name) override;
  void remove(const std::string &name) override;
};

// The run environment handed to a core.
class Env {
 public:
  virtual ~Env() = default;
  // True when the run is to stop (a break).  Asked before every file
  // access, as the runtime's break check was.
  virtual bool stop_requested() { return false; }
  // Warnings and progress text, unchanged (the programs: standard error).
  virtual void log(const char *text) { (void)text; }
  // The encoder's per-frame progress text ("Encoding frame N ", the dots
  // of the search, the field lines): the log, unless a program shows the
  // progress in another form.
  virtual void progress(const char *text) { log(text); }
  // Named files (default: the host's file system).
  virtual FileSystem &files();

  // Throws break_exit() when a stop was requested.
  void check_break() {
    if (stop_requested()) throw break_exit();
  }
  // printf-style log text.
  void logf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  PosixFileSystem posix_;
};

}  // namespace qv
