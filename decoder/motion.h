// Motion vector decoding: reads the vectors of a macroblock, adds them to
// the predictors with the modular wrap-around of ISO/IEC 13818-2 7.6.3.1
// (full-pel vectors of ISO/IEC 11172-2 included), and derives the dual-prime
// vectors.
//
// PMV[r][s][t]: r first/second vector, s forward(0)/backward(1), t
// horizontal(0)/vertical(1), in half samples; it holds the predictors and,
// after decoding, the vectors used for prediction.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// All vectors of direction s of an MPEG-2 macroblock, into the slice's PMV,
// motion_vertical_field_select and dmvector.  motion_vector_count 1 or 2;
// mv_format 0 field, 1 frame; h_r_size / v_r_size = f_code - 1; dmv: dual
// prime; mvscale: field vectors of a frame picture.
//   void motion_vectors(Slice &sl, int s, int motion_vector_count, int mv_format, int h_r_size,
//                       int v_r_size, int dmv, int mvscale);

// One vector (both components) into PMV[0..1].
//   void motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv, int mvscale,
//                      int full_pel_vector);

// Adds one decoded difference to *pred, wrapping into the range of r_size.
void decode_motion_vector(int *pred, int r_size, int motion_code, int motion_residual,
                          int full_pel_vector);

// The dual-prime vectors DMV[k][t] from the differential and the vector
// (mvx, mvy) in field units.  Frame pictures: DMV[0] predicts the top field
// from the bottom one, DMV[1] the bottom from the top.  Field pictures: only
// DMV[0], from the opposite-parity field.
//   void Dual_Prime_Arithmetic(int DMV[][2], const int *dmvector, int mvx, int mvy);

}  // namespace dec
