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
#include "decoder/getblk_fast.h"
#include "decoder/getbits.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "decoder/vlctab.h"

namespace dec {

namespace {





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
    ptr += load8(c, avail, ptr);
    return true;
  };
  // One code: false when the block is done (end of block or an error).
  auto code = [&](const std::uint32_t *table) __attribute__((always_inline)) {
    int f, sign;
    const int k = next_coefficient<true, intra>(c, avail, i, table, f, sign);
    if (k <= 0) {
      if (k < 0) d.Fault_Flag = 1;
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

  set_layer_reader(d, l, c, avail, ptr - buf, limit, 8 * q0 - avail0);
  return done ? -1 : i + 1;
}

const mpeg2_block_fn mpeg2_coefficients_fast[3] = {
    block_loop<false, false>, block_loop<true, false>, block_loop<true, true>};

}  // namespace

const packed_tables packed;

void set_layer_reader(Decoder &d, layer_state *l, std::uint64_t c, int avail, long p, long limit,
                      long start) {
  const unsigned char *const buf = l->read_buffer;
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
    // The reader's bits reach past the window or packet end: the reader,
    // still at start, skips the bits used.
    long n = pos - start;
    for (; n > 24; n -= 24) d.Flush_Buffer(24);
    d.Flush_Buffer((int)n);
  }
}

mpeg2_coeff_fn mpeg2_coefficients_fast_version() {
#if defined(QV_PORTABLE_ONLY)
  (void)mpeg2_coefficients_fast;
  return nullptr;
#else
  return mpeg2_coefficients_fast;
#endif
}

}  // namespace dec
