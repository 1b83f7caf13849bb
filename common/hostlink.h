// Host link record shared with the host picture application.
//
// The host creates a POSIX shared-memory object named "/qvcomm.<number>"
// (see qv_hostlink_name) of at least QV_RECORD_SIZE bytes and starts the
// program with <number> on its command line.  The program opens the existing
// object (it never creates one) and maps it; the fields below are 32-bit
// signed integers in host byte order at fixed offsets, accessed atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int QV_FRAME_COUNT = 0;
constexpr int QV_HOST_READY = 4;
constexpr int QV_ABORT_REQUEST = 8;
constexpr int QV_DONE = 16;
constexpr int QV_PICTURE_WRITTEN = 20;
constexpr int QV_HIGHEST_FRAME_READ = 92;
constexpr std::size_t QV_RECORD_SIZE = 96;

// Name of the shared-memory object for a record number (buf >= 32 bytes).
void qv_hostlink_name(long number, char *buf, std::size_t len);

namespace qv {

// The host link of one program run: the mapped record and the handshakes
// with the host.  When the host asks to stop, the link raises
// *break_flag (bit QV_SIGBREAK); the run environment's break check then
// ends the run at its next file access.  Without a record every handshake
// does nothing.
class HostLink {
 public:
  explicit HostLink(std::atomic<int> *break_flag = nullptr) : break_flag_(break_flag) {}
  ~HostLink();
  HostLink(const HostLink &) = delete;
  HostLink &operator=(const HostLink &) = delete;

  // Attaches the record designated by a command-line argument (strtol,
  // base 10); 0 or no number leaves the link off and returns false.  A
  // number that names no object, or an object smaller than the record,
  // throws qv::Exit(1, message).
  bool attach(const char *arg);
  void detach();
  bool attached() const { return record_ != nullptr; }
  unsigned char *record() const { return record_; }

  // Atomic 32-bit loads and stores of a field of the record (nothing, or
  // 0, without one).  Sequentially consistent: a store is visible to the
  // host before any later access of this program.
  int32_t get(int offset) const;
  void set(int offset, int32_t value);
  void add(int offset, int32_t delta);

  // Encoder, before reading PPM source frame read_frame (display number +
  // 1): polls every 10 ticks while frame_count < read_frame and
  // abort_request is 0.  When the host asked to stop, clears abort_request,
  // raises the break and returns false: the frame must not be read.
  bool wait_frame(int read_frame);
  // Encoder, after the frame file was read and deleted: raises
  // highest_frame_read to read_frame.
  void frame_read(int read_frame);
  // Decoder, for every picture it stores (any output type): frame_count += 1.
  void count_picture() { add(QV_FRAME_COUNT, 1); }
  // Decoder, PPM output: polls every 10 ticks while host_ready != 1 and
  // abort_request is 0, then clears host_ready.
  void wait_ready();
  // Decoder: when the host asked to stop, raises the break and returns true
  // (the picture must not be written); abort_request is left set.
  bool abort_requested();
  // Decoder, after a picture file is complete: picture_written = 1.
  void picture_written() { set(QV_PICTURE_WRITTEN, 1); }
  // Start and end of a run: done = 0, done = 1.
  void mark_running() { set(QV_DONE, 0); }
  void mark_done() { set(QV_DONE, 1); }

 private:
  void raise_break();
  bool break_raised() const;
  std::atomic<int> *break_flag_;
  unsigned char *record_ = nullptr;
};

}  // namespace qv
