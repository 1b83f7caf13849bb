/*
 * Sleeps in 20 ms ticks, resuming with the remainder after a signal.
 */
#include "common/qvio.h"

#include <time.h>

void qv_delay(int ticks) {
  if (ticks <= 0) return;
  struct timespec ts;
  ts.tv_sec = ticks / 50;
  ts.tv_nsec = (long)(ticks % 50) * 20000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}
