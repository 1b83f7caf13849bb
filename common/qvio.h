// Break-checked I/O and the small platform layer both programs run on.
//
// Every low-level file read, write and seek of both programs goes through
// the functions here.  Each first tests the process-wide break flag (raised
// by the host's abort through the host link, or by SIGINT); when it is set
// the program prints "***Break\n" on standard error and ends with status 20,
// running its exit handlers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Break signal mask of the task; the only one the programs use.
constexpr int QV_SIGBREAK = 4096;

// Signal(FindTask(NULL), mask): raise bits of the break flag of this process.
void qv_signal_self(int mask);
// Current break bits (for tests).
int qv_break_pending();
// Clear the break flag (tests and fuzz targets only).
void qv_clear_break();
// Install the SIGINT handler that raises the break flag.
void qv_install_break_handler();
// The runtime's break check: if the break flag is set, print "***Break\n"
// and end the program with status 20.
void qv_break_check();

// Ends the program through exit(status).  In fuzz builds a handler may be
// installed that unwinds to the fuzz target instead.
[[noreturn]] void qv_exit(int status);
using qv_exit_hook_fn = void (*)(int status);
void qv_set_exit_hook(qv_exit_hook_fn hook);  // hook must not return

// Fuzz builds only (QV_FUZZ_BUILD): the files and descriptors opened through
// the functions below are tracked, and this closes the ones still open, as
// a program that ends through qv_exit leaves them.  Elsewhere it does
// nothing.
void qv_close_all_files();

// Delay(ticks): sleep ticks/50 s.
void qv_delay(int ticks);
// DeleteFile(name): remove the file, result ignored.
void qv_delete_file(const char *name);

// stdio with the break check.
std::FILE *qv_fopen(const char *name, const char *mode);
int qv_fclose(std::FILE *f);
std::size_t qv_fread(void *buf, std::size_t size, std::size_t n, std::FILE *f);
std::size_t qv_fwrite(const void *buf, std::size_t size, std::size_t n, std::FILE *f);
int qv_fgetc(std::FILE *f);
int qv_fputc(int c, std::FILE *f);
char *qv_fgets(char *buf, int n, std::FILE *f);
int qv_fseek(std::FILE *f, long off, int whence);
int qv_fprintf(std::FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int qv_vfprintf(std::FILE *f, const char *fmt, std::va_list ap);
int qv_fputs(const char *s, std::FILE *f);
int qv_fflush(std::FILE *f);

// POSIX descriptors with the break check.
int qv_open_read(const char *name);
int qv_open_write(const char *name);  // create/truncate, mode 0666 & umask
int qv_close(int fd);
ssize_t qv_read(int fd, void *buf, std::size_t n);
ssize_t qv_write(int fd, const void *buf, std::size_t n);
off_t qv_lseek(int fd, off_t off, int whence);
