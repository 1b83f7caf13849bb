// Source frame reader: separate Y/U/V files, one YUV file or a PPM image
// (RGB converted by matrix_coefficients and downsampled to the chroma
// format), extended to the macroblock-aligned frame store.  PPM input waits
// on the host link for each frame and deletes it after reading.  Input
// form 3 (one YUV4MPEG2 file or pipe, encoder/y4m.h) is opened and checked
// here and then serves the frames as the encoder's picture source.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
