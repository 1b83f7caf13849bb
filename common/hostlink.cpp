/*
 * Maps the shared record and carries out the handshakes by polling its fields. Until attach()
 * succeeds, loads give 0, stores do nothing and the waits return at once. A host abort and a local
 * Ctrl-C meet in the same break flag: raise_break() sets its bit, and the wait loops test it
 * between polls. The SIGBUS guard is process-wide and covers one record at a time, the one
 * attached last.
 */
#include "common/hostlink.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"
#include "common/qvio.h"

void qv_hostlink_name(long number, char *buf, std::size_t len) {
  std::snprintf(buf, len, "/qvcomm.%ld", number);
}

namespace qv {

namespace {
// The offset must be a multiple of 4, as atomic_ref needs an aligned object; the mapping itself
// starts on a page boundary.
std::atomic_ref<int32_t> record_field(unsigned char *record, int offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(record + offset));
}

// A host that truncates the record while a program uses it makes every
// access a bus error.  The handler turns one on the record into a message
// and status 1 (the record cannot be marked done any more); any other bus
// error keeps its default action.
std::atomic<unsigned char *> guarded_record{nullptr};
char guarded_message[128];
std::size_t guarded_message_length = 0;

// Restricted to calls allowed in a signal handler, which is why guard_record() formats the message
// in advance.
void on_bus_error(int sig, siginfo_t *info, void *) {
  unsigned char *r = guarded_record.load();
  unsigned char *a = static_cast<unsigned char *>(info->si_addr);
  if (r && a >= r && a < r + QV_RECORD_SIZE) {
    ssize_t ignored = ::write(2, guarded_message, guarded_message_length);
    (void)ignored;
    _exit(1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void guard_record(unsigned char *record, long number) {
  // Off while the message is rewritten and on again only after the handler is installed, so the
  // handler never prints a half-built text.
  guarded_record.store(nullptr);
  int n = std::snprintf(guarded_message, sizeof guarded_message,
                        "Host link record %ld was cut short while in use\n", number);
  guarded_message_length = n > 0 ? static_cast<std::size_t>(n) : 0;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus_error;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &sa, nullptr);
  guarded_record.store(record);
}
}  // namespace

HostLink::~HostLink() { detach(); }

bool HostLink::attach(const char *arg) {
  long number = arg ? std::strtol(arg, nullptr, 10) : 0;
  if (number == 0) return false;
  char name[32];
  qv_hostlink_name(number, name, sizeof name);
  char msg[256];
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    std::snprintf(msg, sizeof msg, "Host link record %ld not found (no shared memory object %s)\n",
                  number, name);
    throw Exit(1, msg);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < (off_t)QV_RECORD_SIZE) {
    ::close(fd);
    std::snprintf(msg, sizeof msg, "Host link record %ld is too small (%s needs %zu bytes)\n",
                  number, name, QV_RECORD_SIZE);
    throw Exit(1, msg);
  }
  void *p = mmap(nullptr, QV_RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    std::snprintf(msg, sizeof msg, "Host link record %ld cannot be mapped: %s\n", number,
                  std::strerror(errno));
    throw Exit(1, msg);
  }
  // The old record is given up only now, so an attach that throws leaves the previous link
  // working.
  detach();
  record_ = static_cast<unsigned char *>(p);
  guard_record(record_, number);
  return true;
}

void HostLink::detach() {
  // The guard goes before the mapping: once unmapped, the addresses may be reused, and a bus error
  // there would be blamed on the record.
  if (record_ && guarded_record.load() == record_) guarded_record.store(nullptr);
  if (record_) munmap(record_, QV_RECORD_SIZE);
  record_ = nullptr;
}

int32_t HostLink::get(int offset) const {
  return record_ ? record_field(record_, offset).load() : 0;
}
void HostLink::set(int offset, int32_t value) {
  if (record_) record_field(record_, offset).store(value);
}
void HostLink::add(int offset, int32_t delta) {
  if (record_) record_field(record_, offset).fetch_add(delta);
}

// A break (Ctrl-C) ends the handshake waits too.
bool HostLink::break_raised() const {
  return break_flag_ && (break_flag_->load() & QV_SIGBREAK);
}

void HostLink::raise_break() {
  if (break_flag_) break_flag_->fetch_or(QV_SIGBREAK);
}

bool HostLink::wait_frame(int read_frame) {
  if (!record_) return true;
  while (get(QV_FRAME_COUNT) < read_frame && get(QV_ABORT_REQUEST) == 0) {
    if (break_raised()) return false;
    qv_delay(10);
  }
  // Tested again after the loop, so an abort wins even when the frame is already there. Without
  // one, read_frame = 3 passes once frame_count reaches 3.
  if (get(QV_ABORT_REQUEST) != 0) {
    set(QV_ABORT_REQUEST, 0);
    raise_break();
    return false;
  }
  return true;
}

void HostLink::frame_read(int read_frame) {
  // Moves the mark upwards only; reading an earlier frame again leaves it alone.
  if (record_ && read_frame > get(QV_HIGHEST_FRAME_READ)) set(QV_HIGHEST_FRAME_READ, read_frame);
}

// A break returns with host_ready untouched, while an abort falls through and clears it; the
// caller learns of the abort from abort_requested().
void HostLink::wait_ready() {
  if (!record_) return;
  while (get(QV_HOST_READY) != 1 && get(QV_ABORT_REQUEST) == 0) {
    if (break_raised()) return;
    qv_delay(10);
  }
  set(QV_HOST_READY, 0);
}

bool HostLink::abort_requested() {
  if (!record_ || get(QV_ABORT_REQUEST) == 0) return false;
  raise_break();
  return true;
}

}  // namespace qv
