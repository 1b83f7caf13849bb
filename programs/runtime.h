// What both programs add around their cores: the process's break flag
// (raised by SIGINT, SIGTERM, SIGHUP and SIGPIPE and by the host's stop
// request), the run environment that logs on standard error and stops on
// that flag, and the way a run's early end becomes the program's message
// and exit status.
#pragma once

#include <atomic>
#include <functional>

#include "common/env.h"
#include "programs/runtime_progress.h"

namespace qvprog {

// The break flag of this process (bit QV_SIGBREAK).
std::atomic<int> &break_flag();
// Installs the signal handlers that raise the break flag.
void install_break_handler();

// Run environment of a program: warnings and progress on standard error,
// a stop when the break flag is raised (the flag is cleared then, as the
// runtime's break check did).  With a progress line the per-frame progress
// text is left out and the other messages clear the line first.
class ProgramEnv : public qv::Env {
 public:
  bool stop_requested() override;
  void log(const char *text) override;
  void progress(const char *text) override;
  ProgressLine *progress_line = nullptr;
};

// Runs body and returns its status; a qv::Exit thrown inside writes its
// text unchanged on standard error and returns its status.
int run_main(const std::function<int()> &body);

}  // namespace qvprog
