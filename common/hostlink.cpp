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

#include "common/qvio.h"

unsigned char *qvComm = nullptr;

namespace {
std::size_t mapped_size = 0;

std::atomic_ref<int32_t> field(int offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(qvComm + offset));
}
}  // namespace

void qv_hostlink_name(long number, char *buf, std::size_t len) {
  std::snprintf(buf, len, "/qvcomm.%ld", number);
}

bool qv_hostlink_attach(const char *arg) {
  long number = arg ? std::strtol(arg, nullptr, 10) : 0;
  if (number == 0) return false;
  char name[32];
  qv_hostlink_name(number, name, sizeof name);
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    std::fprintf(stderr, "Host link record %ld not found (no shared memory object %s)\n",
                 number, name);
    qv_exit(1);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < (off_t)QV_RECORD_SIZE) {
    ::close(fd);
    std::fprintf(stderr, "Host link record %ld is too small (%s needs %zu bytes)\n", number,
                 name, QV_RECORD_SIZE);
    qv_exit(1);
  }
  void *p = mmap(nullptr, QV_RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "Host link record %ld cannot be mapped: %s\n", number,
                 std::strerror(errno));
    qv_exit(1);
  }
  qvComm = static_cast<unsigned char *>(p);
  mapped_size = QV_RECORD_SIZE;
  return true;
}

void qv_hostlink_detach() {
  if (qvComm) munmap(qvComm, mapped_size);
  qvComm = nullptr;
}

int32_t qv_get(int offset) { return qvComm ? field(offset).load() : 0; }
void qv_set(int offset, int32_t value) {
  if (qvComm) field(offset).store(value);
}
