// Header parser of the decoder: start codes, sequence, group of pictures,
// picture and slice headers, extensions and user data, frame numbering.
//
// Everything reads through the bit reader of the layer ld names; header
// values go to the header members of the Decoder, per-layer values to
// the layer record.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// Reads headers up to and including the next picture header with its
// extensions: 1.  At a sequence end code: 0.  Other start codes (slices
// outside a picture, reserved codes) are skipped silently.
//   int Get_Hdr();

// Discards bits up to the next byte boundary, then whole bytes until the
// next 24 bits are 00 00 01; the start code itself stays unread.
//   void next_start_code();

// Slice header after its start code; returns slice_vertical_position_extension
// (0 when absent).  Sets quantizer_scale, priority_breakpoint and intra_slice
// of ld.
//   int slice_header();

// Extensions and user data after a sequence, GOP or picture header, up to
// the next other start code (left unread).
//   void extension_and_user_data();

// Reads one marker bit without checking it; where names the position.
//   void marker_bit(const char *where);

// Skips extra_bit_information; returns the number of bytes skipped.
//   int extra_bit_information();

// Skips user data up to the next start code.
//   void user_data();

// Frame numbering after a base-layer picture header: True_Framenum from
// the GOP base and temporal_reference, bridging 10-bit wraps.
//   void Update_Temporal_Reference_Tacking_Data();

// The single headers and extensions (entered after their start code or
// 4-bit extension identifier).
//   void sequence_header();
//   void group_of_pictures_header();
//   void picture_header();
//   void sequence_extension();
//   void sequence_display_extension();
//   void quant_matrix_extension();
//   void copyright_extension();
//   void sequence_scalable_extension();
//   void picture_display_extension();
//   void picture_coding_extension();
//   void picture_spatial_scalable_extension();
//   void picture_temporal_scalable_extension();

// Back to the start-up state of the frame numbering (tests run the parser
// more than once in one process).
void Reset_Header_State();

}  // namespace dec
