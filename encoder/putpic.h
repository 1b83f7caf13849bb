// Picture and macroblock layer of the encoder.
//
// putpict codes one picture (a frame, or one field of a field-coded frame)
// after motion estimation has filled mbinfo and the transform has filled
// blocks: picture header (and coding extension), one slice per macroblock
// row, and for every macroblock the quantiser from rate control, the
// quantised blocks (in place), the skip decision, type, vectors, coded block
// pattern and coefficients.  mbinfo[k].mb_type, .mquant, .cbp and .skipped
// are left as coded, for the reconstruction and the statistics.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
