// Fuzz target: the front end of the encoder (parameter file, two quantiser
// matrix files, a PPM picture) through a tiny encode of two frames, a new
// encoder per input on named files held in memory (what it writes is
// dropped).
//
// The input holds up to four parts separated by the line "==":
//   parameter file, intra matrix file, non-intra matrix file, PPM picture.
// The parameter file is taken as it is except for the lines that name
// files and pick the input: the templates are kept but placed under mem/
// (without any directory part of their own), the matrix
// lines name the matrix parts unless they say "-", the statistics go to a
// file, the input form is PPM, two frames are coded from frame 0.  Inputs
// that ask for a picture larger than 64 x 64 or for search windows wider
// than 16 are skipped, which keeps every run short.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/fname.h"
#include "encoder/encoder.h"
#include "fuzz/harness.h"

namespace {

constexpr int kMaxSize = 64;
constexpr int kMaxSearch = 16;

// Lines as the parameter reader takes them: at most 253 characters, a
// longer line continuing as the next one.
std::vector<std::string> split_lines(const std::string &s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::size_t end = nl == std::string::npos ? s.size() : nl + 1;
    if (end - pos > 253) end = pos + 253;
    lines.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string first_word(const std::string &line) {
  char w[256] = {};
  if (std::sscanf(line.c_str(), "%255s", w) != 1) return "";
  return w;
}

// A template of the input as a name of the memory file system.
std::string place(const std::string &tpl) {
  std::string t = "mem/";
  for (char c : tpl) t += c == '/' ? '_' : c;
  if (t.size() > 252) t.resize(252);  // stays one line for the reader
  return t;
}

// Named files in memory: those put in are read, those written are dropped.
class MemoryFiles : public qv::FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::unique_ptr<qv::ByteSource> open_read(const std::string &name) override {
    auto it = files.find(name);
    if (it == files.end()) return nullptr;
    return std::make_unique<qv::MemorySource>(it->second.data(), it->second.size());
  }
  std::unique_ptr<qv::ByteSink> open_write(const std::string &) override {
    return std::make_unique<Dropped>();
  }
  void remove(const std::string &) override {}

 private:
  struct Dropped : qv::ByteSink {
    bool write(const void *, std::size_t) override { return true; }
  };
};

class MemoryEnv : public qv::Env {
 public:
  qv::FileSystem &files() override { return fs; }
  MemoryFiles fs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  std::string part[4];
  {
    static const std::string sep = "\n==\n";
    std::size_t pos = 0;
    for (int i = 0; i < 4; i++) {
      std::size_t at = i < 3 ? input.find(sep, pos) : std::string::npos;
      if (at == std::string::npos) {
        part[i] = input.substr(pos);
        break;
      }
      part[i] = input.substr(pos, at - pos + 1);  // keeps the line end
      pos = at + sep.size();
    }
  }

  std::vector<std::string> lines = split_lines(part[0]);
  auto int_at = [&](std::size_t lineno, int *v) {
    return lineno <= lines.size() && std::sscanf(lines[lineno - 1].c_str(), "%d", v) == 1;
  };
  int w = 0, h = 0, m = 0;
  if (int_at(15, &w) && int_at(16, &h) && (w > kMaxSize || h > kMaxSize)) return -1;
  if (int_at(12, &m) && m > 0) {
    for (std::size_t k = 51; k < 51 + 2 * (std::size_t)m - 1 && k <= lines.size(); k++) {
      int f1, f2, sx = 0, sy = 0;
      if (std::sscanf(lines[k - 1].c_str(), "%d %d %d %d", &f1, &f2, &sx, &sy) >= 3 &&
          (sx > kMaxSearch || sy > kMaxSearch))
        return -1;
    }
  }

  std::string tplorg;
  if (lines.size() >= 2) {
    std::string t = first_word(lines[1]);
    tplorg = place(t.empty() ? "src%d" : t);
    lines[1] = tplorg + "\n";
  }
  if (lines.size() >= 3) {
    std::string t = first_word(lines[2]);
    lines[2] = (t.empty() || t[0] == '-' ? std::string("-") : place(t)) + "\n";
  }
  const char *matrix_names[2] = {"iq.mat", "niq.mat"};
  for (int i = 0; i < 2; i++)
    if (lines.size() >= 4u + i && first_word(lines[3 + i]).rfind('-', 0) != 0)
      lines[3 + i] = std::string("mem/") + matrix_names[i] + "\n";
  if (lines.size() >= 6) lines[5] = "mem/stat.txt\n";
  if (lines.size() >= 7) lines[6] = "2\n";
  if (lines.size() >= 8) lines[7] = "2\n";
  if (lines.size() >= 9) lines[8] = "0\n";

  MemoryEnv env;
  std::map<std::string, std::string> &files = env.fs.files;
  std::string &par = files["mem/in.par"];
  for (auto &l : lines) par += l;
  files["mem/iq.mat"] = part[1];
  files["mem/niq.mat"] = part[2];
  // The picture under the names of frames 0 and 1, where the template
  // can name them.
  for (int f = 0; f < 2 && !tplorg.empty(); f++) {
    char name[256];
    if (qv_format_name(name, sizeof name - 4, tplorg.c_str(), f))
      files[std::string(name) + ".ppm"] = part[3];
  }

  // A fresh encoder per input; an error or a break ends its run with a
  // qv::Exit, and the encoder frees what it holds as it goes.
  try {
    enc::Encoder e(env);
    e.readparmfile("mem/in.par");
    e.readquantmat();
    e.open_stream("mem/out.mpg");
    e.encode();
  } catch (const qv::Exit &) {
  }
  return 0;
}
