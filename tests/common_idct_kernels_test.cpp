// Checker of the inverse DCT: every fast version this machine runs against
// the portable reference version, on random, sparse, single-coefficient,
// DC-only and saturating blocks; and every fast version of the one-kernel
// reconstruction (saturation, transform, addition or placement) against
// the reference steps, on a table of block kinds that reaches each of its
// shortcuts and their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/idct.h"
#include "tests/testutil.h"

namespace {

using qvtest::Rng;

// Runs the reference and every fast version on the block and compares all
// 64 results.
void check(const short in[64], const char *what, int n) {
  idct_fn fast[2];
  const int versions = idct_fast_versions(fast);
  if (!versions) GTEST_SKIP() << "no fast version in this build";
  short a[64];
  std::memcpy(a, in, sizeof a);
  idct_c(a);
  for (int v = 0; v < versions; v++) {
    short b[64];
    std::memcpy(b, in, sizeof b);
    fast[v](b);
    for (int i = 0; i < 64; i++)
      ASSERT_EQ(b[i], a[i]) << what << " case " << n << " version " << v << " index " << i;
  }
}

class IdctKernels : public ::testing::Test {
 protected:
  void SetUp() override { init_idct(); }
};

TEST_F(IdctKernels, RandomBlocks) {
  // Coefficient ranges: dequantised (-2048..2047), small, full 16 bits.
  const int ranges[][2] = {{-2048, 2047}, {-16, 16}, {-32768, 32767}};
  Rng r{1};
  for (const auto &rg : ranges)
    for (int n = 0; n < 4000; n++) {
      short blk[64];
      const int density = n % 4;  // every coefficient, half, an eighth, 1/32
      for (short &c : blk) {
        bool keep = density == 0 || (r.next() % (density == 1 ? 2 : density == 2 ? 8 : 32)) == 0;
        c = keep ? (short)r.range(rg[0], rg[1]) : 0;
      }
      check(blk, "random", n);
    }
}

TEST_F(IdctKernels, SingleCoefficients) {
  const int values[] = {1, -1, 2, -2, 255, -256, 2047, -2048, 32767, -32768};
  for (int pos = 0; pos < 64; pos++)
    for (int v : values) {
      short blk[64] = {};
      blk[pos] = (short)v;
      check(blk, "single", pos);
      blk[0] = (short)(v > 0 ? -v : v);  // with a DC of the other sign
      check(blk, "single+dc", pos);
    }
}

TEST_F(IdctKernels, DcOnlyEveryValue) {
  for (int v = -32768; v <= 32767; v += 7) {
    short blk[64] = {};
    blk[0] = (short)v;
    check(blk, "dc", v);
  }
}

TEST_F(IdctKernels, SaturatingPatterns) {
  // Signs chosen so that the intermediate sums grow as far as they can (and
  // wrap): all combinations of +-32767 / -32768 by row and column parity.
  Rng r{7};
  for (int n = 0; n < 2000; n++) {
    short blk[64];
    const unsigned pat = r.next();
    for (int i = 0; i < 64; i++) {
      const int bit = (pat >> ((i / 8 + (i % 8) * (n % 3 + 1)) % 31)) & 1;
      const int big = n & 1 ? 32767 : 2047;
      blk[i] = (short)(bit ? big : -big - 1);
    }
    if (n % 5 == 0) blk[r.next() % 64] = 0;
    check(blk, "extreme", n);
  }
}

// ---- The one-kernel reconstruction ----------------------------------------

// The reference steps one after the other: with sat, the saturation of
// MPEG-2 coefficients to -2048..2047 and the mismatch control (an even sum
// toggles the lowest bit of the last coefficient); the transform; the
// results added to the samples at dst (add) or placed around 128, clipped.
void reference_store(const short in[64], bool sat, bool add, unsigned char *dst, int stride) {
  short b[64];
  std::memcpy(b, in, sizeof b);
  if (sat) {
    int sum = 0;
    for (short &c : b) sum += c = (short)std::clamp((int)c, -2048, 2047);
    if (sum % 2 == 0) b[63] ^= 1;
  }
  idct_c(b);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      unsigned char &d = dst[y * stride + x];
      d = (unsigned char)std::clamp(b[8 * y + x] + (add ? d : 128), 0, 255);
    }
}

// Raster positions by row and column: rows r0..r1, columns c0..c1.
constexpr std::uint64_t area(int r0, int r1, int c0, int c1) {
  std::uint64_t m = 0;
  for (int r = r0; r <= r1; r++)
    for (int c = c0; c <= c1; c++) m |= 1ull << (8 * r + c);
  return m;
}
constexpr std::uint64_t kLast = 1ull << 63;

// A kind of block: up to two groups of coefficients, each a number of
// random places within a set of positions (the last position left out),
// and the last coefficient: none, 1 or -1, or any other value; and how
// many blocks of each range of values to check.  The kinds of the
// shortcuts get many: a wrong rounding in them shows only in the few
// blocks whose sums fall on a multiple of the final divisor.
enum class Last { kNone, kOne, kOther };
struct Group {
  std::uint64_t where;
  int min, max;
};
struct BlockKind {
  const char *name;
  Group a, b;
  Last last;
  int cases;
};
const BlockKind kBlockKinds[] = {
    // One value everywhere, or the first-row shortcut with a constant row.
    {"dc only", {1, 1, 1}, {}, Last::kNone, 300},
    {"dc and last +-1", {1, 1, 1}, {}, Last::kOne, 3000},
    {"last +-1 alone", {}, {}, Last::kOne, 10},
    // The first-row shortcut, and what must leave it.
    {"first row", {area(0, 0, 0, 7), 1, 8}, {}, Last::kNone, 3000},
    {"first row and last +-1", {area(0, 0, 0, 7), 1, 8}, {}, Last::kOne, 10000},
    {"first row and another last", {area(0, 0, 0, 7), 1, 8}, {}, Last::kOther, 300},
    {"first row and one more", {area(0, 0, 0, 7), 0, 8}, {area(1, 7, 0, 7) & ~kLast, 1, 1}, Last::kOne, 1000},
    {"first row and one more, no last", {area(0, 0, 0, 7), 0, 8}, {area(1, 7, 0, 7) & ~kLast, 1, 1}, Last::kNone, 1000},
    // The top-left corner shortcut, and what must leave it.
    {"top-left 4x4", {area(0, 3, 0, 3), 1, 16}, {}, Last::kNone, 10000},
    {"top-left 4x4 and last +-1", {area(0, 3, 0, 3), 1, 16}, {}, Last::kOne, 20000},
    {"top-left 4x4 and another last", {area(0, 3, 0, 3), 1, 16}, {}, Last::kOther, 300},
    {"top-left 4x4 and one more", {area(0, 3, 0, 3), 1, 16}, {~area(0, 3, 0, 3) & ~kLast, 1, 1}, Last::kOne, 1000},
    // Other sparse blocks and dense ones.
    {"first column and last +-1", {area(0, 7, 0, 0), 1, 8}, {}, Last::kOne, 300},
    {"rows 0-3 and last +-1", {area(0, 3, 0, 7), 1, 32}, {}, Last::kOne, 300},
    {"columns 0-3 and last +-1", {area(0, 7, 0, 3), 1, 32}, {}, Last::kOne, 300},
    {"low and high", {area(0, 1, 0, 1), 1, 4}, {area(4, 7, 4, 7) & ~kLast, 1, 3}, Last::kNone, 300},
    {"half", {~kLast, 24, 40}, {}, Last::kNone, 300},
    {"dense", {~kLast, 63, 63}, {}, Last::kOther, 300},
};

// Coefficient values: uniform within a range, or only its two ends.
struct Values {
  int lo, hi;
  bool ends;
};
const Values kValues[] = {{-16, 16, false},
                          {-2048, 2047, false},
                          {-2048, 2047, true},
                          {-32768, 32767, false},
                          {-32768, 32767, true}};

short value(Rng &r, const Values &v) {
  if (v.ends) return (short)(r.next() & 1 ? v.hi : v.lo);
  return (short)r.range(v.lo, v.hi);
}

void place(Rng &r, const Group &g, const Values &v, short blk[64]) {
  int where[63], n = 0;
  for (int i = 0; i < 63; i++)
    if (g.where >> i & 1) where[n++] = i;
  if (!n) return;
  for (int k = r.range(g.min, g.max); k > 0; k--) {
    short c;
    do c = value(r, v);
    while (c == 0);
    blk[where[r.next() % n]] = c;
  }
}

void make_block(Rng &r, const BlockKind &k, const Values &v, short blk[64]) {
  std::fill(blk, blk + 64, (short)0);
  place(r, k.a, v, blk);
  place(r, k.b, v, blk);
  if (k.last == Last::kOne) blk[63] = (short)(r.next() & 1 ? 1 : -1);
  if (k.last == Last::kOther) {
    short c;
    do c = value(r, v);
    while (c >= -1 && c <= 1);
    blk[63] = c;
  }
}

// Every kind of block, every range of values, samples of any value or at
// the ends of 0..255, destinations at several strides: each fast in-place
// transform against the reference, and each fast reconstruction against
// the reference steps, with the coefficient block left as it was (or,
// for the clearing kernels, left zero).
TEST_F(IdctKernels, BlockKindsInEveryKernel) {
  idct_store_fn store[2][2][2];  // [saturate][add][version]
  int nstore[2][2];
  for (int sat = 0; sat < 2; sat++)
    for (int add = 0; add < 2; add++) nstore[sat][add] = idct_store_fast_versions(sat, add, store[sat][add]);
  if (!nstore[0][0]) GTEST_SKIP() << "no fast version in this build";
  idct_store_fn clear[2][2];  // [add][version]
  const int nclear[2] = {idct_store_clear_fast_versions(false, clear[0]),
                         idct_store_clear_fast_versions(true, clear[1])};
  constexpr int kMaxStride = 8 + 8 * 4 + 2, kPic = 8 * kMaxStride + 16;
  Rng r{41};
  for (const BlockKind &kind : kBlockKinds)
    for (const Values &vals : kValues)
      for (int n = 0; n < kind.cases; n++) {
        short blk[64];
        make_block(r, kind, vals, blk);
        auto where = [&] {
          return ::testing::Message() << kind.name << ", values " << vals.lo << ".." << vals.hi
                                      << (vals.ends ? " (ends)" : "") << ", case " << n;
        };
        check(blk, kind.name, n);
        if (HasFatalFailure()) return;
        const int stride = 8 + 8 * (n % 5) + (n % 3);
        unsigned char pic[kPic];
        for (auto &p : pic) p = (unsigned char)(n % 4 == 0 ? (r.next() & 1) * 255 : r.next());
        for (int sat = 0; sat < 2; sat++)
          for (int add = 0; add < 2; add++) {
            unsigned char ref[kPic];
            std::memcpy(ref, pic, sizeof pic);
            reference_store(blk, sat, add, ref + 5, stride);
            for (int v = 0; v < nstore[sat][add]; v++) {
              unsigned char got[kPic];
              std::memcpy(got, pic, sizeof pic);
              short b[64];
              std::memcpy(b, blk, sizeof b);
              store[sat][add][v](b, got + 5, stride);
              ASSERT_EQ(0, std::memcmp(got, ref, sizeof got))
                  << where() << ": reconstruction saturate " << sat << " add " << add << " version " << v;
              ASSERT_EQ(0, std::memcmp(b, blk, sizeof b)) << where() << ": coefficients changed, version " << v;
            }
            // The clearing kernels: the same samples, the block left zero.
            for (int v = 0; !sat && v < nclear[add]; v++) {
              unsigned char got[kPic];
              std::memcpy(got, pic, sizeof pic);
              short b[64];
              std::memcpy(b, blk, sizeof b);
              clear[add][v](b, got + 5, stride);
              ASSERT_EQ(0, std::memcmp(got, ref, sizeof got))
                  << where() << ": clearing reconstruction add " << add << " version " << v;
              ASSERT_TRUE(std::all_of(b, b + 64, [](short c) { return c == 0; }))
                  << where() << ": block not cleared, version " << v;
            }
          }
      }
}

}  // namespace
