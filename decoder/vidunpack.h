// The decoder's front end: options, stream detection and the decoding loop
// with the per-sequence geometry and frame stores (the program itself is
// programs/qv_vidunpack.cpp).
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// The decoder never prints to the terminal and never ends the program: its
// messages go to the sink out, and an early end is a qv::Exit the program
// turns into its message (on standard error) and exit status.

// Option defaults, and reading the command line: option messages on out;
// an option error throws qv::Exit(255, text) (the text of the errors that
// went to standard error, empty for those printed on out), the usage text
// (on out) qv::Exit(0, "").  -w is handed to hooks->attach.
//   void Clear_Options();
//   void Process_Options(int argc, char *argv[]);

// Ends the decoding with status 1 and text: throws qv::Exit(1, text).
// Callers format values into Error_Text first.
//   [[noreturn]] void Error(const char *text);

// The main bitstream: its form (elementary or system stream) is found, then
// it is rewound and read from its start.  The enhancement bitstream (-e)
// is read in the same form.  Sources are not owned.
//   void attach_main_bitstream(qv::ByteSource &source);
//   void attach_enhancement_bitstream(qv::ByteSource &source);

// Inverse DCT and kernel set-up, once per run.
//   void Initialize_Decoder();
// Decodes every sequence of the input; returns the last header result (0).
//   int Decode_Bitstream();
// One step of that loop (the set-up of a sequence with its first picture,
// a further picture, the last frame of a sequence, the release of its
// stores), so that a caller can take the frames one by one: a step hands
// at most one frame to the sink.  False once the input has ended.
//   bool Decode_Step();
// Headers of both layers up to the next picture: 1, or 0 at a sequence end.
//   int Headers();
// The picture whose header has just been read, counted in the frame
// numbers of the loop when it completes a frame.
//   void decode_next_picture();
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
