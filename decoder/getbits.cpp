#include "decoder/getbits.h"

#include <algorithm>
#include <cstring>

#include "decoder/systems.h"

namespace dec {

// Reads the next window into read_buffer and completes a short one: zero
// bytes up to a multiple of 4, then 00 00 01 B7 repeated.  A read error
// counts as the end of the file.
void Decoder::read_window(layer_state *l) {
  long k = 0;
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
  if (k < BUFFER_SIZE) {
    while (k & 3) l->read_buffer[k++] = 0;
    for (; k < BUFFER_SIZE; k += 4) {
      l->read_buffer[k] = 0x00;
      l->read_buffer[k + 1] = 0x00;
      l->read_buffer[k + 2] = 0x01;
      l->read_buffer[k + 3] = 0xB7;
    }
  }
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
