// The small platform layer both programs run on.
#pragma once

// The break bit of a program's break flag (raised by SIGINT and by the
// host's stop request; see programs/runtime.h and common/hostlink.h).
constexpr int QV_SIGBREAK = 4096;

// Sleeps ticks/50 s (the host link's polling interval is 10 ticks).
void qv_delay(int ticks);
