// Host link record shared with the host picture application.
//
// The host creates a POSIX shared-memory object named "/qvcomm.<number>"
// (see qv_hostlink_name) of at least QV_RECORD_SIZE bytes and starts the
// program with <number> on its command line.  The program opens the existing
// object (it never creates one) and maps it; the fields below are 32-bit
// signed integers in host byte order at fixed offsets, accessed atomically.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int QV_FRAME_COUNT = 0;
constexpr int QV_HOST_READY = 4;
constexpr int QV_ABORT_REQUEST = 8;
constexpr int QV_DONE = 16;
constexpr int QV_PICTURE_WRITTEN = 20;
constexpr int QV_HIGHEST_FRAME_READ = 92;
constexpr std::size_t QV_RECORD_SIZE = 96;

// The mapped record, or null when the link is off.
extern unsigned char *qvComm;

// Name of the shared-memory object for a record number (buf >= 32 bytes).
void qv_hostlink_name(long number, char *buf, std::size_t len);

// Attach the record designated by a command-line argument: the text is
// converted with strtol in base 10; 0 (or no number) leaves the link off and
// returns false.  A number that names no object, or an object smaller than
// the record, prints an error and ends the program with status 1.
bool qv_hostlink_attach(const char *arg);
// Detach (tests only).
void qv_hostlink_detach();

// Atomic 32-bit loads and stores of a field of the record.  Sequentially
// consistent: a store is visible to the host before any later access of
// this program, which stands in for Forbid()/Permit() around the stores.
int32_t qv_get(int offset);
void qv_set(int offset, int32_t value);
// Atomic field += delta (no-op when the link is off).
void qv_add(int offset, int32_t delta);

// Handshakes with the host.  All of them do nothing when the link is off.
//
// Encoder, before reading PPM source frame read_frame (display number + 1):
// polls every 10 ticks while frame_count < read_frame and abort_request is
// 0.  When the host asked to stop, clears abort_request, raises the break
// signal (the next file access ends the program with status 20) and returns
// false: the frame must not be read.  Returns true when the frame is there.
bool qv_host_wait_frame(int read_frame);
// Encoder, after the frame file was read and deleted: raises
// highest_frame_read to read_frame.
void qv_host_frame_read(int read_frame);

// Decoder, for every picture it stores (any output type): frame_count += 1.
void qv_host_count_picture();
// Decoder, PPM output: polls every 10 ticks while host_ready != 1 and
// abort_request is 0, then clears host_ready.
void qv_host_wait_ready();
// Decoder: when the host asked to stop, raises the break signal and returns
// true (the picture must not be written).  abort_request is left set.
bool qv_host_abort_requested();
// Decoder, after a picture file is complete: picture_written = 1.
void qv_host_picture_written();

#include <atomic>

namespace qv {

// The host link of one program run: the mapped record and the handshakes
// above as members.  When the host asks to stop, the link raises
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

  int32_t get(int offset) const;
  void set(int offset, int32_t value);
  void add(int offset, int32_t delta);

  // Encoder handshakes (see qv_host_wait_frame, qv_host_frame_read).
  bool wait_frame(int read_frame);
  void frame_read(int read_frame);
  // Decoder handshakes (see qv_host_count_picture ... qv_host_picture_written).
  void count_picture() { add(QV_FRAME_COUNT, 1); }
  void wait_ready();
  bool abort_requested();
  void picture_written() { set(QV_PICTURE_WRITTEN, 1); }
  // Start and end of a run: done = 0, done = 1.
  void mark_running() { set(QV_DONE, 0); }
  void mark_done() { set(QV_DONE, 1); }

 private:
  void raise_break();
  std::atomic<int> *break_flag_;
  unsigned char *record_ = nullptr;
};

}  // namespace qv
