#include "programs/runtime.h"

#include <csignal>
#include <cstdio>

#include "common/qvio.h"

namespace qvprog {

namespace {
std::atomic<int> flag{0};
void on_sigint(int) { flag.fetch_or(QV_SIGBREAK); }
}  // namespace

std::atomic<int> &break_flag() { return flag; }

// Ctrl-C, and the signals that end a run from outside (termination, a
// closed terminal, a reader gone from a pipe), raise the break: the run
// stops at its next check, the host record is marked done and the status is
// 20.  Blocking calls are interrupted (no SA_RESTART), so that a wait on a
// pipe or FIFO ends too (see qv::set_interrupt_flag).
void install_break_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
  qv::set_interrupt_flag(&flag, QV_SIGBREAK);
}

bool ProgramEnv::stop_requested() {
  if (!(flag.load() & QV_SIGBREAK)) return false;
  flag.store(0);
  return true;
}

void ProgramEnv::log(const char *text) {
  if (progress_line)
    progress_line->message(text);
  else
    std::fputs(text, stderr);
}

void ProgramEnv::progress(const char *text) {
  if (!progress_line) std::fputs(text, stderr);
}

int run_main(const std::function<int()> &body) {
  try {
    return body();
  } catch (const qv::Exit &e) {
    // Written whole: a message may hold a NUL byte (it quotes the argument).
    if (!e.text().empty()) std::fwrite(e.text().data(), 1, e.text().size(), stderr);
    return e.status();
  }
}

}  // namespace qvprog
