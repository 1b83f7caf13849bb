// qvhostsim: stands in for the host application.  Creates a host link
// record, starts qv_vidpack or qv_vidunpack with the record's number and
// drives the handshakes: PPM source frames for the encoder, the ready /
// written exchange for the decoder's PPM pictures.  Used by the tests, and
// a working example for anyone writing a host.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fname.h"
#include "common/hostlink.h"

namespace fs = std::filesystem;

namespace {

// Runs another program under test and plays the host side of a shared memory record. Options are
// parsed first, then main creates and maps the record, forks the program, and hands control to the
// encoder or decoder loop, which polls the record and the file system in short ticks. The child's
// pid, its exit state, the deadline and the count of failed checks are globals that the loops and
// main share. The child is reaped in one place, child_running(), so a loop that waits must keep
// calling it, and past_deadline() beside it to enforce the timeout. Main then drains the child,
// prints the summary line and derives the exit status.
const char usage[] =
    "Usage: qvhostsim encode [options] -- program arguments...\n"
    "       qvhostsim decode [options] -- program arguments...\n"
    "\n"
    "Creates the host link record (POSIX shared memory \"/qvcomm.<number>\"),\n"
    "starts the program with the record's number and acts as the host.\n"
    "An argument \"{}\" is replaced by the number; without one, encode appends\n"
    "the number as the last argument and decode appends \"-w <number>\".\n"
    "\n"
    "Common options:\n"
    "  --record N       record number to use (default: this process's id)\n"
    "  --abort-at K     encode: raise abort_request instead of supplying the\n"
    "                   frame with Read_Frame K (1 = first frame), once the\n"
    "                   program has read every frame it can (all supplied\n"
    "                   ones, or none more for a second);\n"
    "                   decode: raise abort_request instead of host_ready for\n"
    "                   picture K (1 = first picture)\n"
    "  --timeout S      kill the program after S seconds (default 300)\n"
    "  --quiet          no line per frame or picture\n"
    "\n"
    "Encode options (the program's input form must be 2, PPM):\n"
    "  --tpl T          source frame name template of the parameter file, e.g.\n"
    "                   frames/f%03d (\".ppm\" is appended)\n"
    "  --first F        number of the first frame (frame0 of the parameter file)\n"
    "  --count C        frames to supply (default: all files of --source)\n"
    "  --source DIR     supply the .ppm files of DIR in name order, or\n"
    "  --generate WxH   supply generated test pictures of W x H pels\n"
    "  --ahead A        frames written before the oldest has been read\n"
    "                   (default 8; must be at least M of the parameter file)\n"
    "\n"
    "Decode options (the program's output type must be 3, PPM: -o3):\n"
    "  --pictures DIR   where the program writes its .ppm files (default .)\n"
    "  --collect DIR    move each finished picture there, numbered in order\n"
    "                   (pic0000.ppm, pic0001.ppm, ...)\n"
    "\n"
    "At the end one line reports the program's exit status and the record:\n"
    "  qvhostsim: status S done D frame_count C highest_frame_read H pictures P\n"
    "(status -1: killed by a signal).  The exit status of qvhostsim is the\n"
    "program's exit status when every check passed; 100 when a check failed\n"
    "(a frame file not deleted after reading, highest_frame_read not following,\n"
    "done not 1 at the end), 101 when the program was killed or timed out,\n"
    "102 for a usage or set-up error.\n";

// The record as the host sees it.
struct Record {
  // Start of the mapping made in main, which also unmaps it; a Record is a plain view and may be
  // copied.
  unsigned char *base = nullptr;
  // The offset counts bytes and must be a multiple of the alignment atomic_ref needs for int32_t.
  // Atomic access matters because the other process changes these words at any moment, and a plain
  // read in a polling loop could be cached by the compiler.
  std::atomic_ref<int32_t> at(int offset) const {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(base + offset));
  }
  int32_t get(int offset) const { return at(offset).load(); }
  // The default sequentially consistent order keeps earlier memory writes of this process visible
  // to a reader that sees the new value.
  void set(int offset, int32_t v) const { at(offset).store(v); }
};

struct Options {
  bool encode = true;
  // 0 means not given; parse() then takes the process id, so simultaneous runs get different
  // records.
  long record = 0;
  // Compared with 1-based frame or picture numbers, so the default 0 matches none and no abort is
  // raised.
  int abort_at = 0;
  int timeout = 300;
  bool quiet = false;
  std::string tpl;
  int first = 0;
  // Negative means not given, which is distinct from an explicit 0 (supply no frames).
  int count = -1;
  std::string source;
  // A width of 0 marks that --generate was not used.
  int gen_w = 0, gen_h = 0;
  int ahead = 8;
  std::string pictures = ".";
  std::string collect;
  std::vector<std::string> program;
};

// The format is expanded with exactly one string, so messages without an argument end in "%s" and
// pass "". Does not return.
[[noreturn]] void fail_setup(const char *fmt, const std::string &arg = "") {
  std::fprintf(stderr, "qvhostsim: ");
  std::fprintf(stderr, fmt, arg.c_str());
  std::fprintf(stderr, "\n");
  std::exit(102);
}

// Accepts a whole decimal number only: "12x" leaves text at end, and an empty string is caught
// separately because strtol then stops at the terminator. errno is cleared first since strtol sets
// it on overflow but does not reset it. The limits keep the cast to int exact.
int to_int(const std::string &s, const char *what) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || v < -2147483647L || v > 2147483647L)
    fail_setup((std::string(what) + " needs a number, not \"%s\"").c_str(), s);
  return (int)v;
}

// The mode word comes first, then options up to "--"; what follows is taken verbatim as the
// program's command line. Rules that involve several options are tested after the loop, so option
// order does not matter.
Options parse(int argc, char **argv) {
  Options o;
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(usage, stdout);
    std::exit(argc < 2 ? 102 : 0);
  }
  std::string mode = argv[1];
  if (mode == "encode")
    o.encode = true;
  else if (mode == "decode")
    o.encode = false;
  else
    fail_setup("unknown mode \"%s\" (encode or decode)", mode);
  int i = 2;
  // Steps i onto the value, so the loop's own increment then moves past it.
  auto value = [&](const char *opt) -> std::string {
    if (i + 1 >= argc) fail_setup("%s needs a value", opt);
    return argv[++i];
  };
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      for (i++; i < argc; i++) o.program.push_back(argv[i]);
      break;
    } else if (a == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (a == "--record") {
      o.record = to_int(value("--record"), "--record");
    } else if (a == "--abort-at") {
      o.abort_at = to_int(value("--abort-at"), "--abort-at");
    } else if (a == "--timeout") {
      o.timeout = to_int(value("--timeout"), "--timeout");
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--tpl") {
      o.tpl = value("--tpl");
    } else if (a == "--first") {
      o.first = to_int(value("--first"), "--first");
    } else if (a == "--count") {
      o.count = to_int(value("--count"), "--count");
    } else if (a == "--source") {
      o.source = value("--source");
    } else if (a == "--generate") {
      std::string g = value("--generate");
      if (std::sscanf(g.c_str(), "%dx%d", &o.gen_w, &o.gen_h) != 2 || o.gen_w < 1 ||
          o.gen_h < 1 || o.gen_w > 16383 || o.gen_h > 16383)
        fail_setup("--generate needs WxH, not \"%s\"", g);
    } else if (a == "--ahead") {
      o.ahead = to_int(value("--ahead"), "--ahead");
    } else if (a == "--pictures") {
      o.pictures = value("--pictures");
    } else if (a == "--collect") {
      o.collect = value("--collect");
    } else {
      fail_setup("unknown option \"%s\" (see --help)", a);
    }
  }
  if (o.program.empty()) fail_setup("no program given after --%s", "");
  if (o.record == 0) o.record = getpid();
  if (o.record <= 0) fail_setup("--record must be positive%s", "");
  // With 0 the test next - deleted < ahead in the encoder loop could not hold at the start, and no
  // frame would be supplied.
  if (o.ahead < 1) o.ahead = 1;
  if (o.encode) {
    if (o.tpl.empty()) fail_setup("encode needs --tpl%s", "");
    if (!qv_pattern_ok(o.tpl.c_str(), 1, false))
      fail_setup("--tpl \"%s\" needs exactly one number conversion such as %%d", o.tpl);
    // The two sides are equal when both sources are missing and also when both are given, so one
    // test refuses both cases.
    if (o.source.empty() == (o.gen_w == 0))
      fail_setup("encode needs one of --source and --generate%s", "");
    // A directory gives a natural frame count, generated pictures do not.
    if (o.gen_w && o.count < 0) fail_setup("--generate needs --count%s", "");
  }
  return o;
}

// A generated RGB test picture: gradients that move with the frame number,
// with a square that travels across the picture.
std::string make_ppm(int w, int h, int k) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::size_t head = s.size();
  s.resize(head + (std::size_t)w * h * 3);
  unsigned char *p = reinterpret_cast<unsigned char *>(&s[head]);
  // The divisor falls back to 1 for pictures of 16 pels or less, which avoids a modulo by zero and
  // pins the square to 0. For w = 352 the position runs from 0 to 335, so the 16 pel square stays
  // inside; frame 10 puts it at x = 30.
  int bx = (k * 3) % (w > 16 ? w - 16 : 1), by = (k * 2) % (h > 16 ? h - 16 : 1);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // Outside the square the gradients wrap at 256: x = 280 in frame 10 gives 300 & 255 = 44 for
      // red.
      bool box = x >= bx && x < bx + 16 && y >= by && y < by + 16;
      *p++ = box ? 240 : (unsigned char)((x + 2 * k) & 255);
      *p++ = box ? 32 : (unsigned char)((y + k) & 255);
      *p++ = box ? 64 : (unsigned char)(((x + y) / 2 + 3 * k) & 255);
    }
  return s;
}

bool write_whole(const std::string &name, const std::string &data) {
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the expression so that the file is closed even after a short write, and
  // its result counts because buffered data may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_whole(const std::string &name) {
  std::string s;
  std::FILE *f = std::fopen(name.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Above 0 while the program is unreaped, -1 before the fork and after reaping.
pid_t child = -1;
int child_status = 0;  // valid once child == -1 after start
// Set when no exit status is available: death by signal, or a failed waitpid.
bool child_signalled = false;

// True while the program runs; reaps it when it has ended.
bool child_running() {
  // Needed because waitpid(-1) would mean "any child" instead of none.
  if (child < 0) return false;
  int st = 0;
  pid_t r = waitpid(child, &st, WNOHANG);
  if (r == 0) return true;
  if (r == child) {
    if (WIFEXITED(st))
      child_status = WEXITSTATUS(st);
    else
      child_signalled = true;
  } else {
    child_signalled = true;
  }
  // Once reaped the pid may be reused by the system, so it must not be waited for or signalled
  // again.
  child = -1;
  return false;
}

// Set once in main after the fork; the steady clock is unaffected by changes of the system time.
std::chrono::steady_clock::time_point deadline;
bool timed_out = false;

// Kills the program at the first call after the deadline but does not reap it; child_running()
// must still be called until it returns false.
bool past_deadline() {
  if (std::chrono::steady_clock::now() < deadline) return false;
  // timed_out limits the message and the signal to one occurrence, and the pid test prevents
  // kill(-1), which would address every process the user may signal.
  if (!timed_out && child > 0) {
    std::fprintf(stderr, "qvhostsim: timeout, killing the program\n");
    kill(child, SIGKILL);
  }
  timed_out = true;
  return true;
}

void pause_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

int checks_failed = 0;
// Records the failure and lets the run go on, so one run can report several; main turns the count
// into the exit status.
void check_failed(const std::string &what) {
  std::fprintf(stderr, "qvhostsim: check failed: %s\n", what.c_str());
  checks_failed++;
}

// Encoder host: writes frame files in display order, at most `ahead` of
// them unread, raises frame_count after each, and watches deletions.
int run_encoder_host(const Options &o, const Record &rec) {
  std::vector<std::string> sources;
  if (!o.source.empty()) {
    std::error_code ec;
    for (auto &e : fs::directory_iterator(o.source, ec))
      if (e.path().extension() == ".ppm") sources.push_back(e.path().string());
    if (ec) fail_setup("cannot read directory %s", o.source);
    // Directory order is unspecified. The sort compares text, so f10.ppm comes before f2.ppm
    // unless the numbers are zero-padded.
    std::sort(sources.begin(), sources.end());
  }
  int count = o.count >= 0 ? o.count : (int)sources.size();
  if (!sources.empty() && count > (int)sources.size()) count = (int)sources.size();

  struct Supplied {
    std::string name;
    bool deleted = false;
    // When the deletion was noticed; starts the grace period for highest_frame_read.
    std::chrono::steady_clock::time_point seen;
    // Ends the check for this frame, whether it passed or failed, so a failure is reported once.
    bool hfr_checked = false;
  };
  std::vector<Supplied> sup;
  int next = 0;  // display index of the next frame to supply
  bool aborted = false;
  // next - deleted is the number of supplied frames still unread.
  int deleted = 0;
  // When a frame was last supplied or read: the abort waits for the
  // program to take what it can, so that where it stops does not depend
  // on how fast it runs.
  auto last_change = std::chrono::steady_clock::now();

  while (child_running() && !past_deadline()) {
    // Deletions: each file must go once it has been read, and
    // highest_frame_read must reach its Read_Frame soon after.
    for (int k = 0; k < (int)sup.size(); k++) {
      Supplied &s = sup[k];
      if (!s.deleted && !fs::exists(s.name)) {
        s.deleted = true;
        s.seen = std::chrono::steady_clock::now();
        last_change = s.seen;
        deleted++;
        if (!o.quiet) std::printf("frame %d read and deleted (%s)\n", k + 1, s.name.c_str());
      }
      if (s.deleted && !s.hfr_checked) {
        // k counts from 0 and Read_Frame from 1: the file at k = 4 is frame 5 and needs a value of
        // at least 5.
        if (rec.get(QV_HIGHEST_FRAME_READ) >= k + 1) {
          s.hfr_checked = true;
        } else if (std::chrono::steady_clock::now() - s.seen > std::chrono::seconds(2)) {
          s.hfr_checked = true;
          check_failed("highest_frame_read " + std::to_string(rec.get(QV_HIGHEST_FRAME_READ)) +
                       " did not follow the read of frame " + std::to_string(k + 1));
        }
      }
    }
    int hfr = rec.get(QV_HIGHEST_FRAME_READ);
    if (hfr > rec.get(QV_FRAME_COUNT))
      check_failed("highest_frame_read " + std::to_string(hfr) + " above frame_count");

    // With ahead = 8 the first eight frames go out at once; then 8 - 0 < 8 fails, and the first
    // deletion (8 - 1 = 7) lets frame 9 follow.
    if (!aborted && next < count && next - deleted < o.ahead) {
      if (o.abort_at == next + 1) {
        // For --abort-at 5, next is 4: the request waits until four files are gone or until
        // nothing has been supplied or read for a second. The second condition covers a program
        // that holds back its reading until more frames arrive.
        if (deleted < next &&
            std::chrono::steady_clock::now() - last_change < std::chrono::seconds(1)) {
          pause_tick();
          continue;
        }
        if (!o.quiet) std::printf("abort requested at frame %d\n", next + 1);
        rec.set(QV_ABORT_REQUEST, 1);
        // Stops further supply, while the loop keeps watching deletions until the program ends.
        aborted = true;
        continue;
      }
      char name[4096];
      // Four bytes are held back for the ".ppm" appended below.
      if (!qv_format_name(name, sizeof name - 4, o.tpl.c_str(), o.first + next))
        fail_setup("frame name from --tpl \"%s\" too long", o.tpl);
      std::strcat(name, ".ppm");
      // The source is chosen by position but the target name by number: with --first 10, the third
      // frame is sources[2] written under number 12.
      std::string data =
          sources.empty() ? make_ppm(o.gen_w, o.gen_h, next) : read_whole(sources[next]);
      if (!write_whole(name, data)) {
        std::fprintf(stderr, "qvhostsim: cannot write %s\n", name);
        kill(child, SIGKILL);
        while (child_running()) pause_tick();
        return 102;
      }
      sup.push_back(Supplied{name, false, {}, false});
      last_change = std::chrono::steady_clock::now();
      next++;
      // Must come after the file is completely written and closed, since the program may open the
      // frame as soon as it sees the new count.
      rec.set(QV_FRAME_COUNT, next);
      if (!o.quiet) std::printf("frame %d supplied (%s)\n", next, name);
      continue;
    }
    pause_tick();
  }

  // Last look after the end: the program may have read a frame just before.
  int hfr = rec.get(QV_HIGHEST_FRAME_READ);
  for (int k = 0; k < (int)sup.size(); k++) {
    Supplied &s = sup[k];
    if (!s.deleted && !fs::exists(s.name)) {
      s.deleted = true;
      if (!o.quiet) std::printf("frame %d read and deleted (%s)\n", k + 1, s.name.c_str());
    }
    // No grace period here: the program has ended, so the value read above is final. Frames
    // already checked in the loop are left out.
    if (s.deleted && !s.hfr_checked && hfr < k + 1)
      check_failed("highest_frame_read " + std::to_string(hfr) +
                   " did not follow the read of frame " + std::to_string(k + 1));
  }
  // After a complete run every supplied frame has been read.
  if (!child_signalled && !timed_out && child_status == 0 && !aborted)
    for (int k = 0; k < (int)sup.size(); k++)
      if (!sup[k].deleted) check_failed("frame file " + sup[k].name + " was not deleted");
  // The host sets this word to 1 and does not reset it, so a zero can come only from the program.
  // Other exit statuses are not held to this rule.
  if (aborted && rec.get(QV_ABORT_REQUEST) != 0 && child_status == 20)
    check_failed("abort_request was not cleared by the encoder");
  return 0;
}

// Decoder host: announces readiness for each picture and takes it once it
// has been written.
int run_decoder_host(const Options &o, const Record &rec, int *pictures) {
  if (!o.collect.empty()) {
    std::error_code ec;
    fs::create_directories(o.collect, ec);
  }
  int n = 0;
  while (child_running() && !past_deadline()) {
    if (o.abort_at == n + 1) {
      if (!o.quiet) std::printf("abort requested at picture %d\n", n + 1);
      rec.set(QV_ABORT_REQUEST, 1);
      while (child_running() && !past_deadline()) pause_tick();
      break;
    }
    // The clear must precede host_ready. In the other order a fast program could set
    // picture_written before the clear wiped it out, and the wait below would miss that picture.
    rec.set(QV_PICTURE_WRITTEN, 0);
    rec.set(QV_HOST_READY, 1);
    while (rec.get(QV_PICTURE_WRITTEN) != 1 && child_running() && !past_deadline()) pause_tick();
    // Reads the word again after the wait, so a picture finished just before the program exited
    // still counts; otherwise the program has ended or run out of time.
    if (rec.get(QV_PICTURE_WRITTEN) != 1) break;
    n++;
    if (!o.quiet) std::printf("picture %d written\n", n);
    if (!o.collect.empty()) {
      // Take every finished picture file out of the program's directory.
      std::vector<fs::path> files;
      std::error_code ec;
      for (auto &e : fs::directory_iterator(o.pictures, ec))
        if (e.path().extension() == ".ppm") files.push_back(e.path());
      std::sort(files.begin(), files.end());
      // Files are moved after the listing is complete, because changing a directory during
      // iteration has unspecified effects on the iterator. The next host_ready is raised only
      // after this loop.
      for (auto &f : files) {
        char name[32];
        // n was already raised, so the first picture (n = 1) becomes pic0000.ppm.
        std::snprintf(name, sizeof name, "pic%04d.ppm", n - 1);
        fs::path dst = fs::path(o.collect) / name;
        fs::rename(f, dst, ec);
        // A rename cannot cross file systems; a --collect directory on another one is served by
        // copying.
        if (ec) {
          fs::copy_file(f, dst, fs::copy_options::overwrite_existing, ec);
          fs::remove(f, ec);
        }
        if (!o.quiet) std::printf("picture %d collected as %s\n", n, dst.string().c_str());
      }
    }
  }
  *pictures = n;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);

  char shm_name[64];
  qv_hostlink_name(o.record, shm_name, sizeof shm_name);
  shm_unlink(shm_name);  // a stale record of an earlier run
  // O_EXCL makes creation fail if the name has reappeared since the unlink, instead of sharing
  // someone else's record.
  int fd = shm_open(shm_name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fail_setup("cannot create shared memory object %s", shm_name);
  // A new object has size 0; extending it fills it with zero bytes, which provides the starting
  // value of the other fields.
  if (ftruncate(fd, (off_t)QV_RECORD_SIZE) != 0) {
    shm_unlink(shm_name);
    fail_setup("cannot size shared memory object %s", shm_name);
  }
  // MAP_SHARED is essential: with a private mapping neither process would see the other's stores.
  // The mapping stays valid after the descriptor is closed.
  void *p = mmap(nullptr, QV_RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    // The name would outlive this process, so it is removed on set-up failures as well.
    shm_unlink(shm_name);
    fail_setup("cannot map shared memory object %s", shm_name);
  }
  Record rec{static_cast<unsigned char *>(p)};
  // done = -1 until the program has attached (it sets 0 at start and 1 at
  // its end); everything else starts at 0.
  rec.set(QV_DONE, -1);

  std::vector<std::string> args = o.program;
  std::string num = std::to_string(o.record);
  bool placed = false;
  // Only an argument that is exactly "{}" is replaced; one that merely contains it is passed on
  // unchanged.
  for (auto &a : args)
    if (a == "{}") {
      a = num;
      placed = true;
    }
  if (!placed) {
    if (!o.encode) args.push_back("-w");
    args.push_back(num);
  }

  std::fflush(stdout);
  child = fork();
  if (child < 0) {
    shm_unlink(shm_name);
    fail_setup("cannot start %s", args[0]);
  }
  if (child == 0) {
    std::vector<char *> av;
    // The pointers refer to the strings in args, which must stay unchanged until execvp has copied
    // them.
    for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    std::fprintf(stderr, "qvhostsim: cannot start %s: %s\n", av[0], std::strerror(errno));
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers inherited
    // from the parent. The parent sees status 127 with done still -1, so it normally returns 100.
    _exit(127);
  }
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);

  int pictures = 0;
  if (o.encode)
    run_encoder_host(o, rec);
  else
    run_decoder_host(o, rec, &pictures);
  // The loops above can leave while the program still runs, for instance right after a timeout
  // kill; this waits for its end and collects the status, with the deadline still in force.
  while (child_running()) {
    past_deadline();
    pause_tick();
  }

  // Read after the program has ended, so it is final: -1 means it never attached, 0 that it
  // started but did not finish properly.
  int done = rec.get(QV_DONE);
  if (done != 1) check_failed("done is " + std::to_string(done) + " at the end, not 1");
  std::printf("qvhostsim: status %d done %d frame_count %d highest_frame_read %d pictures %d\n",
              child_signalled ? -1 : child_status, done, rec.get(QV_FRAME_COUNT),
              rec.get(QV_HIGHEST_FRAME_READ), pictures);
  std::fflush(stdout);
  munmap(p, QV_RECORD_SIZE);
  shm_unlink(shm_name);
  // Tested before the failed checks because a killed program usually leaves done unset too, and
  // would otherwise be reported as 100.
  if (child_signalled || timed_out) return 101;
  if (checks_failed) return 100;
  return child_status;
}
