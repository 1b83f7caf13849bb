// Checker of the motion estimation kernels: every version in the kernel
// table against the portable reference version, on random pictures, on
// pictures of extreme values and on pictures full of ties, at every
// alignment, half-sample flag combination, block height and limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/motion.h"
#include "tests/testutil.h"

using namespace enc;

namespace {

using qvtest::Rng;

// Picture contents the kernels are checked on.
enum class Fill { Random, Extremes, Binary, Flat255, Ramp, Periodic };

std::vector<unsigned char> picture(int w, int h, Fill fill, unsigned seed) {
  std::vector<unsigned char> p((size_t)w * h);
  Rng r{seed * 7919u + 1};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      unsigned char &v = p[(size_t)y * w + x];
      switch (fill) {
        case Fill::Random: v = (unsigned char)r.next(); break;
        case Fill::Extremes: v = (r.next() & 1) ? 255 : 0; break;
        case Fill::Binary: v = (unsigned char)(100 + (r.next() & 1)); break;  // many ties
        case Fill::Flat255: v = 255; break;
        case Fill::Ramp: v = (unsigned char)(x * 3 + y * 5 + seed); break;
        // A random tile of 7 x 3 (even seeds) or 3 x 7 samples repeated:
        // equal SADs at positions whole tiles apart, in many rings and lines.
        case Fill::Periodic: {
          const int tw = seed & 1 ? 3 : 7, th = seed & 1 ? 7 : 3;
          Rng t{seed * 104729u + (unsigned)(x % tw + tw * (y % th)) * 2654435761u};
          v = (unsigned char)(t.next() & 0x3f);
          break;
        }
      }
    }
  return p;
}

class MotionKernels : public ::testing::Test {
 protected:
  const motion_kernels &fast = encoder_kernels(false).me;
  // What the fast searches derive from announced pictures.
  search_cache cache;
};

TEST_F(MotionKernels, DistortionsAtEveryOffsetAndFlag) {
  constexpr int lx = 64, rows = 20;
  const Fill fills[] = {Fill::Random, Fill::Extremes, Fill::Flat255, Fill::Ramp};
  for (Fill fa : fills)
    for (Fill fb : {Fill::Random, Fill::Extremes})
      for (unsigned seed = 0; seed < 3; seed++) {
        auto a = picture(lx, rows, fa, seed), b = picture(lx, rows, fb, seed + 10),
             m = picture(lx, rows, fb == Fill::Random ? Fill::Extremes : Fill::Random, seed + 20);
        // Inverted reference against the extremes: the largest distortions.
        if (fa == Fill::Flat255 && fb == Fill::Extremes)
          for (auto &v : m) v = 0;
        for (int off = 0; off < 16; off++)
          for (int h : {8, 16})
            for (int flags = 0; flags < 16; flags++) {
              const int hx = flags & 1, hy = (flags >> 1) & 1, hxb = (flags >> 2) & 1,
                        hyb = (flags >> 3) & 1;
              const unsigned char *pa = a.data() + off, *pb = b.data() + 15 - off,
                                  *pm = m.data() + (off * 5) % 16;
              SCOPED_TRACE(testing::Message() << "off " << off << " h " << h << " flags " << flags);
              for (int limit : {0, 1, 255, 700, 3000, 20000, 65280, 65536, 1 << 30})
                ASSERT_EQ(fast.dist1(pa, pm, lx, hx, hy, h, limit),
                          dist1_c(pa, pm, lx, hx, hy, h, limit));
              ASSERT_EQ(fast.dist2(pa, pm, lx, hx, hy, h), dist2_c(pa, pm, lx, hx, hy, h));
              ASSERT_EQ(fast.bdist1(pa, pb, pm, lx, hx, hy, hxb, hyb, h),
                        bdist1_c(pa, pb, pm, lx, hx, hy, hxb, hyb, h));
              ASSERT_EQ(fast.bdist2(pa, pb, pm, lx, hx, hy, hxb, hyb, h),
                        bdist2_c(pa, pb, pm, lx, hx, hy, hxb, hyb, h));
            }
        for (int off = 0; off < 16; off++)
          ASSERT_EQ(fast.variance(a.data() + off, lx), variance_c(a.data() + off, lx));
      }
}

// The whole search: same SAD and same position, at the corners, edges and
// inside, for frame (lx = width) and field (lx = 2 * width) addressing.
TEST_F(MotionKernels, FullSearchSamePositionAndSad) {
  constexpr int W = 96, H = 64;
  struct Case {
    int rx, ry, h;
  };
  const Case cases[] = {{0, 0, 16}, {1, 1, 8},  {3, 3, 16}, {7, 7, 8},  {15, 15, 16},
                        {15, 7, 8}, {4, 0, 16}, {0, 5, 8},  {11, 3, 16}, {2, 13, 16}};
  const Fill fills[] = {Fill::Random, Fill::Binary, Fill::Flat255, Fill::Extremes, Fill::Ramp};
  for (Fill f : fills)
    for (unsigned seed = 0; seed < 2; seed++) {
      auto org = picture(W, H, f, seed), ref = picture(W, H, f, seed + 1),
           cur = picture(W, H, f == Fill::Ramp ? Fill::Ramp : f, seed + 2);
      // Part of the current picture copied from the reference, shifted, so
      // that there is a real best match.
      for (int y = 10; y < 40; y++)
        for (int x = 20; x < 70; x++) cur[y * W + x] = org[(y + 3) * W + x - 2];
      for (const Case &c : cases)
        for (int field = 0; field < 3; field++) {
          // field 0: frame addressing; 1, 2: top and bottom field.
          const int lx = field ? 2 * W : W, ymax = field ? H / 2 : H;
          const int base = field == 2 ? W : 0;
          for (int y0 : {0, 3, ymax / 2 - 4, ymax - c.h})
            for (int x0 : {0, 1, 17, 40, W - 17, W - 16}) {
              const unsigned char *blk = cur.data() + base + x0 + lx * y0;
              int rxp, ryp, fxp, fyp;
              int rs = fullsearch_c(nullptr, org.data() + base, ref.data() + base, blk, lx, x0, y0, c.rx,
                                    c.ry, c.h, W, ymax, &rxp, &ryp);
              fullsearch_fn versions[3] = {fast.fullsearch};
              const int count = 1 + fullsearch_fast_versions(versions + 1);
              for (int v = 0; v < count; v++) {
                int fs = versions[v](&cache, org.data() + base, ref.data() + base, blk, lx, x0, y0, c.rx,
                                     c.ry, c.h, W, ymax, &fxp, &fyp);
                ASSERT_EQ(fs, rs) << "range " << c.rx << "x" << c.ry << " h " << c.h << " at "
                                  << x0 << "," << y0 << " field " << field << " version " << v;
                ASSERT_EQ(fxp, rxp);
                ASSERT_EQ(fyp, ryp);
              }
            }
        }
    }
}

// The search on announced pictures (motion_search_pictures), which skips
// positions by their line sums: same SAD and position as the reference for
// every window clamp at the picture edges, small and large ranges (windows
// of one to four sum vectors, and wider than the bound search takes), both
// block heights, and pictures where many positions share the best SAD.
// A search on a picture that was not announced is checked alongside.
TEST_F(MotionKernels, FullSearchOnAnnouncedPictures) {
  constexpr int W = 144, H = 96;
  struct Case {
    int rx, ry, h;
  };
  const Case cases[] = {{1, 1, 16}, {2, 1, 8},   {3, 3, 8},   {5, 2, 16},  {7, 7, 16},
                        {7, 3, 8},  {15, 15, 16}, {15, 7, 8}, {9, 14, 16}, {0, 6, 8},
                        {6, 0, 16}, {20, 10, 8}, {31, 8, 16}, {32, 4, 8}};
  const Fill fills[] = {Fill::Random, Fill::Binary, Fill::Flat255, Fill::Periodic};
  for (Fill f : fills)
    for (unsigned seed = 0; seed < 2; seed++) {
      auto org = picture(W, H, f, seed), ref = picture(W, H, f, seed + 1),
           other = picture(W, H, f, seed + 5);
      // The current picture: the source moved by (5, -4), so that there is
      // a clear best match, with noise in a third of the lines of a random
      // picture.  A periodic picture is moved by 3 samples along its tile's
      // long side and raised by 1: its best SAD, one per sample, is shared
      // by the positions whole tiles apart, none of them in the two inner
      // rings, and equals their line-sum bound.
      const bool periodic = f == Fill::Periodic;
      const int sx = periodic ? (seed & 1 ? 0 : 3) : -5, sy = periodic ? (seed & 1 ? 3 : 0) : 4;
      std::vector<unsigned char> cur(org.size());
      Rng r{seed + 77};
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          int v = org[(size_t)std::clamp(y + sy, 0, H - 1) * W + std::clamp(x + sx, 0, W - 1)];
          if (f == Fill::Random && y % 3 == 0) v = (v + (int)(r.next() % 9)) & 255;
          if (periodic) v++;
          cur[(size_t)y * W + x] = (unsigned char)v;
        }
      const unsigned char *pics[2] = {org.data(), ref.data()};
      motion_search_pictures(cache, pics, 2, W, H);
      for (const Case &c : cases)
        for (int field = 0; field < 3; field++) {
          const int lx = field ? 2 * W : W, ymax = field ? H / 2 : H;
          const int base = field == 2 ? W : 0;
          for (int y0 : {0, 9, ymax / 2 - 3, ymax - c.h - 2, ymax - c.h})
            for (int x0 : {0, 3, 40, 77, W - 31, W - 16}) {
              const unsigned char *blk = cur.data() + base + x0 + lx * y0;
              for (const unsigned char *o : {org.data(), other.data()}) {
                if (o == other.data() && x0 != 40) continue;
                int rxp, ryp, fxp, fyp;
                const int rs = fullsearch_c(nullptr, o + base, ref.data() + base, blk, lx, x0, y0, c.rx,
                                            c.ry, c.h, W, ymax, &rxp, &ryp);
                fullsearch_fn versions[2];
                const int count = fullsearch_fast_versions(versions);
                for (int v = 0; v < count; v++) {
                  const int fs = versions[v](&cache, o + base, ref.data() + base, blk, lx, x0, y0, c.rx,
                                             c.ry, c.h, W, ymax, &fxp, &fyp);
                  ASSERT_EQ(fs, rs) << "fill " << (int)f << " seed " << seed << " range " << c.rx
                                    << "x" << c.ry << " h " << c.h << " at " << x0 << "," << y0
                                    << " field " << field << " version " << v
                                    << (o == org.data() ? " announced" : " not announced");
                  ASSERT_EQ(fxp, rxp);
                  ASSERT_EQ(fyp, ryp);
                }
              }
            }
        }
      motion_search_pictures(cache, nullptr, 0, W, H);
    }
}

// Each announcement starts its sums anew: a picture changed in place and
// announced again, or another buffer with the same samples, must be
// searched as what it holds now.
TEST_F(MotionKernels, FullSearchOnPicturesAnnouncedAgain) {
  constexpr int W = 96, H = 64;
  // First a flat picture, whose sums keep every position of the changed
  // one from being measured if they were used for it.
  auto org = picture(W, H, Fill::Flat255, 3), ref = picture(W, H, Fill::Random, 4),
       cur = picture(W, H, Fill::Random, 5);
  auto check = [&](const std::vector<unsigned char> &o, const char *what) {
    const unsigned char *pics[1] = {o.data()};
    motion_search_pictures(cache, pics, 1, W, H);
    fullsearch_fn versions[2];
    const int count = fullsearch_fast_versions(versions);
    for (int field = 0; field < 3; field++) {
      const int lx = field ? 2 * W : W, ymax = field ? H / 2 : H, base = field == 2 ? W : 0;
      for (int h : {8, 16})
        for (int x0 : {0, 33, W - 16}) {
          const int y0 = (ymax - h) / 2;
          const unsigned char *blk = cur.data() + base + x0 + lx * y0;
          int rxp, ryp, fxp, fyp;
          const int rs = fullsearch_c(nullptr, o.data() + base, ref.data() + base, blk, lx, x0, y0, 15, 7,
                                      h, W, ymax, &rxp, &ryp);
          for (int v = 0; v < count; v++) {
            const int fs = versions[v](&cache, o.data() + base, ref.data() + base, blk, lx, x0, y0, 15, 7,
                                       h, W, ymax, &fxp, &fyp);
            ASSERT_EQ(fs, rs) << what << " field " << field << " h " << h << " at " << x0;
            ASSERT_EQ(fxp, rxp);
            ASSERT_EQ(fyp, ryp);
          }
        }
    }
  };
  check(org, "first");
  // The current picture copied into the source: the best match moves.
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) org[y * W + x] = cur[y * W + (x + 3) % W];
  check(org, "changed in place");
  const std::vector<unsigned char> copy = org;
  check(copy, "copy");
  org[W * 20 + 40] ^= 0x55;  // one sample only
  check(org, "one sample changed");
}

// The sums are made for a band of picture lines that follows the
// searches.  Searches going down the pictures macroblock row by macroblock
// row as the encoder's do, line by line, upward or jumping, with windows
// that grow on the way, on three announced pictures whose sizes are not
// multiples of 16, in frame and both field addressings, must find what the
// reference finds.
TEST_F(MotionKernels, FullSearchBandsFollowTheSearches) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{144, 96}, {120, 71}};
  enum class Order { MacroblockRows, Lines, Up, Jumps };
  // The searches of a block in the encoder's order: the frame block, the
  // field blocks of a frame picture in both fields (also the upper 16 x 8
  // halves of a field picture's), then the 16 x 16 and lower 16 x 8 blocks
  // of a field picture (field 0: frame addressing; 1, 2: top and bottom
  // field; down: field lines below the block's first).
  struct Kind {
    int field, h, down;
  };
  const Kind kinds[] = {{0, 16, 0}, {1, 8, 0},  {2, 8, 0}, {1, 16, 0},
                        {2, 16, 0}, {1, 8, 8}, {2, 8, 8}};
  fullsearch_fn versions[2];
  const int count = fullsearch_fast_versions(versions);
  for (const Size sz : sizes)
    for (Order order : {Order::MacroblockRows, Order::Lines, Order::Up, Order::Jumps}) {
      const int W = sz.w, H = sz.h, fh = H / 2;
      const std::vector<unsigned char> pics[3] = {picture(W, H, Fill::Random, 1),
                                                  picture(W, H, Fill::Periodic, 2),
                                                  picture(W, H, Fill::Binary, 3)};
      // The current picture: the first one moved by (2, 3).
      std::vector<unsigned char> cur(pics[0].size());
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cur[(size_t)y * W + x] = pics[0][(size_t)std::min(y + 3, H - 1) * W + std::max(x - 2, 0)];
      const unsigned char *announce[3] = {pics[0].data(), pics[1].data(), pics[2].data()};
      motion_search_pictures(cache, announce, 3, W, H);
      std::vector<int> rows;  // frame lines of the searched blocks, in order
      for (int y = 0; y + 16 <= H; y += order == Order::Lines ? 3 : 16) rows.push_back(y);
      if (order == Order::Up) std::reverse(rows.begin(), rows.end());
      if (order == Order::Jumps) rows = {40, 8, 48, 0, 33, 17, H - 16, 24, 25};
      for (size_t n = 0; n < rows.size(); n++) {
        const int y = rows[n];
        // Windows of 15 x 7, then 15 x 15, then 31 x 24 positions each way.
        const int rx = n < rows.size() / 2 ? 15 : 31 - 16 * (n % 2),
                  ry = n < rows.size() / 3 ? 7 : n % 2 ? 15 : 24;
        for (int x0 : {3, W - 16})
          for (int k = 0; k < 3; k++)
            for (const Kind &kind : kinds) {
              const int field = kind.field, h = kind.h;
              const int lx = field ? 2 * W : W, ymax = field ? fh : H,
                        y0 = (field ? y / 2 : y) + kind.down;
              if (y0 + h > ymax) continue;
              const int base = field == 2 ? W : 0;
              const unsigned char *o = pics[k].data() + base,
                                  *blk = cur.data() + base + x0 + lx * y0;
              int rxp, ryp, fxp, fyp;
              const int rs = fullsearch_c(nullptr, o, o, blk, lx, x0, y0, rx, ry, h, W, ymax, &rxp, &ryp);
              for (int v = 0; v < count; v++) {
                const int fs = versions[v](&cache, o, o, blk, lx, x0, y0, rx, ry, h, W, ymax, &fxp, &fyp);
                ASSERT_EQ(fs, rs) << W << "x" << H << " order " << (int)order << " line " << y
                                  << " at " << x0 << " picture " << k << " field " << field
                                  << " h " << h << " version " << v;
                ASSERT_EQ(fxp, rxp);
                ASSERT_EQ(fyp, ryp);
              }
            }
      }
      motion_search_pictures(cache, nullptr, 0, W, H);
    }
}

}  // namespace
