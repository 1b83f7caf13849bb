// Fast integer inverse DCT (see idct.h).
//
// A separable row/column transform with 11-bit fixed-point constants:
// W_k = 2048 * sqrt(2) * cos(k * pi / 16) to the nearest integer.  Rows and
// columns holding only a DC term take a shortcut.  Results are clipped to
// -256..255 through iclp.
#include "common/idct.h"

#include <cstdint>

namespace {

constexpr std::uint32_t W1 = 2841;  // 2048*sqrt(2)*cos(1*pi/16)
constexpr std::uint32_t W2 = 2676;  // 2048*sqrt(2)*cos(2*pi/16)
constexpr std::uint32_t W3 = 2408;  // 2048*sqrt(2)*cos(3*pi/16)
constexpr std::uint32_t W5 = 1609;  // 2048*sqrt(2)*cos(5*pi/16)
constexpr std::uint32_t W6 = 1108;  // 2048*sqrt(2)*cos(6*pi/16)
constexpr std::uint32_t W7 = 565;   // 2048*sqrt(2)*cos(7*pi/16)

// iclp[v] = v clipped to -256..255, for v in -512..511.
struct ClipTable {
  short v[1024];
  constexpr ClipTable() : v() {
    for (int i = -512; i < 512; i++) v[i + 512] = (short)((i < -256) ? -256 : ((i > 255) ? 255 : i));
  }
};
constexpr ClipTable iclip{};
constexpr const short *iclp = iclip.v + 512;

// The transform is defined on 32-bit two's complement integers.  Extreme
// (but representable) coefficients make intermediate sums wrap around, so
// the arithmetic is carried out on unsigned values, which wrap by
// definition, and converted back to signed before each arithmetic shift.
using u32 = std::uint32_t;
inline u32 sra(u32 v, int n) { return (u32)((std::int32_t)v >> n); }
inline u32 in(short v) { return (u32)(std::int32_t)v; }
inline short low16(u32 v) { return (short)(std::int32_t)v; }

// Clip to -256..255: through the table inside its range, arithmetically
// beyond it (the column pass of out-of-range input can leave -512..511).
inline short clip(u32 u) {
  std::int32_t v = (std::int32_t)u;
  if (v < -512) return -256;
  if (v > 511) return 255;
  return iclp[v];
}

// Row pass on one row (8 consecutive values).
void idctrow(short *blk) {
  u32 x0, x1, x2, x3, x4, x5, x6, x7, x8;

  if (!((x1 = in(blk[4]) * 2048u) | (x2 = in(blk[6])) | (x3 = in(blk[2])) | (x4 = in(blk[1])) |
        (x5 = in(blk[7])) | (x6 = in(blk[5])) | (x7 = in(blk[3])))) {
    blk[0] = blk[1] = blk[2] = blk[3] = blk[4] = blk[5] = blk[6] = blk[7] =
        low16(in(blk[0]) * 8u);
    return;
  }

  x0 = in(blk[0]) * 2048u + 128u;  // rounding for the final >> 8

  // first stage
  x8 = W7 * (x4 + x5);
  x4 = x8 + (W1 - W7) * x4;
  x5 = x8 - (W1 + W7) * x5;
  x8 = W3 * (x6 + x7);
  x6 = x8 - (W3 - W5) * x6;
  x7 = x8 - (W3 + W5) * x7;

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2);
  x2 = x1 - (W2 + W6) * x2;
  x3 = x1 + (W2 - W6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = sra(181u * (x4 + x5) + 128u, 8);
  x4 = sra(181u * (x4 - x5) + 128u, 8);

  // fourth stage
  blk[0] = low16(sra(x7 + x1, 8));
  blk[1] = low16(sra(x3 + x2, 8));
  blk[2] = low16(sra(x0 + x4, 8));
  blk[3] = low16(sra(x8 + x6, 8));
  blk[4] = low16(sra(x8 - x6, 8));
  blk[5] = low16(sra(x0 - x4, 8));
  blk[6] = low16(sra(x3 - x2, 8));
  blk[7] = low16(sra(x7 - x1, 8));
}

// Column pass on one column (stride 8); results clipped.
void idctcol(short *blk) {
  u32 x0, x1, x2, x3, x4, x5, x6, x7, x8;

  if (!((x1 = in(blk[8 * 4]) * 256u) | (x2 = in(blk[8 * 6])) | (x3 = in(blk[8 * 2])) |
        (x4 = in(blk[8 * 1])) | (x5 = in(blk[8 * 7])) | (x6 = in(blk[8 * 5])) |
        (x7 = in(blk[8 * 3])))) {
    blk[8 * 0] = blk[8 * 1] = blk[8 * 2] = blk[8 * 3] = blk[8 * 4] = blk[8 * 5] = blk[8 * 6] =
        blk[8 * 7] = clip(sra(in(blk[8 * 0]) + 32u, 6));
    return;
  }

  x0 = in(blk[8 * 0]) * 256u + 8192u;

  // first stage
  x8 = W7 * (x4 + x5) + 4u;
  x4 = sra(x8 + (W1 - W7) * x4, 3);
  x5 = sra(x8 - (W1 + W7) * x5, 3);
  x8 = W3 * (x6 + x7) + 4u;
  x6 = sra(x8 - (W3 - W5) * x6, 3);
  x7 = sra(x8 - (W3 + W5) * x7, 3);

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2) + 4u;
  x2 = sra(x1 - (W2 + W6) * x2, 3);
  x3 = sra(x1 + (W2 - W6) * x3, 3);
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = sra(181u * (x4 + x5) + 128u, 8);
  x4 = sra(181u * (x4 - x5) + 128u, 8);

  // fourth stage
  blk[8 * 0] = clip(sra(x7 + x1, 14));
  blk[8 * 1] = clip(sra(x3 + x2, 14));
  blk[8 * 2] = clip(sra(x0 + x4, 14));
  blk[8 * 3] = clip(sra(x8 + x6, 14));
  blk[8 * 4] = clip(sra(x8 - x6, 14));
  blk[8 * 5] = clip(sra(x0 - x4, 14));
  blk[8 * 6] = clip(sra(x3 - x2, 14));
  blk[8 * 7] = clip(sra(x7 - x1, 14));
}

}  // namespace

// Plain reference kernel; a faster version must give the same results.
void idct_c(short *block) {
  for (int i = 0; i < 8; i++) idctrow(block + 8 * i);
  for (int i = 0; i < 8; i++) idctcol(block + i);
}

const idct_kernels &idct_kernels_for(bool portable) {
  static const idct_kernels reference = {
      idct_c, {{nullptr, nullptr}, {nullptr, nullptr}}, {nullptr, nullptr}};
  static const idct_kernels best = [] {
    idct_kernels k = reference;
    if (idct_fn fast = idct_fast_version()) k.idct = fast;
    for (int sat = 0; sat < 2; sat++)
      for (int add = 0; add < 2; add++) k.store[sat][add] = idct_store_fast_version(sat, add);
    for (int add = 0; add < 2; add++) k.store_clear[add] = idct_store_clear_fast_version(add);
    return k;
  }();
  return portable ? reference : best;
}

void idct(short *block) {
  static const idct_fn selected = idct_kernels_for(false).idct;
  selected(block);
}

void init_idct() { (void)idct_kernels_for(false); }

void Initialize_Fast_IDCT() { init_idct(); }
void Fast_IDCT(short *block) { idct(block); }
