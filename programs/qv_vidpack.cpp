// qv_vidpack: the MPEG-1 / MPEG-2 video encoder program.  The command
// line, the host link, the run environment on standard error, and the
// exit status; the encoding is the encoder core's.
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "common/hostlink.h"
#include "common/workers.h"
#include "encoder/encoder.h"
#include "programs/runtime.h"

namespace {

const char author[] = "the qv_video developers";

const char *const usage_text =
    "Usage: qv_vidpack in.par out.mpg [port]\n"
    "\n"
    "  in.par   parameter file (one setting per line, see the examples folder)\n"
    "  out.mpg  MPEG-1 or MPEG-2 video elementary stream to write\n"
    "  port     number of the host link record (given by the host application)\n";

// The host link as the encoder core sees it.
class LinkHooks : public enc::HostHooks {
 public:
  explicit LinkHooks(qv::HostLink &link) : link_(link) {}
  bool attached() const override { return link_.attached(); }
  bool wait_frame(int read_frame) override { return link_.wait_frame(read_frame); }
  void frame_read(int read_frame) override { link_.frame_read(read_frame); }

 private:
  qv::HostLink &link_;
};

}  // namespace

int main(int argc, char *argv[]) {
  qvprog::install_break_handler();

  // An optional first argument selects the portable kernels (the same
  // output, for comparisons).
  bool portable_kernels = false;
  if (argc > 1 && std::strcmp(argv[1], "--portable-kernels") == 0) {
    portable_kernels = true;
    argc--;
    argv++;
  }
  // -j N before the file names: the threads of the run (0: one per
  // processor, also when -j is absent).
  int threads = qv::available_processors();
  bool bad_threads = false;
  if (argc > 1 && std::strcmp(argv[1], "-j") == 0) {
    bad_threads = argc < 3 || !qv::parse_thread_count(argv[2], &threads);
    const int taken = argc < 3 ? 1 : 2;
    argc -= taken;
    argv += taken;
  }

  qvprog::ProgramEnv env;
  qv::HostLink host(&qvprog::break_flag());
  LinkHooks hooks(host);
  qv::StdioSink stdout_sink(stdout, false);

  int status = qvprog::run_main([&] {
    if (bad_threads) throw qv::Exit(1, "-j must be followed by a number of threads\n");
    if (argc != 3 && argc != 4) {
      env.check_break();
      std::printf("qv_vidpack: MPEG-1 / MPEG-2 video encoder\nby %s\n\n%s", author, usage_text);
      env.check_break();
      std::fflush(stdout);
      return 0;
    }

    enc::Encoder e(env, portable_kernels);
    e.threads = threads;
    e.hooks = &hooks;
    e.stat_stdout = &stdout_sink;
    if (argc == 4 && host.attach(argv[3])) {
      host.mark_running();
      e.quiet = 1;
    }
    e.readparmfile(argv[1]);
    e.readquantmat();
    e.open_stream(argv[2]);
    e.encode();
    return 0;
  });

  // The host learns that the run is over, whatever its outcome.
  host.mark_done();
  return status;
}
