#include "decoder/getbits.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <emmintrin.h>
#endif

#include "decoder/systems.h"

namespace dec {

namespace {

inline uint32_t big_endian32(const unsigned char *q) {
  return static_cast<uint32_t>(q[0]) << 24 | static_cast<uint32_t>(q[1]) << 16 |
         static_cast<uint32_t>(q[2]) << 8 | q[3];
}

// The first u from `from` (at least 2) to `to` with bytes u - 2, u - 1,
// u of w 00 00 01, or -1; reads w[from - 2 .. to] only.  Whole blocks of
// positions are tested at once; the last block is taken to end at `to`,
// overlapping positions already found clear.
#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
// 32 positions at a time with SSE2.
inline unsigned prefix_ends16(const unsigned char *q) {
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 1));
  const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 2));
  const __m128i zero = _mm_setzero_si128();
  const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8(1)),
                                    _mm_cmpeq_epi8(_mm_or_si128(b1, b2), zero));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
constexpr long SCAN_BLOCK = 32;
inline long first_in_block(const unsigned char *w, long u) {
  const unsigned m = prefix_ends16(w + u) | prefix_ends16(w + u + 16) << 16;
  return m ? u + __builtin_ctz(m) : -1;
}
#else
// 16 positions at a time in 64-bit words: 0x80 in each byte of
// zero_bytes(x) where x has a zero byte, exactly.
inline uint64_t zero_bytes(uint64_t x) {
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & low7) + low7) | x) & ~low7;
}
inline uint64_t load_le64(const unsigned char *q) {
  uint64_t x;
  std::memcpy(&x, q, 8);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap64(x);
  return x;
}
inline uint64_t prefix_ends8(const unsigned char *q) {
  return zero_bytes(load_le64(q) ^ 0x0101010101010101ull) &
         zero_bytes(load_le64(q - 1) | load_le64(q - 2));
}
constexpr long SCAN_BLOCK = 16;
inline long first_in_block(const unsigned char *w, long u) {
  if (const uint64_t m = prefix_ends8(w + u)) return u + __builtin_ctzll(m) / 8;
  if (const uint64_t m = prefix_ends8(w + u + 8)) return u + 8 + __builtin_ctzll(m) / 8;
  return -1;
}
#endif

long find_prefix_end(const unsigned char *w, long from, long to) {
  long u = from;
  if (to - from + 1 >= SCAN_BLOCK) {
    for (; u + SCAN_BLOCK - 1 <= to; u += SCAN_BLOCK)
      if (const long hit = first_in_block(w, u); hit >= 0) return hit;
    if (u > to) return -1;
    return first_in_block(w, to - SCAN_BLOCK + 1);
  }
  for (; u <= to; u++)
    if (w[u] == 1 && w[u - 1] == 0 && w[u - 2] == 0) return u;
  return -1;
}

// The window w after its data (from k) up to end: zero bytes up to a
// multiple of 4, then 00 00 01 B7 repeated (end a multiple of 4).
void close_window(unsigned char *w, long k, long end) {
  if (k >= end) return;
  while (k & 3) w[k++] = 0;
  for (; k < end; k += 4) {
    w[k] = 0x00;
    w[k + 1] = 0x00;
    w[k + 2] = 0x01;
    w[k + 3] = 0xB7;
  }
}

}  // namespace

// Reads the next window into read_buffer and completes a short one: zero
// bytes up to a multiple of 4, then 00 00 01 B7 repeated.  A read error
// counts as the end of the file.
void Decoder::read_window(layer_state *l) {
  long k = 0;
  l->windows_read++;
  // Each window counts as a read of the file for the break check, whether
  // or not its bytes were read ahead.
  env->check_break();
  // Keep reading until the window is full or the file ends, so that a short
  // read from a pipe is not taken for the end of the data.
  while (k < BUFFER_SIZE) {
    if (l->file_ahead_pos >= l->file_ahead_len) {
      env->check_break();
      const long r = l->input ? l->input->read(l->file_ahead, sizeof l->file_ahead) : 0;
      if (r <= 0) break;
      l->file_ahead_pos = 0;
      l->file_ahead_len = r;
    }
    const long n = std::min(BUFFER_SIZE - k, l->file_ahead_len - l->file_ahead_pos);
    std::memcpy(l->read_buffer + k, l->file_ahead + l->file_ahead_pos, static_cast<size_t>(n));
    l->file_ahead_pos += n;
    k += n;
  }
  l->data_end = k;
  close_window(l->read_buffer, k, BUFFER_SIZE);
}

// Brings read_pointer back inside the window, reading as many windows as
// it lies beyond; packet_end keeps pointing at the same file position.
void Decoder::advance_window(layer_state *l) {
  while (l->read_pointer >= BUFFER_SIZE) {
    read_window(l);
    l->read_pointer -= BUFFER_SIZE;
    l->packet_end -= BUFFER_SIZE;
  }
}

// Appends bytes below the valid bits until more than 24 are valid: the
// system-stream path (packet boundary within reach) or the per-byte path
// with the window-end check.
void Decoder::refill_checked(layer_state *l) {
  int cnt = l->bit_count;
  uint32_t buf = l->bit_buffer;
  if (System_Stream_Flag && l->read_pointer >= l->packet_end - 4) {
    do {
      if (l->read_pointer >= l->packet_end) Next_Packet();
      buf |= static_cast<uint32_t>(Get_Byte()) << (24 - cnt);
      cnt += 8;
    } while (cnt <= 24);
  } else {
    do {
      if (l->read_pointer >= BUFFER_SIZE) {
        if (l->read_pointer == BUFFER_SIZE)
          Fill_Buffer();
        else
          advance_window(l);
      }
      buf |= static_cast<uint32_t>(l->read_buffer[l->read_pointer++]) << (24 - cnt);
      cnt += 8;
    } while (cnt <= 24);
  }
  l->bit_buffer = buf;
  l->bit_count = cnt;
}

void Decoder::seek_window_byte(layer_state *l, long byte) {
  l->bit_buffer = big_endian32(l->read_buffer + byte);
  l->bit_count = 32;
  l->read_pointer = byte + 4;
}

// The byte-by-byte search stands, after j steps, with the bytes
// S[j..j+3] in the buffer, where S is the four buffer bytes followed by
// the window from read_pointer (they need not lie just before it, e.g.
// after a packet header), and tests S[j..j+2].  Every step up to the
// limit (the window end, or the packet end when nearer) takes a window
// byte without reading anything else, so the steps up to the limit are
// taken here at once: steps 0 to 3, whose bytes include buffer bytes, on
// the buffer and the next four window bytes, the others by searching the
// window for 00 00 01.  Without a match the reader stands at the
// limit, where the next step reads the next window or packet.
bool Decoder::scan_window_for_start_code(layer_state *l) {
  const long rp = l->read_pointer;
  long limit = BUFFER_SIZE;
  if (System_Stream_Flag && l->packet_end < limit) limit = l->packet_end;
  // Four window bytes before the limit: the first steps look at them, and
  // a search that meets the limit leaves four window bytes in the buffer.
  if (l->bit_count != 32 || rp + 4 > limit) return false;
  const unsigned char *const w = l->read_buffer;
  const uint64_t s = static_cast<uint64_t>(l->bit_buffer) << 32 | big_endian32(w + rp);
  for (int j = 0; j <= 3; j++) {
    if (((s >> (40 - 8 * j)) & 0xFFFFFF) == 0x01) {
      l->bit_buffer = static_cast<uint32_t>(s >> (32 - 8 * j));
      l->read_pointer = rp + j;
      return true;
    }
  }
  // Steps 4 and on test the window bytes t, t + 1, t + 2 for t from rp
  // up to limit - 4: the 01 lies at rp + 2 .. limit - 2.
  if (const long u = find_prefix_end(w, rp + 2, limit - 2); u >= 0) {
    seek_window_byte(l, u - 2);
    return true;
  }
  seek_window_byte(l, limit - 4);
  return true;
}

// The reader of base on n bytes at p (a slice worker's): the first window
// straight from them, what does not fit from rest, which is set to the
// bytes after it.  A short window is closed as read_window closes one, but
// only for a few words: a slice reads past its bytes only when it is
// decoded again in order anyway.
void Decoder::load_memory(const unsigned char *p, long n, qv::ByteSource *rest) {
  layer_state *l = &base;
  ld = l;
  const long k = std::min(n, BUFFER_SIZE);
  std::memcpy(l->read_buffer, p, static_cast<size_t>(k));
  l->data_end = k;
  close_window(l->read_buffer, k, std::min(BUFFER_SIZE, ((k + 3) & ~3L) + 64));
  l->input = rest;
  l->file_ahead_pos = l->file_ahead_len = 0;
  l->windows_read = 0;
  l->read_pointer = 0;
  l->packet_end = BUFFER_SIZE;
  l->bit_count = 0;
  l->bit_buffer = 0;
  Flush_Buffer(0);
}

void Decoder::Initialize_Buffer() {
  layer_state *l = ld;
  l->bit_count = 0;
  l->bit_buffer = 0;
  l->read_pointer = BUFFER_SIZE;
  l->packet_end = BUFFER_SIZE;
  l->data_end = BUFFER_SIZE;
  l->file_ahead_pos = l->file_ahead_len = 0;
  Flush_Buffer(0);
}

void Decoder::Fill_Buffer() {
  layer_state *l = ld;
  read_window(l);
  l->read_pointer = 0;
  if (System_Stream_Flag) l->packet_end -= BUFFER_SIZE;
}

int Decoder::Get_Byte() {
  layer_state *l = ld;
  if (l->read_pointer >= BUFFER_SIZE) advance_window(l);
  return l->read_buffer[l->read_pointer++];
}

int Decoder::Get_Word() {
  int hi = Get_Byte();
  int lo = Get_Byte();
  return (hi << 8) | lo;
}

unsigned Decoder::Get_Long() {
  unsigned hi = static_cast<unsigned>(Get_Word());
  unsigned lo = static_cast<unsigned>(Get_Word());
  return (hi << 16) | lo;
}

void Decoder::Refill_Slow(layer_state *l) { refill_checked(l); }

void Decoder::Flush_Buffer32() {
  layer_state *l = ld;
  l->bit_buffer = 0;
  l->bit_count -= 32;
  refill_checked(l);
}

}  // namespace dec
