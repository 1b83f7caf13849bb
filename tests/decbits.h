// In-memory bit source for decoder unit tests: a string of '0'/'1' (spaces
// ignored) is written to a temporary file and read through the real bit
// reader of the given layer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "decoder/getbits.h"
#include "decoder/global.h"
#include "tests/testutil.h"

namespace dectest {

// Bytes of a bit string, most significant bit first; the last byte is
// completed with fill bits (0 or 1).
inline std::string pack_bits(const std::string &bits, int fill = 0) {
  std::string out;
  int n = 0, acc = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    acc = acc << 1 | (c == '1');
    if (++n == 8) {
      out += (char)acc;
      n = acc = 0;
    }
  }
  if (n) out += (char)(acc << (8 - n) | (fill ? (1 << (8 - n)) - 1 : 0));
  return out;
}

// Feeds bits to a layer (the file stays open until the next feed of that
// layer).  tail: bytes appended after the bits, e.g. to control what a
// decoder sees beyond the code.
class BitSource {
 public:
  BitSource() = default;
  ~BitSource() { close_all(); }
  void feed(dec::layer_state &l, const std::string &bits, int fill = 0,
            const std::string &tail = std::string(8, '\0')) {
    int idx = &l == &dec::enhan ? 1 : 0;
    if (fd_[idx] >= 0) ::close(fd_[idx]);
    std::string name = dir_.file(idx ? "enhan.bits" : "base.bits");
    qvtest::write_file(name, pack_bits(bits, fill) + tail);
    fd_[idx] = ::open(name.c_str(), O_RDONLY);
    l.input_file = fd_[idx];
    dec::layer_state *saved = dec::ld;
    dec::ld = &l;
    dec::Initialize_Buffer();
    dec::ld = saved;
  }
  // Bits consumed so far from a layer (within its first 2048-byte window).
  static long consumed(const dec::layer_state &l) { return l.read_pointer * 8 - l.bit_count; }

 private:
  void close_all() {
    for (int &f : fd_)
      if (f >= 0) ::close(f), f = -1;
  }
  qvtest::TempDir dir_;
  int fd_[2] = {-1, -1};
};

// Number of '0'/'1' characters of a bit string.
inline int bit_length(const std::string &bits) {
  int n = 0;
  for (char c : bits) n += c == '0' || c == '1';
  return n;
}

}  // namespace dectest
