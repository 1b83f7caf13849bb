// Checker of the forward DCT and of the prediction subtraction / addition:
// the versions selected for this machine against the portable reference
// versions, on random, extreme and specially rounded inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "encoder/fdctref.h"
#include "encoder/encoder.h"
#include "encoder/transfrm.h"
#include "tests/testutil.h"

using namespace enc;

namespace {

using qvtest::Rng;

class TransformKernels : public ::testing::Test {
 protected:
  const transfrm_kernels &tr_kernels = encoder_kernels(false).tr;
};

// The selected version and every fast version against the reference.
void check_fdct(const short in[64], int n) {
  fdct_fn versions[3] = {fdct};
  const int count = 1 + fdct_fast_versions(versions + 1);
  short a[64];
  std::memcpy(a, in, sizeof a);
  fdct_c(a);
  for (int v = 0; v < count; v++) {
    short b[64];
    std::memcpy(b, in, sizeof b);
    versions[v](b);
    for (int i = 0; i < 64; i++)
      ASSERT_EQ(b[i], a[i]) << "case " << n << " version " << v << " index " << i;
  }
}

TEST_F(TransformKernels, ForwardDct) {
  const int ranges[][2] = {{-255, 255}, {-2, 2}, {0, 255}, {-2048, 2047}, {-32768, 32767}};
  Rng r{3};
  int n = 0;
  for (const auto &rg : ranges)
    for (int k = 0; k < 3000; k++, n++) {
      short blk[64];
      for (short &c : blk) c = (short)r.range(rg[0], rg[1]);
      check_fdct(blk, n);
    }
  // Extremes: constant blocks, +-255 checkerboards and stripes, single
  // samples (exact halves after the transform are rounded down).
  for (int v : {-32768, -256, -255, -1, 0, 1, 2, 4, 255, 32767}) {
    short blk[64];
    for (short &c : blk) c = (short)v;
    check_fdct(blk, n++);
    for (int i = 0; i < 64; i++) blk[i] = (short)(((i >> 3) + i) & 1 ? v : -v);
    check_fdct(blk, n++);
    for (int i = 0; i < 64; i++) blk[i] = (short)((i & 8) ? v : 0);
    check_fdct(blk, n++);
    for (int p = 0; p < 64; p++) {
      std::memset(blk, 0, sizeof blk);
      blk[p] = (short)v;
      check_fdct(blk, n++);
    }
  }
}

TEST_F(TransformKernels, SubAndAddPredictionAndSubFdct) {
  Rng r{5};
  for (int lx : {8, 16, 720, 1440})
    for (int off = 0; off < 16; off++)
      for (int k = 0; k < 40; k++) {
        std::vector<unsigned char> pred((size_t)lx * 8 + 32), cur(pred.size());
        const bool extreme = k % 4 == 0;
        for (auto &v : pred) v = extreme ? (r.next() & 1) * 255 : (unsigned char)r.next();
        for (auto &v : cur) v = extreme ? (r.next() & 1) * 255 : (unsigned char)r.next();
        short a[64], b[64];
        sub_pred_c(pred.data() + off, cur.data() + off, lx, a);
        tr_kernels.sub_pred(pred.data() + off, cur.data() + off, lx, b);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "sub_pred lx " << lx << " off " << off;
        // Residuals as the inverse DCT leaves them (-256..255), and beyond
        // it as far as the clip table reaches.
        for (short &c : a) c = (short)(extreme ? ((r.next() & 1) ? 255 : -256) : r.range(-384, 384));
        // Residual and forward DCT in one.
        short fa[64], fb[64];
        sub_pred_c(pred.data() + off, cur.data() + off, lx, fa);
        fdct_c(fa);
        tr_kernels.sub_fdct(pred.data() + off, cur.data() + off, lx, fb);
        ASSERT_EQ(0, std::memcmp(fa, fb, sizeof fa)) << "sub_fdct lx " << lx << " off " << off;
        std::vector<unsigned char> ca = cur, cb = cur;
        add_pred_c(pred.data() + off, ca.data() + off, lx, a);
        tr_kernels.add_pred(pred.data() + off, cb.data() + off, lx, a);
        ASSERT_EQ(ca, cb) << "add_pred lx " << lx << " off " << off;
      }
}

}  // namespace
