// Checker of the decoder's kernels: every entry of the kernel table
// against the portable reference version, for all half-sample flags, both
// averaging modes, block widths 16 and 8, strips of them (and others),
// heights 4, 8 and 16,
// field and frame line distances, all alignments, random and extreme
// samples; block addition and saturation on random and saturating blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/idct.h"
#include "common/predict.h"
#include "decoder/dsp.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/store.h"
#include "tests/testutil.h"

using namespace dec;

namespace {

using qvtest::Rng;

class DspKernels : public dectest::DecoderTest {
 protected:
  // The kernels this machine runs best, against the reference ones.
  void SetUp() override { d->dsp = &dsp_kernels_best(); }
};

TEST_F(DspKernels, PredictionCopies) {
  constexpr int W = 96, H = 40;
  Rng r{21};
  for (int fill = 0; fill < 3; fill++) {
    std::vector<unsigned char> src(W * H), dst0(W * H);
    for (auto &v : src) v = fill == 0 ? (unsigned char)r.next() : fill == 1 ? (r.next() & 1) * 255 : 255;
    for (auto &v : dst0) v = fill == 2 ? 0 : (unsigned char)r.next();
    for (int xh = 0; xh < 2; xh++)
      for (int yh = 0; yh < 2; yh++)
        for (int avg = 0; avg < 2; avg++)
          for (int w : {16, 8, 4, 24, 40, 48, 12})
            for (int h : {4, 8, 16})
              for (int field = 0; field < 2; field++)
                for (int off = 0; off < 17; off++) {
                  // frame: lx = lx2 = W; field: lines of one parity (lx2 = 2W),
                  // interpolation over the same field (lx = 2W) or, for frame
                  // prediction as two field passes, over frame lines (lx = W).
                  const int lx2 = field ? 2 * W : W, lx = (field && (off & 1)) ? W : lx2;
                  if ((h - 1) * lx2 + lx + 1 + off + w >= W * H) continue;
                  std::vector<unsigned char> a = dst0, b = dst0;
                  qv::pred_copy_kernels_for(true).copy[xh][yh][avg](src.data() + off, a.data() + off / 2, lx, lx2, w, h);
                  d->dsp->pred[xh][yh][avg](src.data() + off, b.data() + off / 2, lx, lx2, w, h);
                  ASSERT_EQ(a, b) << "xh " << xh << " yh " << yh << " avg " << avg << " w " << w
                                  << " h " << h << " field " << field << " off " << off;
                }
  }
}

TEST_F(DspKernels, BlockStoresAndSaturation) {
  Rng r{22};
  for (int n = 0; n < 3000; n++) {
    const int iincr = (n & 1) ? 16 : 45;
    std::vector<unsigned char> pic(8 * iincr + 8);
    for (auto &v : pic) v = (n % 5 == 0) ? (r.next() & 1) * 255 : (unsigned char)r.next();
    short blk[64];
    const int kind = n % 4;  // random, zero, single 63 entry, extremes
    for (int i = 0; i < 64; i++)
      blk[i] = kind == 0 ? (short)r.range(-256, 255)
               : kind == 3 ? (short)((r.next() & 1) ? 255 : -256)
                           : 0;
    if (kind == 2) blk[63] = (short)((n & 4) ? 1 : -1);
    for (int put = 0; put < 2; put++) {
      std::vector<unsigned char> a = pic, b = pic;
      (put ? put_block_c : add_block_c)(blk, a.data() + (n % 8), iincr);
      (put ? d->dsp->put_block : d->dsp->add_block)(blk, b.data() + (n % 8), iincr);
      ASSERT_EQ(a, b) << "case " << n << (put ? " put" : " add");
    }
    // Saturation of coefficients of any 16-bit value.
    short sa[64], sb[64];
    for (int i = 0; i < 64; i++)
      sa[i] = kind == 1 ? 0 : kind == 3 ? (short)((r.next() & 1) ? 32767 : -32768)
                                        : (short)r.range(-3000, 3000);
    std::memcpy(sb, sa, sizeof sa);
    ASSERT_EQ(d->dsp->zero_block(sa), zero_block_c(sa)) << "zero_block case " << n;
    ASSERT_EQ(d->dsp->zero_block(blk), zero_block_c(blk)) << "zero_block case " << n;
    saturate_c(sa);
    d->dsp->saturate(sb);
    ASSERT_EQ(0, std::memcmp(sa, sb, sizeof sa)) << "saturate case " << n;
  }
}

TEST_F(DspKernels, ZeroBlock) {
  for (int pos = -1; pos < 64; pos++)
    for (int v : {1, -1, 256, -32768}) {
      short blk[64] = {};
      if (pos >= 0) blk[pos] = (short)v;
      ASSERT_EQ(d->dsp->zero_block(blk), zero_block_c(blk)) << pos;
      ASSERT_EQ(zero_block_c(blk), pos < 0);
    }
}

TEST_F(DspKernels, ClearBlockTouchesOnlyItsBlock) {
  short blks[3][64];
  for (auto &b : blks)
    for (short &v : b) v = -7;
  d->dsp->clear_block(blks[1]);
  for (int i = 0; i < 64; i++) {
    ASSERT_EQ(blks[0][i], -7);
    ASSERT_EQ(blks[1][i], 0);
    ASSERT_EQ(blks[2][i], -7);
  }
}

}  // namespace

namespace {

// The one-kernel reconstruction (saturation, transform, addition or
// placement) against the reference steps one after the other, on random
// coefficient ranges and densities, flat results (DC only, last
// coefficient +-1 alone) and extreme samples under the block.
TEST_F(DspKernels, ReconstructionInOneKernel) {
  init_idct();
  Rng r{11};
  const int ranges[][2] = {{-16, 16}, {-2048, 2047}, {-16383, 16383}, {-32768, 32767}};
  for (int sat = 0; sat < 2; sat++)
    for (int add = 0; add < 2; add++) {
      idct_store_fn fn = d->dsp->idct_store[sat][add];
      if (!fn) GTEST_SKIP() << "no one-kernel reconstruction in this build";
      for (int n = 0; n < 6000; n++) {
        short blk[64] = {};
        const auto &rg = ranges[n % 4];
        switch (n % 5) {
          case 0:  // dense
            for (short &c : blk) c = (short)r.range(rg[0], rg[1]);
            break;
          case 1:  // sparse
            for (int k = r.range(1, 4); k > 0; k--) blk[r.next() % 64] = (short)r.range(rg[0], rg[1]);
            break;
          case 2:  // DC only
            blk[0] = (short)r.range(rg[0], rg[1]);
            break;
          case 3:  // the last coefficient, with or without a DC
            blk[63] = (short)(r.next() & 1 ? 1 : -1);
            if (n & 8) blk[0] = (short)r.range(-4, 4);
            break;
          default:  // nothing (intra blocks can be all zero)
            break;
        }
        const int stride = 24;
        unsigned char pic[8 * stride], want[8 * stride];
        for (int i = 0; i < 8 * stride; i++)
          pic[i] = (unsigned char)(n % 7 == 0 ? (r.next() & 1 ? 255 : 0) : r.next());
        std::memcpy(want, pic, sizeof pic);
        short a[64], b[64];
        std::memcpy(a, blk, sizeof a);
        std::memcpy(b, blk, sizeof b);
        if (sat) saturate_c(a);
        idct_c(a);
        (add ? add_block_c : put_block_c)(a, want + 3, stride);
        fn(b, pic + 3, stride);
        ASSERT_EQ(0, std::memcmp(pic, want, sizeof pic))
            << "saturate " << sat << " add " << add << " case " << n;
      }
    }
}

// The flat-block shortcut of both kernel tables against the whole
// transform and store, for every DC value, the last coefficient -1, 0 or
// 1 (the decoder meets 0 and 1) and both kinds of store, over random and
// extreme samples: where dc_block_is_flat accepts a block, the shortcut
// writes what the transform writes and leaves the block cleared.
TEST_F(DspKernels, FlatBlockShortcut) {
  Rng r{17};
  const dsp_kernels *tables[] = {&dsp_kernels_portable(), &dsp_kernels_best()};
  int rejected = 0;
  for (int last = -1; last <= 1; last++)
    for (int dc = -2048; dc <= 2047; dc++) {
      short ref[64] = {};
      ref[0] = (short)dc;
      ref[63] = (short)last;
      idct_c(ref);
      bool constant = true;
      for (short v : ref) constant = constant && v == ref[0];
      if (!dc_block_is_flat(dc, last)) {
        rejected++;
        continue;
      }
      ASSERT_TRUE(constant) << "dc " << dc << " last " << last;
      ASSERT_EQ(ref[0], dc_block_value(dc)) << "dc " << dc;
      for (int add = 0; add < 2; add++) {
        const int stride = 24;
        unsigned char pic[8 * stride], want[8 * stride];
        for (int i = 0; i < 8 * stride; i++)
          pic[i] = (unsigned char)(dc % 5 == 0 ? (r.next() & 1 ? 255 : 0) : r.next());
        std::memcpy(want, pic, sizeof pic);
        (add ? add_block_c : put_block_c)(ref, want + 5, stride);
        for (const dsp_kernels *k : tables) {
          unsigned char got[8 * stride];
          std::memcpy(got, pic, sizeof pic);
          short blk[64] = {};
          blk[0] = (short)dc;
          blk[63] = (short)last;
          k->dc_store_clear[add](blk, got + 5, stride);
          ASSERT_EQ(0, std::memcmp(got, want, sizeof got))
              << "dc " << dc << " last " << last << " add " << add;
          ASSERT_TRUE(zero_block_c(blk));
        }
      }
    }
  // Only the residues 3, 4 and 5 with a last coefficient.
  EXPECT_EQ(rejected, 2 * 3 * 512);
}

}  // namespace

namespace {

// The writers' chroma upsampling and colour conversion against the
// reference versions: planes and lines of many sizes (edges where the taps
// are clamped, widths that leave a remainder after eight samples), random
// and extreme samples, both vertical modes and both horizontal filters,
// every coefficient row, RGB and TGA byte order.
TEST_F(DspKernels, UpsamplingAndColourConversion) {
  Rng r{31};
  auto fill = [&](std::vector<unsigned char> &v, int kind) {
    for (auto &x : v)
      x = kind == 0   ? (unsigned char)r.next()
          : kind == 1 ? (unsigned char)((r.next() & 1) * 255)
                      : (unsigned char)(r.next() & 1 ? 16 : 240);
  };
  for (int kind = 0; kind < 3; kind++)
    for (int w : {1, 3, 8, 11, 16, 19, 24, 37})
      for (int h : {2, 4, 6, 10}) {
        std::vector<unsigned char> src((size_t)w * h);
        fill(src, kind);
        for (bool progressive : {true, false}) {
          std::vector<unsigned char> a((size_t)w * 2 * h, 7), b = a;
          upsample_v_c(src.data(), a.data(), w, h, progressive);
          d->dsp->upsample_v(src.data(), b.data(), w, h, progressive);
          ASSERT_EQ(a, b) << "vertical w " << w << " h " << h << " progressive " << progressive;
        }
        for (bool mpeg2 : {true, false}) {
          std::vector<unsigned char> a((size_t)w * 2 * h, 7), b = a;
          upsample_h_c(src.data(), a.data(), w, h, mpeg2);
          d->dsp->upsample_h(src.data(), b.data(), w, h, mpeg2);
          ASSERT_EQ(a, b) << "horizontal w " << w << " lines " << h << " mpeg2 " << mpeg2;
        }
      }
  for (int kind = 0; kind < 3; kind++)
    for (int n : {1, 7, 8, 9, 16, 45})
      for (const auto &coef : Inverse_Table_6_9)
        for (bool tga : {false, true}) {
          std::vector<unsigned char> y(n), u(n), v(n);
          fill(y, kind);
          fill(u, kind);
          fill(v, (kind + 1) % 3);
          std::vector<unsigned char> a(3 * (size_t)n), b(3 * (size_t)n);
          rgb_line_c(y.data(), u.data(), v.data(), a.data(), n, coef, tga);
          d->dsp->rgb_line(y.data(), u.data(), v.data(), b.data(), n, coef, tga);
          ASSERT_EQ(a, b) << "rgb n " << n << " tga " << tga << " kind " << kind;
        }
}

}  // namespace
