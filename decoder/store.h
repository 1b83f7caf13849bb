// Frame writers of the decoder: separate Y/U/V planes, SIF, TGA and PPM
// files, with the host handshake for PPM output, and the chroma upsampling
// filters they use.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// Writes one decoded frame (src: three planes) with display number frame:
// one file (progressive frame, progressive sequence or -f) or two field
// files named with the letters a and b.
//   void Write_Frame(unsigned char *src[], int frame);

// Refuses an output pattern that is not "an int, then at most a char"
// (plus %%) with a clear message, before any file is written.
//   void Check_Output_Pattern();

//   void store_one(const char *outname, unsigned char *src[], int offset, int incr, int height);
//   void store_yuv(const char *outname, unsigned char *src[], int offset, int incr, int height);
//   void store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width,
//                   int height);
//   void store_sif(const char *outname, unsigned char *src[], int offset, int incr, int height);
//   void store_ppm_tga(const char *outname, unsigned char *src[], int offset, int incr, int height,
//                      int tgaflag);

// Chroma upsampling over whole planes of the current sequence's geometry.
//   void conv420to422(const unsigned char *src, unsigned char *dst);
//   void conv422to444(const unsigned char *src, unsigned char *dst);

// YCbCr -> RGB coefficients (crv, cbu, cgu, cgv) by matrix_coefficients.
extern const int Inverse_Table_6_9[8][4];

// Frees the chroma work planes (tests only).
//   void Release_Store_Buffers();

}  // namespace dec
