// Decoder unit test helpers: a fixture that is a fresh decoder (its members
// are reached unqualified from the tests), and a bit source: a string of
// '0'/'1' (spaces ignored) is written to a temporary file and read through
// the real bit reader of the given layer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <string>

#include "decoder/getbits.h"
#include "decoder/decoder.h"
#include "tests/testutil.h"

namespace dectest {

// Each test runs on a decoder of its own, in its start-up state.
struct DecoderTest : ::testing::Test, dec::Decoder {};

// Back to the start-up state within a test: the decoder part of a fixture
// is replaced by a new decoder.
inline void renew(dec::Decoder &d) {
  d.~Decoder();
  new (&d) dec::Decoder();
}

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
  explicit BitSource(dec::Decoder &d) : d_(d) {}
  ~BitSource() { close_all(); }
  void feed(dec::layer_state &l, const std::string &bits, int fill = 0,
            const std::string &tail = std::string(8, '\0')) {
    int idx = &l == &d_.enhan ? 1 : 0;
    if (fd_[idx] >= 0) ::close(fd_[idx]);
    std::string name = dir_.file(idx ? "enhan.bits" : "base.bits");
    qvtest::write_file(name, pack_bits(bits, fill) + tail);
    fd_[idx] = ::open(name.c_str(), O_RDONLY);
    l.input_file = fd_[idx];
    dec::layer_state *saved = d_.ld;
    d_.ld = &l;
    d_.Initialize_Buffer();
    d_.ld = saved;
  }
  // Bits consumed so far from a layer (within its first 2048-byte window).
  static long consumed(const dec::layer_state &l) { return l.read_pointer * 8 - l.bit_count; }

 private:
  void close_all() {
    for (int &f : fd_)
      if (f >= 0) ::close(f), f = -1;
  }
  dec::Decoder &d_;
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
