// Decoder unit test helpers: a fixture that owns a fresh decoder (reached
// through its pointer d, which renew points at a new one), a bit source: a
// string of '0'/'1' (spaces ignored) read through the real bit reader of
// the given layer, and the way a call ended (a thrown qv::Exit).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "common/env.h"

#include "decoder/getbits.h"
#include "decoder/decoder.h"
#include "tests/testutil.h"

namespace dectest {

// Each test runs on a decoder of its own, in its start-up state, which the
// fixture owns: d points at it.
struct DecoderTest : ::testing::Test {
  std::unique_ptr<dec::Decoder> owned_decoder = std::make_unique<dec::Decoder>();
  dec::Decoder *d = owned_decoder.get();
};

// Back to the start-up state within a test: the fixture's decoder is
// replaced by a new one.
inline void renew(DecoderTest &t) {
  t.owned_decoder = std::make_unique<dec::Decoder>();
  t.d = t.owned_decoder.get();
}
inline dec::Decoder &renewed(DecoderTest &t) {
  renew(t);
  return *t.d;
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

// Feeds bits to a layer (kept until the next feed of that layer).  tail:
// bytes appended after the bits, e.g. to control what a decoder sees beyond
// the code.
class BitSource {
 public:
  // The decoder of a fixture (also after it was renewed), or a decoder.
  explicit BitSource(DecoderTest &t) : dp_(&t.d) {}
  explicit BitSource(dec::Decoder &d) : self_(&d), dp_(&self_) {}
  void feed(dec::layer_state &l, const std::string &bits, int fill = 0,
            const std::string &tail = std::string(8, '\0')) {
    dec::Decoder &d_ = **dp_;
    int idx = &l == &d_.enhan ? 1 : 0;
    data_[idx] = pack_bits(bits, fill) + tail;
    source_[idx] = std::make_unique<qv::MemorySource>(data_[idx].data(), data_[idx].size());
    l.input = source_[idx].get();
    dec::layer_state *saved = d_.ld;
    d_.ld = &l;
    d_.Initialize_Buffer();
    d_.ld = saved;
  }
  // Bits consumed so far from a layer (within its first 2048-byte window).
  static long consumed(const dec::layer_state &l) { return l.read_pointer * 8 - l.bit_count; }

 private:
  dec::Decoder *self_ = nullptr;
  dec::Decoder *const *dp_;
  std::string data_[2];
  std::unique_ptr<qv::MemorySource> source_[2];
};

// Number of '0'/'1' characters of a bit string.
inline int bit_length(const std::string &bits) {
  int n = 0;
  for (char c : bits) n += c == '0' || c == '1';
  return n;
}

// How a call ended: the qv::Exit it threw, or status 0 without text when it
// returned (as a program that carries on to its normal end).
template <class F>
qv::Exit exit_of(F &&f) {
  try {
    f();
  } catch (const qv::Exit &e) {
    return e;
  }
  return qv::Exit(0, "");
}

inline bool text_matches(const std::string &text, const char *re) {
  return std::regex_search(text, std::regex(re));
}

// A run environment that keeps the log text.
struct LogEnv : qv::Env {
  void log(const char *t) override { text += t; }
  std::string text;
};

}  // namespace dectest

// statement ends with status code and a text in which regex re is found.
#define EXPECT_CORE_EXIT(statement, code, re)                                    \
  do {                                                                           \
    const qv::Exit exit_ = dectest::exit_of([&] { statement; });                 \
    EXPECT_EQ(exit_.status(), code) << #statement << ": " << exit_.text();       \
    EXPECT_TRUE(dectest::text_matches(exit_.text(), re)) << #statement << ": "   \
                                                         << exit_.text();        \
  } while (0)
