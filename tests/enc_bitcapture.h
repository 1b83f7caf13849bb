// Test helpers for the encoder's bit writer: capture what putbits writes
// into a temporary file and read it back as a string of '0'/'1', and a
// small MSB-first reader over such a string.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/global.h"
#include "encoder/putbits.h"

namespace qvtest {

class BitCapture {
 public:
  BitCapture() {
    f_ = std::tmpfile();
    if (!f_) throw std::runtime_error("tmpfile failed");
    enc::outfile = f_;
    enc::initbits();
  }
  ~BitCapture() {
    enc::outfile = nullptr;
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
    int pending = 8 - enc::outcnt;
    for (int i = pending - 1; i >= 0; i--) s += (enc::outbfr >> i & 1) ? '1' : '0';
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
