// Checker of the cached-bit MPEG-2 coefficient loop: the same blocks, fault
// flags and bit reader states as the reference loop, block after block, on
// long random streams (escapes, end codes, faults, window changes at every
// phase), intra and non-intra blocks, both tables, both scans.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/dsp.h"
#include "decoder/getblk.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "tests/testutil.h"

using namespace dec;

namespace {

using qvtest::Rng;

struct Step {
  short blk[64];
  int fault;
  long read_pointer;
  int bit_count;
  std::uint32_t bit_buffer;
};

// Decodes blocks from the stream until its end is near; kind of block k
// from the seed.  Returns one record per block.  One decoder per run.
struct CoeffRun : dec::Decoder {
  std::vector<Step> run(const std::string &bits, unsigned seed, mpeg2_coeff_fn fn);
};

std::vector<Step> CoeffRun::run(const std::string &bits, unsigned seed, mpeg2_coeff_fn fn) {
  dectest::BitSource src{*this};
  ld = &base;
  base.scalable_mode = 0;
  System_Stream_Flag = 0;
  chroma_format = CHROMA420;
  src.feed(base, bits, 0, std::string(8, '\0'));
  dsp_kernels kernels = dsp_kernels_portable();
  for (int kind = 0; kind < 3; kind++) kernels.mpeg2_block[kind] = fn ? fn[kind] : nullptr;
  dsp = &kernels;
  Rng r{seed};
  for (int i = 0; i < 64; i++) {
    base.intra_quantizer_matrix[i] = 1 + (int)(r.next() % 255);
    base.non_intra_quantizer_matrix[i] = 1 + (int)(r.next() % 255);
  }
  std::vector<Step> out;
  int dc_pred[3] = {0, 0, 0};
  // Until the reader has passed the end of the data.
  while (out.size() < 200000) {
    const unsigned k = r.next();
    intra_vlc_format = (k >> 1) & 1;
    intra_dc_precision = (k >> 2) & 3;
    base.alternate_scan = (k >> 4) & 1;
    base.quantizer_scale = 1 + (int)((k >> 5) % 112);
    Fault_Flag = 0;
    std::memset(base.block[0], 0, sizeof base.block[0]);
    if (k & 1)
      Decode_MPEG2_Intra_Block(0, dc_pred);
    else
      Decode_MPEG2_Non_Intra_Block(0);
    Step s;
    std::memcpy(s.blk, base.block[0], sizeof s.blk);
    s.fault = Fault_Flag;
    s.read_pointer = base.read_pointer;
    s.bit_count = base.bit_count;
    s.bit_buffer = base.bit_buffer;
    out.push_back(s);
    if (base.data_end < BUFFER_SIZE && base.read_pointer >= base.data_end) break;
  }
  return out;
}

TEST(CoeffKernels, SameBlocksAndReaderStates) {
  mpeg2_coeff_fn fast = mpeg2_coefficients_fast_version();
  if (!fast) GTEST_SKIP() << "no fast version in this build";
  for (unsigned seed = 1; seed <= 6; seed++) {
    Rng r{seed * 977};
    std::string bits;
    // Random bytes, with stretches biased toward short codes (many ones)
    // and toward escapes and long codes (many zeros).
    const int bytes = 9000 + (int)(seed * 37);
    for (int i = 0; i < bytes; i++) {
      unsigned v = r.next() & 255;
      if ((i / 500) % 3 == 1) v |= r.next() & 255;
      if ((i / 500) % 3 == 2) v &= r.next() & 255;
      for (int b = 7; b >= 0; b--) bits += (v >> b) & 1 ? '1' : '0';
    }
    std::vector<Step> a = std::make_unique<CoeffRun>()->run(bits, seed, nullptr);
    std::vector<Step> b = std::make_unique<CoeffRun>()->run(bits, seed, fast);
    ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
    ASSERT_GT(a.size(), 1000u);
    for (size_t n = 0; n < a.size(); n++) {
      ASSERT_EQ(0, std::memcmp(a[n].blk, b[n].blk, sizeof a[n].blk)) << "seed " << seed << " block " << n;
      ASSERT_EQ(a[n].fault, b[n].fault) << "block " << n;
      ASSERT_EQ(a[n].read_pointer, b[n].read_pointer) << "block " << n;
      ASSERT_EQ(a[n].bit_count, b[n].bit_count) << "block " << n;
      ASSERT_EQ(a[n].bit_buffer, b[n].bit_buffer) << "block " << n;
    }
  }
}

}  // namespace
