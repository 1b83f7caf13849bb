// Entry of qv_vidunpack: options, stream detection and the decoding loop
// with the per-sequence geometry and frame stores.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// The whole program; returns its exit status (error paths exit directly).
//   int vidunpack_main(int argc, char *argv[]);

// Exit handler, registered first thing: marks the host link record done.
void main_exit();

// Option defaults, and reading the command line (may end the program:
// status 255 for option errors, 0 after the usage text).
//   void Clear_Options();
//   void Process_Options(int argc, char *argv[]);

// Writes text unchanged on standard error and ends the program with status
// 1.  Callers format values into Error_Text first.
//   [[noreturn]] void Error(const char *text);

// Clip table and inverse DCT set-up, once per run.
//   void Initialize_Decoder();
// Decodes every sequence of the input; returns the last header result (0).
//   int Decode_Bitstream();
// Headers of both layers up to the next picture: 1, or 0 at a sequence end.
//   int Headers();
// Decodes one sequence whose first picture header has been read; the
// bitstream frame number continues across sequences.
//   int video_sequence(int *bitstream_framenum);
// Geometry and frame stores of the sequence whose headers have been read,
// and their release at its end.
//   void Initialize_Sequence();
//   void Deinitialize_Sequence();

// Called at the end of every sequence header: while a sequence's stores
// exist, a repeated sequence header must keep the picture format they were
// built for (size, chroma format, macroblock grid, spatial scalability
// sizes); a change ends the program with a message.
//   void Check_Repeated_Sequence_Header();

}  // namespace dec
