// Microbenchmark of the inverse DCT kernels: nanoseconds per block for
// each kind of coefficient block the decoder meets, for every version of
// the one-kernel reconstruction (idct_store_fast_versions) and of the
// in-place transform, against the reference steps.  Single thread; each
// figure is the best of several timed runs over a set of blocks that stays
// in the first-level cache, called through a function pointer as the
// decoder calls them.  Not part of the tests.
//
//   idctbench [runs [reps [blocks]]]   defaults: 9 runs of 200 passes;
//                                      blocks: a file of real blocks (see
//                                      read_blocks) for the kind "file"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/idct.h"
#include "common/tables.h"
#include "tests/testutil.h"

namespace {

using qvtest::Rng;

// A coefficient of a predicted block: a small odd multiple, of either sign.
short level(Rng &r, int scale) {
  const int v = (2 * r.range(0, 3) + 1) * scale;
  return (short)(r.next() & 1 ? v : -v);
}

enum Kind { kDc, kDcLast, kRow0, kCol0, kLow4x4, kLow, kDense, kMix, kFile, kKinds };
const char *const kKindName[kKinds] = {"dc only",  "dc, last", "row 0",     "column 0", "4x4",
                                       "low 1-10", "dense",    "mix",       "file"};

// The kinds of block of MPEG-2 streams: after the mismatch control, about
// half the blocks holding few coefficients also hold 1 or -1 in the last
// place (the sparse kinds but the first have it in every other block).
void make_block(Kind kind, Rng &r, short blk[64]) {
  std::memset(blk, 0, 64 * sizeof(short));
  const int scale = r.range(4, 24);
  switch (kind) {
    case kDc:
      blk[0] = level(r, scale);
      return;
    case kDcLast:
      blk[0] = level(r, scale);
      break;
    case kRow0:  // one to three among the first four of row 0
      for (int k = r.range(1, 3); k > 0; k--) blk[r.range(0, 3)] = level(r, scale);
      blk[1] = level(r, scale);
      break;
    case kCol0:
      for (int k = r.range(1, 3); k > 0; k--) blk[8 * r.range(0, 3)] = level(r, scale);
      blk[8] = level(r, scale);
      break;
    case kLow4x4:  // 2 to 10 among the first ten in scan order
      for (int k = r.range(2, 10); k > 0; k--) blk[zig_zag_scan[r.range(0, 9)]] = level(r, scale);
      blk[9] = level(r, scale);
      break;
    case kLow: {  // 1 to 10 among the first 21, one beyond the 4 x 4 corner
      static constexpr int outside[6] = {32, 4, 5, 12, 33, 40};
      for (int k = r.range(1, 9); k > 0; k--) blk[zig_zag_scan[r.range(0, 20)]] = level(r, scale);
      blk[outside[r.range(0, 5)]] = level(r, scale);
      break;
    }
    case kDense:
      for (int i = 0; i < 64; i++) blk[i] = (short)r.range(-300, 300);
      return;
    default: {  // a mixture of the others, in random order
      const int p = r.range(0, 99);
      make_block(p < 3    ? kDc
                 : p < 18 ? kDcLast
                 : p < 24 ? kRow0
                 : p < 30 ? kCol0
                 : p < 42 ? kLow4x4
                 : p < 60 ? kLow
                          : kDense,
                 r, blk);
      return;
    }
  }
  if (kind == kDcLast || r.next() & 1) blk[63] = (short)(r.next() & 1 ? 1 : -1);
}

constexpr int kBlocks = 256, kStride = 128, kPicRows = 16 * 8;

struct Bench {
  std::vector<short> coef;
  std::vector<unsigned char> pic;
  int runs, reps;

  // Destination of block i: 16 blocks across, 16 down.
  unsigned char *dst(int i) { return pic.data() + (i / 16 % 16) * 8 * kStride + (i % 16) * 8; }

  template <class F>
  double time(F &&f) {
    const int n = (int)(coef.size() / 64), reps_n = std::max(1, reps * kBlocks / n);
    double best = 1e30;
    for (int run = 0; run < runs; run++) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int rep = 0; rep < reps_n; rep++)
        for (int i = 0; i < n; i++) f(coef.data() + 64 * i, dst(i));
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best / ((double)reps_n * n);
  }
};

// Up to 4096 blocks spread over a file of records of 65 16-bit values in
// this machine's byte order: 64 coefficients in raster order (as the
// decoder hands them to the reconstruction) and one more, ignored.
std::vector<short> read_blocks(const char *name) {
  std::vector<short> all, out;
  if (FILE *f = std::fopen(name, "rb")) {
    short rec[65];
    while (std::fread(rec, sizeof rec, 1, f) == 1) all.insert(all.end(), rec, rec + 64);
    std::fclose(f);
  }
  const size_t n = all.size() / 64, step = std::max<size_t>(1, n / 4096);
  for (size_t i = 0; i < n && out.size() < 64 * 4096; i += step)
    out.insert(out.end(), all.begin() + 64 * i, all.begin() + 64 * i + 64);
  return out;
}

inline unsigned char clip255(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

int main(int argc, char **argv) {
  Bench b;
  b.runs = argc > 1 ? std::atoi(argv[1]) : 9;
  b.reps = argc > 2 ? std::atoi(argv[2]) : 200;
  b.pic.resize(kPicRows * kStride);
  const std::vector<short> file = argc > 3 ? read_blocks(argv[3]) : std::vector<short>();
  init_idct();

  struct Column {
    const char *name;
    bool add;
    idct_store_fn store;  // nullptr: the reference steps or an in-place version
    idct_fn inplace;
  };
  std::vector<Column> cols;
  for (int add = 0; add < 2; add++) {
    cols.push_back({add ? "ref add" : "ref put", (bool)add, nullptr, idct_c});
    idct_store_fn v[2];
    const int n = idct_store_fast_versions(false, add, v);
    for (int k = 0; k < n; k++)
      cols.push_back({n == 1 ? (add ? "add" : "put") : k == 0 ? (add ? "sse2 add" : "sse2 put")
                                                              : (add ? "avx2 add" : "avx2 put"),
                      (bool)add, v[k], nullptr});
  }
  idct_fn fast[2];
  const int nfast = idct_fast_versions(fast);
  for (int k = 0; k < nfast; k++)
    cols.push_back({k == 0 ? "sse2 idct" : "avx2 idct", false, nullptr, fast[k]});

  std::printf("ns per block (best of %d runs of %d x %d blocks)\n%-14s", b.runs, b.reps, kBlocks,
              "kind");
  for (const Column &c : cols) std::printf(" %10s", c.name);
  std::printf("\n");
  unsigned sum = 0;
  for (int kind = 0; kind < kKinds; kind++) {
    Rng r{(std::uint64_t)kind + 1};
    if (kind == kFile) {
      if (file.empty()) break;
      b.coef = file;
    } else {
      b.coef.resize(64 * kBlocks);
      for (int i = 0; i < kBlocks; i++) make_block((Kind)kind, r, b.coef.data() + 64 * i);
    }
    for (auto &p : b.pic) p = (unsigned char)r.next();
    std::printf("%-14s", kKindName[kind]);
    for (const Column &c : cols) {
      double ns;
      if (c.store) {
        const idct_store_fn f = c.store;
        ns = b.time([f](short *blk, unsigned char *d) { f(blk, d, kStride); });
      } else if (c.inplace == idct_c) {
        const bool add = c.add;
        ns = b.time([add](short *blk, unsigned char *d) {
          short t[64];
          std::memcpy(t, blk, sizeof t);
          idct_c(t);
          for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
              d[y * kStride + x] = clip255(t[8 * y + x] + (add ? d[y * kStride + x] : 128));
        });
      } else {
        const idct_fn f = c.inplace;
        ns = b.time([f, &sum](short *blk, unsigned char *) {
          short t[64];
          std::memcpy(t, blk, sizeof t);
          f(t);
          sum += (unsigned)t[9];
        });
      }
      std::printf(" %10.2f", ns);
    }
    std::printf("\n");
    for (auto p : b.pic) sum += p;
  }
  std::printf("(checksum %u)\n", sum);
  return 0;
}
