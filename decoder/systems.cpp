#include "decoder/systems.h"

#include <cstdio>

#include "decoder/getbits.h"
#include "decoder/decoder.h"

namespace dec {

[[noreturn]] void Decoder::packet_header_error() { Error("Error in packet header\n"); }

// Parses the header of a packet of video stream 0 whose start code has
// been read; leaves read_pointer on the first payload byte.
void Decoder::video_packet_header(layer_state *l) {
  long length = Get_Word();
  l->packet_end = l->read_pointer + length;
  int b = Get_Byte();
  if ((b >> 6) == 2) {
    // MPEG-2 PES header: second flag byte, header data length, optional
    // fields skipped by that length.
    l->read_pointer += 1;
    int header_length = Get_Byte();
    l->read_pointer += header_length;
    qv::print(*out, "MPEG-2 PES packet\n");
    return;
  }
  // ISO/IEC 11172-1 packet header.
  while (b == 0xFF) b = Get_Byte();  // stuffing
  if (b >= 0x40) {
    if (b >= 0x80) packet_header_error();
    // '01' prefix: STD buffer scale and size, two bytes.
    l->read_pointer += 1;
    b = Get_Byte();
  }
  if (b >= 0x30 && b <= 0x3F) {  // presentation and decoding time stamps
    l->read_pointer += 9;
    return;
  }
  if (b >= 0x40) packet_header_error();
  if (b >= 0x20 && b <= 0x2F) {  // presentation time stamp only
    l->read_pointer += 4;
    return;
  }
  if (b == 0x0F) return;  // no time stamps
  packet_header_error();
}

void Decoder::Next_Packet() {
  layer_state *l = ld;
  for (;;) {
    unsigned code = Get_Long();
    while ((code & 0xFFFFFF00u) != 0x100u) code = (code << 8) | static_cast<unsigned>(Get_Byte());

    if (code == PACK_START_CODE) {
      // System clock reference and mux rate of an ISO/IEC 11172-1 pack
      // header; the longer MPEG-2 pack header's remaining bytes are passed
      // over by the start code search.
      l->read_pointer += 8;
    } else if (code == video_stream_code) {
      video_packet_header(l);
      return;
    } else if (code == ISO_END_CODE || l->read_pointer - 1 >= l->data_end) {
      // End of the system stream, or the end of the file met between
      // packets (a stream written without its end code): either way the
      // video parser sees sequence end codes from here on.
      for (long i = 0; i < BUFFER_SIZE; i += 4) {
        l->read_buffer[i] = 0x00;
        l->read_buffer[i + 1] = 0x00;
        l->read_buffer[i + 2] = 0x01;
        l->read_buffer[i + 3] = 0xB7;
      }
      l->packet_end = BUFFER_SIZE;
      l->read_pointer = 0;
      return;
    } else if (code > PACK_START_CODE) {
      // System header, padding, private, audio and other video streams.
      long length = Get_Word();
      l->read_pointer += length;
    } else {
      std::snprintf(Error_Text, sizeof Error_Text, "Unexpected startcode %08x in system layer\n",
                    code);
      Error(Error_Text);
    }
  }
}

// Video stream 0 when the file holds it, else the first video stream whose
// packet comes first (streams renumbered by a multiplexer).  Packets of
// another video stream ahead of stream 0 are passed over for at most
// kLookAhead bytes before that stream is taken.  code: the start code the
// main layer's reader has just shown (the first of the file); the caller
// rewinds afterwards.
void Decoder::find_video_stream(unsigned code) {
  constexpr long kLookAhead = 4L << 20;
  layer_state *l = ld;
  unsigned first = 0;
  long read = 0, first_at = 0, checked = 0;
  for (;;) {
    if (code >= VIDEO_ELEMENTARY_STREAM && code <= VIDEO_ELEMENTARY_STREAM + 15) {
      if (code == VIDEO_ELEMENTARY_STREAM) {
        first = code;
        break;
      }
      if (!first) {
        first = code;
        first_at = read;
      }
    }
    if (first && read - first_at > kLookAhead) break;
    if (code == PACK_START_CODE) {
      l->read_pointer += 8;
      read += 8;
    } else if (code > PACK_START_CODE) {
      long length = Get_Word();
      l->read_pointer += length;
      read += 2 + length;
    }
    // Megabytes of other streams count as reads for the break check.
    if (read - checked > (1L << 20)) {
      env->check_break();
      checked = read;
    }
    code = Get_Long();
    read += 4;
    while ((code & 0xFFFFFF00u) != 0x100u && l->read_pointer - 1 < l->data_end) {
      code = (code << 8) | static_cast<unsigned>(Get_Byte());
      read++;
    }
    if (l->read_pointer - 1 >= l->data_end || code == ISO_END_CODE) break;
  }
  if (!first) Error("No video stream found in the system stream\n");
  video_stream_code = first;
}

}  // namespace dec
