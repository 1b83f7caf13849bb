// qv_vidunpack: the decoder core run from the command line.  The program
// brings what the core does not do itself: the bitstream files, standard
// output and error, the break signal, the host link and the exit status.
#include <cstring>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "common/env.h"
#include "common/hostlink.h"
#include "decoder/decoder.h"
#include "decoder/store.h"
#include "programs/runtime.h"

namespace {

// The host link's handshakes around stored pictures.
class HostLinkHooks : public dec::HostHooks {
 public:
  explicit HostLinkHooks(qv::HostLink &link) : link_(link) {}
  void attach(const char *arg) override { link_.attach(arg); }
  void count_picture() override { link_.count_picture(); }
  void wait_ready() override { link_.wait_ready(); }
  bool abort_requested() override { return link_.abort_requested(); }
  void picture_written() override { link_.picture_written(); }

 private:
  qv::HostLink &link_;
};

// A bitstream file opened read-only (after the break check), or null.
std::unique_ptr<qv::FdSource> open_bitstream(qv::Env &env, const char *name) {
  env.check_break();
  // "-": standard input (a pipe works: the stream is read once).
  if (std::strcmp(name, "-") == 0) return std::make_unique<qv::FdSource>(0, false);
  const int fd = qv::open_interruptible(name, O_RDONLY);
  if (fd < 0) return nullptr;
  return std::make_unique<qv::FdSource>(fd);
}

int decode(int argc, char *argv[], qv::HostLink &host) {
  qvprog::ProgramEnv env;
  qv::StdioSink out(stdout, false);
  HostLinkHooks hooks(host);
  auto decoder = std::make_unique<dec::Decoder>();
  dec::Decoder &d = *decoder;
  d.env = &env;
  d.out = &out;
  d.hooks = &hooks;

  d.Clear_Options();
  d.Process_Options(argc, argv);
  host.mark_running();

  std::unique_ptr<qv::FdSource> main_stream = open_bitstream(env, d.Main_Bitstream_Filename);
  if (!main_stream)
    throw qv::Exit(1, std::string("Base layer input file ") + d.Main_Bitstream_Filename +
                          " not found\n");
  d.attach_main_bitstream(*main_stream);

  std::unique_ptr<qv::FdSource> enhancement;
  if (d.Two_Streams) {
    enhancement = open_bitstream(env, d.Enhancement_Layer_Bitstream_Filename);
    if (!enhancement)
      d.error_with_name("enhancment layer bitstream file %s not found\n",
                        d.Enhancement_Layer_Bitstream_Filename);
    d.attach_enhancement_bitstream(*enhancement);
  }

  d.Initialize_Decoder();
  // With more than one thread the picture files are written on a thread of
  // their own while decoding goes on.
  if (d.threads <= 1 || d.Output_Type < 0 || d.Output_Type > 3) {
    d.Decode_Bitstream();
    return 0;
  }
  // Large files are filled by up to two threads besides: writing into
  // memory (a RAM-backed directory) is bound by the system's page copies,
  // which run in parallel over separate files.
  dec::ThreadedFileWriter writer(d, std::min(2, d.threads / 2));
  std::exception_ptr failure;
  try {
    d.Decode_Bitstream();
  } catch (...) {
    failure = std::current_exception();
  }
  writer.finish(failure);
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  qvprog::install_break_handler();
  qv::HostLink host(&qvprog::break_flag());
  const int status = qvprog::run_main([&] { return decode(argc, argv, host); });
  // Whatever the outcome, the host sees the run ended.
  host.mark_done();
  return status;
}
