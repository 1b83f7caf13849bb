// Coefficient decoding of one 8x8 block (ISO/IEC 11172-2 and 13818-2), with
// inverse quantisation, into block[comp] of the working layer.
//
// The caller (macroblock decoding) clears the block first and tests
// Fault_Flag after every call: an invalid code, an invalid MPEG-2 escape or
// a run past the block's end set it and return at once (coefficients already
// stored stay).
//
// MPEG-1 blocks leave fully inverse quantised (oddified, limited to
// -2048..2047).  MPEG-2 blocks are left for saturation and mismatch control
// by the caller; magnitudes above 16383 are held as 16383 with the value's
// sign (saturation gives the same result, and the sum of two layers under
// SNR scalability stays inside 16 bits).
//
// Data partitioning (scalable_mode of base is SC_DP): the MPEG-2 decoders
// write into base's blocks with base's quantiser state, read from enhan
// when priority_breakpoint of base is 63 or less, and switch ld to enhan
// after priority_breakpoint - 63 coefficients.
//
// dc_dct_pred: the three DC predictors (Y, Cb, Cr) of the slice.
#pragma once

namespace dec {

void Decode_MPEG1_Intra_Block(int comp, int dc_dct_pred[]);
void Decode_MPEG1_Non_Intra_Block(int comp);
void Decode_MPEG2_Intra_Block(int comp, int dc_dct_pred[]);
void Decode_MPEG2_Non_Intra_Block(int comp);

}  // namespace dec
