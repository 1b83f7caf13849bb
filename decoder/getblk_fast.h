// Shared parts of the decoder's cached-bit loops (getblk_fast.cpp,
// getslice_fast.cpp): the packed coefficient tables and the hand-back of a
// local bit cache's position to the layer's bit reader.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/decoder.h"
#include "decoder/getblk.h"
#include "decoder/vlctab.h"

namespace dec {

// Tables B-14 (for the first and the other coefficients of non-intra
// blocks, and for intra blocks) and B-15 by the first 10 of the 16 bits
// shown, for the codes of up to 10 bits, one word per entry:
// step | level' << 8 | len << 16.  step is run + 1 for a coefficient (the
// distance from the previous position) and the run code DCT_EOB /
// DCT_ESCAPE otherwise; level' is the level for intra blocks and
// 2 * level + 1 (the factor of the non-intra reconstruction) for non-intra
// blocks.  len 0: a longer code, looked up in long_intra / long_non_intra by
// the 16 bits shown (below 512: the codes of 11 to 16 bits, the same in both
// tables and for the first coefficient), where len 0 means that no code
// starts with them.
struct packed_tables {
  std::uint32_t b14first[1024], b14next[1024], b14intra[1024], b15[1024];
  std::uint32_t long_intra[512], long_non_intra[512];
  static std::uint32_t pack(const DCTtab &t, bool intra) {
    const bool coefficient = t.run < DCT_EOB;
    const std::uint32_t level = coefficient && !intra ? 2u * t.level + 1 : t.level;
    const std::uint32_t step = coefficient ? t.run + 1u : t.run;
    return step | level << 8 | (std::uint32_t)t.len << 16;
  }
  // The entry for the first ten bits k: codes of up to ten bits only.
  static std::uint32_t short_code(unsigned k, bool first, bool intra_vlc, bool intra) {
    const unsigned code = k << 6;
    return code >= 512 ? pack(*DCT_lookup(code, first, intra_vlc), intra) : 0;
  }
  packed_tables() {
    for (unsigned k = 0; k < 1024; k++) {
      b14first[k] = short_code(k, true, false, false);
      b14next[k] = short_code(k, false, false, false);
      b14intra[k] = short_code(k, false, false, true);
      b15[k] = short_code(k, false, true, true);
    }
    for (unsigned code = 0; code < 512; code++) {
      const DCTtab *t = DCT_lookup(code, false, false);
      long_intra[code] = t ? pack(*t, true) : 0;
      long_non_intra[code] = t ? pack(*t, false) : 0;
    }
  }
};
extern const packed_tables packed;

// Loads the eight bytes at p below the avail valid bits of cache c (below
// them are zeros or the same stream bits) and counts the whole bytes taken
// in: 56 to 63 bits are then valid.  Returns the number of bytes taken.
__attribute__((always_inline)) inline long load8(std::uint64_t &c, int &avail,
                                                const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  c |= __builtin_bswap64(v) >> avail;
  const long n = (63 - avail) >> 3;
  avail |= 56;
  return n;
}

// One coefficient code of a block from the top of cache c (at least 28
// valid bits, avail counting them): the code through the packed tables,
// then its sign bit or, after an escape, the MPEG-2 fields (6-bit run,
// 12-bit level) or the MPEG-1 ones (6-bit run, 8 or 16 bits of level).
// Returns 1 for a coefficient at position i (advanced from the previous
// one) with f the level, or 2 * level + 1 for non-intra blocks, and sign 0
// or -1; 0 at the end of the block; -1 for an invalid code, an invalid
// MPEG-2 escape or a run past the block's end.
template <bool mpeg2, bool intra>
__attribute__((always_inline)) inline int next_coefficient(std::uint64_t &c, int &avail, int &i,
                                                           const std::uint32_t *table, int &f,
                                                           int &sign) {
  std::uint32_t e = table[c >> 54];
  if (__builtin_expect((e >> 16) == 0, 0)) {
    // A code of 11 to 16 bits: the first ten are zeros but for the last.
    e = (intra ? packed.long_intra : packed.long_non_intra)[(c >> 48) & 511];
    if ((e >> 16) == 0) return -1;
  }
  const int run = (int)(e & 255), len = (int)(e >> 16);
  if (run < DCT_EOB) {
    // The code, then its sign bit.
    const std::uint64_t t = c << len;
    sign = (int)((std::int64_t)t >> 63);
    c = t << 1;
    avail -= len + 1;
    i += run;
    f = (int)((e >> 8) & 255);
  } else {
    c <<= len;
    avail -= len;
    if (run == DCT_EOB) return 0;
    i += (int)(c >> 58) + 1;
    int val;
    if constexpr (mpeg2) {
      const int level = (int)((c << 6) >> 52);
      c <<= 18;
      avail -= 18;
      if ((level & 2047) == 0) return -1;
      sign = level >= 2048 ? -1 : 0;
      val = sign ? 4096 - level : level;
    } else {
      // 8 bits, or 8 more after 0 (128..255) or 128 (-255..-128).
      int level = (int)((c << 6) >> 56);
      if (level == 0 || level == 128) {
        level = (int)((c << 14) >> 56) - (level ? 256 : 0);
        c <<= 22;
        avail -= 22;
      } else {
        if (level > 128) level -= 256;
        c <<= 14;
        avail -= 14;
      }
      sign = level < 0 ? -1 : 0;
      val = sign ? -level : level;
    }
    f = intra ? val : 2 * val + 1;
  }
  return i > 63 ? -1 : 1;
}

// Sets the reader of layer l (the layer ld names) to the stream position of
// a local cache: c holds avail valid bits (left-aligned, zeros below), and
// the next byte it would load is at window offset p; every cached bit came
// from the window below limit (BUFFER_SIZE, or the packet end when that is
// nearer).  The reader's state is fixed by the position (25 to 32 valid
// bits, filled byte by byte), so it is set directly, or, when its bits
// would reach past limit, by letting the reader skip from start, the
// window bit position it still stands at.
void set_layer_reader(Decoder &d, layer_state *l, std::uint64_t c, int avail, long p, long limit,
                      long start);

}  // namespace dec
