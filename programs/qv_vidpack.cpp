// qv_vidpack: the MPEG-1 / MPEG-2 video encoder program.  The command
// line, the host link, the run environment on standard error, and the
// exit status; the encoding is the encoder core's.
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "common/hostlink.h"
#include "common/mpeg.h"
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

// The coded pictures on the progress line: frames done (two pictures a
// frame when frames are coded as fields) and the bits so far.
class ProgressObserver : public enc::PictureObserver {
 public:
  ProgressObserver(qvprog::ProgressLine &line, int pictures_per_frame)
      : line_(line), per_frame_(pictures_per_frame) {}
  void picture_coded(const enc::PictureReport &report) override {
    bits_ += report.bits;
    pictures_++;
    line_.frames_coded(pictures_ / per_frame_, bits_);
  }

 private:
  qvprog::ProgressLine &line_;
  int per_frame_;
  int pictures_ = 0;
  long long bits_ = 0;
};

}  // namespace

int main(int argc, char *argv[]) {
  qvprog::install_break_handler();

  // Options before the file names: --portable-kernels (the same output on
  // the portable kernels, for comparisons), -j N (the threads of the run;
  // 0, and no -j, one per processor) and --max-picture WxH (the largest
  // picture accepted).
  bool portable_kernels = false;
  int threads = qv::available_processors();
  long long max_picture_samples = qv::DEFAULT_MAX_PICTURE_SAMPLES;
  const char *bad_option = nullptr;
  while (argc > 1 && !bad_option) {
    if (std::strcmp(argv[1], "--portable-kernels") == 0) {
      portable_kernels = true;
    } else if (std::strcmp(argv[1], "-j") == 0) {
      if (argc < 3 || !qv::parse_thread_count(argv[2], &threads))
        bad_option = "-j must be followed by a number of threads\n";
      argc--;
      argv++;
    } else if (std::strcmp(argv[1], "--max-picture") == 0) {
      if (argc < 3 || !qv::parse_picture_limit(argv[2], &max_picture_samples))
        bad_option = "--max-picture must be followed by the largest picture as WxH\n";
      argc--;
      argv++;
    } else {
      break;
    }
    argc--;
    argv++;
  }

  qvprog::ProgramEnv env;
  qv::HostLink host(&qvprog::break_flag());
  LinkHooks hooks(host);
  qv::StdioSink stdout_sink(stdout, false);
  qv::FdSource stdin_source(0, false);

  int status = qvprog::run_main([&] {
    if (bad_option) throw qv::Exit(1, bad_option);
    if (argc != 3 && argc != 4) {
      env.check_break();
      std::printf("qv_vidpack: MPEG-1 / MPEG-2 video encoder\nby %s\n\n%s", author, usage_text);
      env.check_break();
      std::fflush(stdout);
      return 0;
    }

    enc::Encoder e(env, portable_kernels);
    e.threads = threads;
    e.max_picture_samples = max_picture_samples;
    e.hooks = &hooks;
    e.stat_stdout = &stdout_sink;
    e.stdin_source = &stdin_source;
    if (argc == 4 && host.attach(argv[3])) {
      host.mark_running();
      e.quiet = 1;
    }
    e.readparmfile(argv[1]);
    e.readquantmat();
    e.open_source();  // a YUV4MPEG2 input is checked before the stream is created
    e.open_stream(argv[2]);
    // On a terminal (and never with a host link, which silences the run)
    // one progress line replaces the per-frame text.
    qvprog::ProgressLine line;
    ProgressObserver observer(line, e.fieldpic ? 2 : 1);
    if (!e.quiet && qvprog::progress_line_wanted()) {
      // A YUV4MPEG2 input (form 3) may end before the count of line 8:
      // no total then.
      line.start(e.inputtype == 3 ? 0 : e.nframes, e.frame_rate);
      env.progress_line = &line;
      e.observer = &observer;
    }
    try {
      e.encode();
    } catch (...) {
      // The message that ends the run takes the line's place.
      if (env.progress_line) line.clear();
      env.progress_line = nullptr;
      throw;
    }
    if (env.progress_line) line.finish();
    env.progress_line = nullptr;
    return 0;
  });

  // The host learns that the run is over, whatever its outcome.
  host.mark_done();
  return status;
}
