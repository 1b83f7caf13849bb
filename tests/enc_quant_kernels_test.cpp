// Checker of the quantisers and dequantisers: the versions selected for
// this machine against the portable reference versions, for MPEG-1 and
// MPEG-2, every DC precision, many scales and matrices, on random, sparse,
// threshold and saturating coefficients.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "encoder/encoder.h"
#include "encoder/quantize.h"
#include "tests/testutil.h"

using namespace enc;

namespace {

using qvtest::Rng;

class QuantKernels : public ::testing::Test {
 protected:
  const quant_kernels &q_kernels = encoder_kernels(false).quant;
  // The state of the fast and of the reference versions.
  quant_state fs, rs;
  void set_mpeg1(int m1) { fs.mpeg1 = rs.mpeg1 = m1; }
};

// Matrices: flat 16, a typical intra ramp, extremes 1 and 255, random.
void matrix(int kind, Rng &r, unsigned char m[64]) {
  for (int i = 0; i < 64; i++) {
    switch (kind) {
      case 0: m[i] = 16; break;
      case 1: m[i] = (unsigned char)(8 + (i % 8) + 3 * (i / 8)); break;
      case 2: m[i] = (i & 1) ? 255 : 1; break;
      case 3: m[i] = 1; break;
      case 4: m[i] = 255; break;
      default: m[i] = (unsigned char)r.range(1, 255); break;
    }
  }
}

void block(int kind, Rng &r, short b[64]) {
  for (int i = 0; i < 64; i++) {
    switch (kind) {
      case 0: b[i] = (short)r.range(-2048, 2047); break;
      case 1: b[i] = (r.next() % 6) ? 0 : (short)r.range(-40, 40); break;  // mostly zero
      case 2: b[i] = (short)r.range(-32768, 32767); break;
      case 3: b[i] = (short)((r.next() & 1) ? 32767 : -32768); break;
      case 4: b[i] = 0; break;
      default: b[i] = (short)r.range(-3, 3); break;
    }
  }
}

TEST_F(QuantKernels, MatchReferenceVersions) {
  Rng r{11};
  const int scales[] = {1, 2, 3, 4, 6, 8, 10, 16, 24, 31, 32, 44, 62, 72, 88, 104, 112};
  for (int m1 = 0; m1 < 2; m1++) {
    set_mpeg1(m1);
    for (int mk = 0; mk < 8; mk++)
      for (int mq : scales)
        for (int bk = 0; bk < 6; bk++)
          for (int rep = 0; rep < 4; rep++) {
            unsigned char mat[64];
            short src[64], a[64], b[64];
            matrix(mk, r, mat);
            block(bk, r, src);
            const int dc_prec = rep;
            SCOPED_TRACE(testing::Message() << "mpeg1 " << m1 << " matrix " << mk << " mquant "
                                            << mq << " block " << bk << " dc_prec " << dc_prec);
            std::memcpy(a, src, sizeof a);
            std::memcpy(b, src, sizeof b);
            // In place, as the encoder calls them.
            ASSERT_EQ(q_kernels.quant_non_intra(fs, b, b, mat, mq), quant_non_intra_c(rs, a, a, mat, mq));
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "quant_non_intra";
            std::memcpy(a, src, sizeof a);
            std::memcpy(b, src, sizeof b);
            ASSERT_EQ(q_kernels.quant_intra(fs, b, b, dc_prec, mat, mq),
                      quant_intra_c(rs, a, a, dc_prec, mat, mq));
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "quant_intra";
            // Dequantisers on quantiser output and on raw blocks.
            for (int raw = 0; raw < 2; raw++) {
              short q[64];
              std::memcpy(q, raw ? src : a, sizeof q);
              std::memcpy(a, q, sizeof a);
              std::memcpy(b, q, sizeof b);
              q_kernels.iquant_intra(fs, b, b, dc_prec, mat, mq);
              iquant_intra_c(rs, a, a, dc_prec, mat, mq);
              ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "iquant_intra raw " << raw;
              std::memcpy(a, q, sizeof a);
              std::memcpy(b, q, sizeof b);
              q_kernels.iquant_non_intra(fs, b, b, mat, mq);
              iquant_non_intra_c(rs, a, a, mat, mq);
              ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "iquant_non_intra raw " << raw;
            }
          }
  }
}

// Coefficients right at the quantiser's decision thresholds, where an
// inexact division would be off by one.
TEST_F(QuantKernels, ExactQuotientsAtThresholds) {
  Rng r{12};
  for (int mq = 1; mq <= 112; mq++)
    for (int w : {1, 2, 3, 7, 16, 17, 100, 127, 128, 200, 255}) {
      unsigned char mat[64];
      std::memset(mat, w, sizeof mat);
      short src[64];
      for (int i = 0; i < 64; i++) {
        // 32 |x| + w / 2 near multiples of w * 2 * mq, and of w.
        const int k = r.range(0, 40);
        const long t = (long)k * w * 2 * mq - w / 2 + r.range(-1, 1) * (i & 1 ? 1 : 32);
        int x = (int)((t < 0 ? 0 : t) / 32) + r.range(-1, 1);
        x = x > 32767 ? 32767 : x;
        src[i] = (short)((i & 2) ? -x : x);
      }
      for (int m1 = 0; m1 < 2; m1++) {
        set_mpeg1(m1);
        short a[64], b[64];
        std::memcpy(a, src, sizeof a);
        std::memcpy(b, src, sizeof b);
        ASSERT_EQ(q_kernels.quant_non_intra(fs, b, b, mat, mq), quant_non_intra_c(rs, a, a, mat, mq));
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "w " << w << " mq " << mq;
        std::memcpy(a, src, sizeof a);
        std::memcpy(b, src, sizeof b);
        q_kernels.quant_intra(fs, b, b, 0, mat, mq);
        quant_intra_c(rs, a, a, 0, mat, mq);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "intra w " << w << " mq " << mq;
      }
    }
}

}  // namespace
