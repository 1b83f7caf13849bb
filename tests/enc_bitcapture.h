// Test helpers for the encoder: the encoder object the tests drive, and for
// its bit writer: capture what putbits writes
// into a temporary file and read it back as a string of '0'/'1', and a
// small MSB-first reader over such a string.
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/putbits.h"

namespace qvtest {

// The encoder the unit tests drive: created at the first use, replaced by
// a new one (a fresh start) by fresh_encoder.
inline std::unique_ptr<enc::Encoder> &encoder_slot() {
  static std::unique_ptr<enc::Encoder> e;
  return e;
}
inline enc::Encoder &E() {
  std::unique_ptr<enc::Encoder> &e = encoder_slot();
  if (!e) e = std::make_unique<enc::Encoder>();
  return *e;
}
inline enc::Encoder &fresh_encoder(bool portable_kernels = false) {
  encoder_slot() = std::make_unique<enc::Encoder>(portable_kernels);
  return *encoder_slot();
}

class BitCapture {
 public:
  BitCapture() {
    f_ = std::tmpfile();
    if (!f_) throw std::runtime_error("tmpfile failed");
    E().outfile = f_;
    E().initbits();
  }
  ~BitCapture() {
    E().outfile = nullptr;
    std::fclose(f_);
  }
  BitCapture(const BitCapture &) = delete;
  BitCapture &operator=(const BitCapture &) = delete;

  // Complete bytes written to the file so far.
  std::vector<unsigned char> bytes() {
    std::fflush(f_);
    long pos = std::ftell(f_);
    std::vector<unsigned char> v((size_t)pos);
    std::rewind(f_);
    if (pos > 0 && std::fread(v.data(), 1, v.size(), f_) != v.size())
      throw std::runtime_error("read back failed");
    std::fseek(f_, 0, SEEK_END);
    return v;
  }
  // Every bit written, the pending partial byte included.
  std::string bits() {
    std::string s;
    for (unsigned char b : bytes())
      for (int i = 7; i >= 0; i--) s += (b >> i & 1) ? '1' : '0';
    int pending = 8 - E().outcnt;
    for (int i = pending - 1; i >= 0; i--) s += (E().outbfr >> i & 1) ? '1' : '0';
    return s;
  }

 private:
  std::FILE *f_;
};

// MSB-first reader over a '0'/'1' string.
class BitString {
 public:
  explicit BitString(std::string s) : s_(std::move(s)) {}
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; i++) {
      if (pos_ >= s_.size()) throw std::out_of_range("read past the end");
      v = v << 1 | (s_[pos_++] == '1');
    }
    return v;
  }
  void align() { pos_ = (pos_ + 7) / 8 * 8; }
  size_t pos() const { return pos_; }
  size_t left() const { return s_.size() - pos_; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace qvtest
