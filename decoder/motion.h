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
#include "decoder/getvlc.h"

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

// motion_vectors and motion_vector read through the bit source R (see
// getvlc.h) as motion_vectors_from and motion_vector_from.

// Adds one decoded difference to *pred, wrapping into the range of r_size.
inline void decode_motion_vector(int *pred, int r_size, int motion_code, int motion_residual,
                                 int full_pel_vector) {
  const int lim = 16 << r_size;
  int vec = full_pel_vector ? (*pred >> 1) : *pred;

  if (motion_code > 0) {
    vec += ((motion_code - 1) << r_size) + motion_residual + 1;
    if (vec >= lim) vec -= lim + lim;
  } else if (motion_code < 0) {
    vec -= ((-motion_code - 1) << r_size) + motion_residual + 1;
    if (vec < -lim) vec += lim + lim;
  }
  // Full-sample vectors are kept in half-sample units.
  *pred = full_pel_vector ? vec * 2 : vec;
}


// The dual-prime vectors DMV[k][t] from the differential and the vector
// (mvx, mvy) in field units.  Frame pictures: DMV[0] predicts the top field
// from the bottom one, DMV[1] the bottom from the top.  Field pictures: only
// DMV[0], from the opposite-parity field.
//   void Dual_Prime_Arithmetic(int DMV[][2], const int *dmvector, int mvx, int mvy);

template <class R>
QV_INLINE void Decoder::motion_vectors_from(R &r, Slice &sl, int s, int motion_vector_count,
                                  int mv_format, int h_r_size, int v_r_size, int dmv,
                                  int mvscale) {
  int (*PMV)[2][2] = sl.PMV;
  int (*motion_vertical_field_select)[2] = sl.motion_vertical_field_select;
  int *dmvector = sl.dmvector;
  if (motion_vector_count == 1) {
    // Field-format single vector: the field select is sent, except for dual
    // prime, whose field choice is implied.
    if (mv_format == 0 && !dmv)
      motion_vertical_field_select[1][s] = motion_vertical_field_select[0][s] = (int)r.get(1);
    motion_vector_from(r, PMV[0][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
    // Both predictors of the direction follow the one vector.
    PMV[1][s][0] = PMV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1];
  } else {
    motion_vertical_field_select[0][s] = (int)r.get(1);
    motion_vector_from(r, PMV[0][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
    motion_vertical_field_select[1][s] = (int)r.get(1);
    motion_vector_from(r, PMV[1][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
  }
}

template <class R>
QV_INLINE void Decoder::motion_vector_from(R &r, int *PMV, int *dmvector, int h_r_size, int v_r_size,
                                 int dmv, int mvscale, int full_pel_vector) {
  int motion_code = vlc_motion_code(r);
  int motion_residual = (h_r_size != 0 && motion_code != 0) ? (int)r.get(h_r_size) : 0;
  decode_motion_vector(&PMV[0], h_r_size, motion_code, motion_residual, full_pel_vector);

  if (dmv) dmvector[0] = vlc_dmvector(r);

  motion_code = vlc_motion_code(r);
  motion_residual = (v_r_size != 0 && motion_code != 0) ? (int)r.get(v_r_size) : 0;
  // Field vectors of a frame picture are predicted in field units from a
  // predictor kept in frame units.
  if (mvscale) PMV[1] >>= 1;
  decode_motion_vector(&PMV[1], v_r_size, motion_code, motion_residual, full_pel_vector);
  if (mvscale) PMV[1] *= 2;

  if (dmv) dmvector[1] = vlc_dmvector(r);
}

}  // namespace dec
