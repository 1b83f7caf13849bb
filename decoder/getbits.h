// Bit reader of the decoder, one per layer (the layer_state that ld names).
//
// The stream is read most significant bit first through a 32-bit buffer
// that holds 25 to 32 valid bits after every call (32 exactly at byte-aligned
// positions), left-aligned, with zeros below the valid bits.  The file is read
// in windows of BUFFER_SIZE (32 KiB) bytes; a short last window is completed with zero bytes up
// to a multiple of 4 and then with the sequence end code 00 00 01 B7
// repeated, so the parser meets a sequence end right after the data.
//
// In system-stream mode (System_Stream_Flag) the bytes come from the payload
// of the video packets: whenever the position reaches packet_end, Next_Packet
// (systems.h) parses the headers up to the next video payload byte.
//
//   Initialize_Buffer()  empty the reader and load the first 32 bits; call
//                        after the file has been opened or rewound
//   Fill_Buffer()        read the next window (completing a short one)
//   Get_Byte/Word/Long() raw bytes of the file, big-endian, for the packet
//                        layer; they ignore packet_end
//   Show_Bits(n)         next n bits (1..24; 32 at byte-aligned positions)
//   Get_Bits(n)          Show_Bits(n) and Flush_Buffer(n)
//   Get_Bits1()          one bit
//   Flush_Buffer(n)      consume n bits (0..24) and refill to >= 25
//   Get_Bits32()         32 bits at a byte-aligned position
//   Flush_Buffer32()     consume all 32 bits at a byte-aligned position
//   seek_window_byte(l, b)
//                        set the reader of l byte-aligned at window byte b,
//                        as reading byte by byte would leave it there: the
//                        four bytes from b in the buffer, read_pointer b + 4;
//                        b + 4 must not pass the window or the packet end
//   scan_window_for_start_code(l)
//                        next_start_code's search within the window: from a
//                        byte-aligned position, the reader of l moves on
//                        whole bytes up to the first 00 00 01 or to the
//                        window or packet end, as byte by byte; false when
//                        it cannot move without reading beyond them
#pragma once

#include <cstdint>

#include "decoder/decoder.h"

namespace dec {


// Refill_Slow(l): refill of Flush_Buffer for the cases the inline path does
// not take (packet boundary within 4 bytes, or fewer than 4 bytes left in
// the window).  bit_count has already been reduced and the buffer shifted.

inline unsigned Decoder::Show_Bits(int n) {
  return static_cast<unsigned>(static_cast<uint64_t>(ld->bit_buffer) >> (32 - n));
}

inline void Decoder::Flush_Buffer(int n) {
  layer_state *l = ld;
  l->bit_buffer = n < 32 ? l->bit_buffer << n : 0;
  l->bit_count -= n;
  if (l->bit_count > 24) return;
  // Common case: no packet boundary within the next 4 bytes and at least 4
  // bytes left in the window, so the bytes are taken without checks.
  if ((!System_Stream_Flag || l->read_pointer < l->packet_end - 4) &&
      l->read_pointer < BUFFER_SIZE - 4) {
    int cnt = l->bit_count;
    uint32_t buf = l->bit_buffer;
    const unsigned char *p = l->read_buffer + l->read_pointer;
    do {
      buf |= static_cast<uint32_t>(*p++) << (24 - cnt);
      cnt += 8;
    } while (cnt <= 24);
    l->read_pointer = p - l->read_buffer;
    l->bit_buffer = buf;
    l->bit_count = cnt;
    return;
  }
  Refill_Slow(l);
}

inline unsigned Decoder::Get_Bits(int n) {
  unsigned v = Show_Bits(n);
  Flush_Buffer(n);
  return v;
}

inline unsigned Decoder::Get_Bits1() { return Get_Bits(1); }

// The bit source of the templated decoders (getvlc.h, motion.h) on the
// layer ld names.
struct LayerBits {
  static constexpr bool cached = false;
  Decoder &d;
  unsigned show(int n) { return d.Show_Bits(n); }
  void flush(int n) { d.Flush_Buffer(n); }
  unsigned get(int n) { return d.Get_Bits(n); }
};

inline unsigned Decoder::Get_Bits32() {
  unsigned v = ld->bit_buffer;
  Flush_Buffer32();
  return v;
}

}  // namespace dec
