// Fast version of the MPEG-2 coefficient loop of getblk.cpp (without data
// partitioning).  It decodes the same codes with the same tables and stores
// the same values; only the bits are read differently: from a 64-bit cache
// in local variables, filled eight bytes at a time straight from the
// layer's window while those bytes lie inside the window (and, in system
// streams, inside the current packet).  The layer's bit reader is left
// untouched meanwhile; on leaving it is set to exactly the state the
// reference reader has at the same stream position (its state is fixed by
// the position: 25 to 32 valid bits, filled byte by byte), either directly
// or, near the window or packet end, by letting the reference reader skip
// the bits the loop used.  A block that reaches that end goes on through
// the reference reader.
#include <cstdint>
#include <cstring>

#include "common/tables.h"
#include "decoder/dsp.h"
#include "decoder/getblk.h"
#include "decoder/getbits.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "decoder/vlctab.h"

namespace dec {

namespace {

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
const packed_tables packed;



// The block loop: codes from a 64-bit cache c (avail valid bits at its top,
// the stream's next bits or zeros below them), filled once per two codes
// (a fill leaves 56 bits or more, a code takes at most 24).  Returns the
// position of the next coefficient when the window or packet end stops
// the loop (the layer's reader then stands at the next code), or -1 when
// the block is done (end of block or an error), with the reader after it.
// intra_vlc (Table B-15, intra blocks only) is a template argument so that
// the tables are fixed addresses; each kind is called through the kernel
// table, so the loop has the registers to itself.
template <bool intra, bool intra_vlc>
int block_loop(Decoder &d, const layer_state *L, short *blk, int first_pos, const int *W) {
  layer_state *const l = d.ld;
  const unsigned char *const order = scan[L->alternate_scan ? 1 : 0];
  const int q = L->quantizer_scale;
  const unsigned char *const buf = l->read_buffer;
  long limit = BUFFER_SIZE;
  if (d.System_Stream_Flag && l->packet_end < limit) limit = l->packet_end;
  // A fill reads the eight bytes at ptr: allowed up to last.
  const unsigned char *const last = buf + limit - 8;
  const long q0 = l->read_pointer;
  const int avail0 = l->bit_count;
  const unsigned char *ptr = buf + q0;
  std::uint64_t c = (std::uint64_t)l->bit_buffer << 32;
  int avail = avail0;
  const std::uint32_t *const next =
      intra ? (intra_vlc ? packed.b15 : packed.b14intra) : packed.b14next;
  int i = first_pos - 1;  // the position of the previous coefficient

  auto fill = [&]() __attribute__((always_inline)) -> bool {
    if (__builtin_expect(ptr > last, 0)) return false;
    std::uint64_t v;
    std::memcpy(&v, ptr, 8);
    c |= __builtin_bswap64(v) >> avail;
    // Whole bytes up to 56 to 63 valid bits.
    ptr += (63 - avail) >> 3;
    avail |= 56;
    return true;
  };
  // One code: false when the block is done (end of block or an error).
  auto code = [&](const std::uint32_t *table) __attribute__((always_inline)) {
    std::uint32_t e = table[c >> 54];
    if (__builtin_expect((e >> 16) == 0, 0)) {
      // A code of 11 to 16 bits: the first ten are zeros but for the last.
      e = (intra ? packed.long_intra : packed.long_non_intra)[(c >> 48) & 511];
      if ((e >> 16) == 0) {
        d.Fault_Flag = 1;
        return false;
      }
    }
    const int run = (int)(e & 255), len = (int)(e >> 16);
    int f;     // the level, or 2 * level + 1 for non-intra blocks
    int sign;  // 0 or -1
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
      if (run == DCT_EOB) return false;
      i += (int)(c >> 58) + 1;
      const int level = (int)((c << 6) >> 52);
      c <<= 18;
      avail -= 18;
      if ((level & 2047) == 0) {
        d.Fault_Flag = 1;
        return false;
      }
      sign = level >= 2048 ? -1 : 0;
      const int val = sign ? 4096 - level : level;
      f = intra ? val : 2 * val + 1;
    }
    if (i > 63) {
      d.Fault_Flag = 1;
      return false;
    }
    const int j = order[i];
    int v = (f * q * W[j]) >> (intra ? 4 : 5);
    if (v > MPEG2_LIMIT) v = MPEG2_LIMIT;
    blk[j] = (short)((v ^ sign) - sign);
    return true;
  };

  bool done = false;
  if (fill()) {
    const bool first = !intra && !intra_vlc && first_pos == 0;
    if (!code(first ? packed.b14first : next)) {
      done = true;
    } else {
      for (;;) {
        if (!code(next)) {
          done = true;
          break;
        }
        if (!fill()) break;
        if (!code(next)) {
          done = true;
          break;
        }
      }
    }
  }

  const long p = ptr - buf;
  const long pos = 8 * p - avail;  // stream position in window bits
  if (avail >= 25) {
    // The reader's bits are in the cache.
    const int cnt = 25 + ((avail - 25) & 7);
    l->read_pointer = p - (avail - cnt) / 8;
    l->bit_count = cnt;
    const std::uint32_t top = (std::uint32_t)(c >> 32);
    l->bit_buffer = cnt == 32 ? top : top & ~(0xffffffffu >> cnt);
  } else if ((pos >> 3) + 4 <= limit) {
    // The reader's bits are the next four bytes of the window.
    const long byte = pos >> 3;
    const int off = (int)(pos & 7);
    std::uint32_t w;
    std::memcpy(&w, buf + byte, 4);
    l->read_pointer = byte + 4;
    l->bit_count = 32 - off;
    l->bit_buffer = __builtin_bswap32(w) << off;
  } else {
    // The reader's bits reach past the window or packet end: the reference
    // reader, still at the block's start, skips the bits used.
    long n = pos - (8 * q0 - avail0);
    for (; n > 24; n -= 24) d.Flush_Buffer(24);
    d.Flush_Buffer((int)n);
  }
  return done ? -1 : i + 1;
}

const mpeg2_block_fn mpeg2_coefficients_fast[3] = {
    block_loop<false, false>, block_loop<true, false>, block_loop<true, true>};

}  // namespace

mpeg2_coeff_fn mpeg2_coefficients_fast_version() {
#if defined(QV_PORTABLE_ONLY)
  (void)mpeg2_coefficients_fast;
  return nullptr;
#else
  return mpeg2_coefficients_fast;
#endif
}

}  // namespace dec
