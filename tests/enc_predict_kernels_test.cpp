// Checker of the encoder's prediction copies: pred_comp of an encoder on the
// fast kernels against one on the portable kernels, for every vector parity
// (half-sample flags, negative vectors), storing and averaging, widths 16,
// 8 and 4, heights 4, 8 and 16, frame and field line distances, random and
// extreme samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "encoder/encoder.h"
#include "tests/enc_bitcapture.h"
#include "tests/testutil.h"

using namespace enc;

namespace {

using qvtest::Rng;

TEST(PredictKernels, PredCompMatchesReference) {
  enc::Encoder portable(qvtest::test_env(), true), fast(qvtest::test_env(), false);
  constexpr int W = 80, H = 72;
  Rng r{41};
  for (int fill = 0; fill < 3; fill++) {
    std::vector<unsigned char> src(W * H), dst0(W * H);
    for (auto &v : src) v = fill == 0 ? (unsigned char)r.next() : fill == 1 ? (r.next() & 1) * 255 : 255;
    for (auto &v : dst0) v = fill == 2 ? 0 : (unsigned char)r.next();
    for (int lx : {W, 2 * W})
      for (int w : {16, 8, 4})
        for (int h : {4, 8, 16})
          for (int dy = -5; dy <= 5; dy++)
            for (int dx = -5; dx <= 5; dx++)
              for (int average = 0; average < 2; average++) {
                const int x = 20 + (dx & 7), y = 4;  // all alignments of the destination
                std::vector<unsigned char> a = dst0, b = dst0;
                portable.pred_comp(src.data(), a.data(), lx, w, h, x, y, dx, dy, average);
                fast.pred_comp(src.data(), b.data(), lx, w, h, x, y, dx, dy, average);
                ASSERT_EQ(a, b) << "lx " << lx << " w " << w << " h " << h << " vector " << dx
                                << "," << dy << " average " << average;
              }
  }
}

}  // namespace
