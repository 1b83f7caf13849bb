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
