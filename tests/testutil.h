// Helpers shared by the tests: temporary directories, running programs,
// reading files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

// The pseudo-random numbers of the kernel checkers: a 64-bit linear
// congruential generator, its upper 31 bits per number.
struct Rng {
  std::uint64_t s;
  unsigned next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (unsigned)(s >> 33);
  }
  int range(int lo, int hi) { return lo + (int)(next() % (unsigned)(hi - lo + 1)); }
};

// A fresh empty directory, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status;        // exit status (0..255), or -1 when killed by a signal
  std::string out;   // standard output
  std::string err;   // standard error
};

// Run argv[0] with the given arguments (no shell), in directory cwd (empty:
// current), capturing both output streams.
RunResult run(const std::vector<std::string> &argv, const std::string &cwd = "");
// Run a command line through /bin/sh -c (for reference tools).
RunResult sh(const std::string &cmd);

// The shape of an encode in a parameter file: frames, M, field pictures,
// picture size (also the display size) and chroma format.
struct ParShape {
  int nframes, M;
  bool fields;
  int width, height, chroma;
};
// A parameter file: lines 1..50 of base with the shape set, then the
// lines of overrides (line number -> text), then the motion search lines
// (empty: a P search of 2 2 11 11 and B searches of 1 1 7 7).
std::string parameter_text(std::vector<std::string> base, const ParShape &shape,
                           const std::map<int, std::string> &overrides,
                           const std::string &motion = "");

// Peak signal-to-noise ratio of b against a (8-bit samples) in dB: 99 when
// equal, -1 when the sizes differ or both are empty.
double psnr(const std::string &a, const std::string &b);

std::string read_file(const std::string &name);
void write_file(const std::string &name, const std::string &data);
bool file_exists(const std::string &name);
// Appends the names of the files under root/rel (rel/name, subdirectories
// walked), in no particular order.
void list_files(const std::string &root, const std::string &rel, std::vector<std::string> &out);
// True when the command is on PATH.
bool have_tool(const std::string &name);

}  // namespace qvtest
