// Packet layer of MPEG system streams (ISO/IEC 11172-1 packs and packets,
// MPEG-2 PES packets in program streams).
//
// Next_Packet: called by the bit reader when its position in the layer ld
// names has reached packet_end.  Reads forward over pack headers, system
// headers and packets of other streams, parses the header of the next packet
// of video stream 0 (start code 000001E0) and leaves read_pointer on its
// first payload byte with packet_end one past its last.  At the system end
// code (000001B9) the window is filled with sequence end codes instead.  A
// malformed packet header or a video-layer start code ends the program with
// status 1.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

//   void Next_Packet();

}  // namespace dec
