#include "common/hostlink.h"

#include <atomic>
#include <cerrno>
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
std::atomic_ref<int32_t> record_field(unsigned char *record, int offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(record + offset));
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
  detach();
  record_ = static_cast<unsigned char *>(p);
  return true;
}

void HostLink::detach() {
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
  if (get(QV_ABORT_REQUEST) != 0) {
    set(QV_ABORT_REQUEST, 0);
    raise_break();
    return false;
  }
  return true;
}

void HostLink::frame_read(int read_frame) {
  if (record_ && read_frame > get(QV_HIGHEST_FRAME_READ)) set(QV_HIGHEST_FRAME_READ, read_frame);
}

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
