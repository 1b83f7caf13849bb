// Picture substitution (-x): before a P or B picture is decoded, the
// reference it predicts from is overwritten with the picture of the same
// display number read from files (separate .Y/.U/.V files per frame, or
// with -g one file holding all frames one after another).
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

//   void Substitute_Frame_Buffer(int bitstream_framenum, int sequence_framenum);

//   void Read_Frame(const char *filename, unsigned char *frame_buffer[], int framenum);
//   int Read_Components(const char *filename, unsigned char *frame[3], int framenum);
//   int Read_Component(const char *filename, unsigned char *frame, int width, int height);
//   int Extract_Components(const char *filename, unsigned char *frame[3], int framenum);
// Passes over n bytes of source (fewer at its end; none when n <= 0).
void skip_bytes(qv::ByteSource &source, long n);
void Copy_Frame(const unsigned char *src, unsigned char *dst, int width, int height, int parity,
                int field_mode);

// Back to the start-up state (tests only).
void Reset_Substitution_State();

}  // namespace dec
