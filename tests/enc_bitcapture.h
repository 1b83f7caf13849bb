// Test helpers for the encoder: the encoder object the tests drive, and for
// its bit writer: capture what putbits writes
// into a temporary file and read it back as a string of '0'/'1', and a
// small MSB-first reader over such a string.
#pragma once

#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/env.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "programs/runtime.h"

namespace qvtest {

// The run environment of the unit tests' encoders: the program's (log on
// standard error, the process's break flag, the host's files).
inline qv::Env &test_env() {
  static qvprog::ProgramEnv env;
  return env;
}

// The encoder the unit tests drive: created at the first use, replaced by
// a new one (a fresh start) by fresh_encoder.
inline std::unique_ptr<enc::Encoder> &encoder_slot() {
  static std::unique_ptr<enc::Encoder> e;
  return e;
}
inline enc::Encoder &E() {
  std::unique_ptr<enc::Encoder> &e = encoder_slot();
  if (!e) e = std::make_unique<enc::Encoder>(test_env());
  return *e;
}
inline enc::Encoder &fresh_encoder(bool portable_kernels = false) {
  encoder_slot() = std::make_unique<enc::Encoder>(test_env(), portable_kernels);
  return *encoder_slot();
}

// A fresh quiet encoder with the sequence settings of the bit-level tests:
// w x h, 4:3, 25 frames/s, 5 Mbit/s, vbv 112, Main Profile at Main Level,
// 4:2:0.
inline enc::Encoder &fresh_sequence_encoder(int w, int h) {
  enc::Encoder &e = fresh_encoder();
  e.quiet = 1;
  e.horizontal_size = w;
  e.vertical_size = h;
  e.aspectratio = 2;
  e.frame_rate_code = 3;
  e.frame_rate = 25.0;
  e.bit_rate = 5000000.0;
  e.vbv_buffer_size = 112;
  e.profile = 4;
  e.level = 8;
  e.chroma_format = 1;
  return e;
}

// A sink writing straight to the stdio file f (which stays open and owned
// by the caller), for the encoder's stream or statistics output.
inline qv::ByteSink *file_sink(std::FILE *f) {
  static std::vector<std::unique_ptr<qv::StdioSink>> sinks;
  sinks.push_back(std::make_unique<qv::StdioSink>(f, false));
  return sinks.back().get();
}

// How a call that must end the run ended: the status and text of the
// qv::Exit it threw (status -1 when it returned).
struct RunEnd {
  int status = -1;
  std::string text = "(returned)";
};
template <class F>
RunEnd run_end_of(F f) {
  try {
    f();
  } catch (const qv::Exit &e) {
    return RunEnd{e.status(), e.text()};
  }
  return RunEnd{};
}

class BitCapture {
 public:
  BitCapture() {
    E().outsink = &sink_;
    E().outpos = 0;
    E().initbits();
  }
  ~BitCapture() {
    E().outpos = 0;
    E().outsink = nullptr;
  }
  BitCapture(const BitCapture &) = delete;
  BitCapture &operator=(const BitCapture &) = delete;

  // Complete bytes written so far.
  std::vector<unsigned char> bytes() {
    E().flush_stream();
    return std::vector<unsigned char>(sink_.data.begin(), sink_.data.end());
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
  qv::MemorySink sink_;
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

// The statement ends the run with status and a message that regex (ECMAScript)
// finds.
#define EXPECT_RUN_ENDS(statement, status_, regex_)                        \
  do {                                                                    \
    qvtest::RunEnd end_ = qvtest::run_end_of([&] { statement; });         \
    EXPECT_EQ(end_.status, status_) << end_.text;                         \
    EXPECT_TRUE(std::regex_search(end_.text, std::regex(regex_))) << end_.text; \
  } while (0)
