#include "decoder/motion.h"

#include "common/mpeg.h"
#include "decoder/getbits.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"

namespace dec {

void Decoder::motion_vectors(Slice &sl, int s, int motion_vector_count, int mv_format,
                             int h_r_size, int v_r_size, int dmv, int mvscale) {
  int (*PMV)[2][2] = sl.PMV;
  int (*motion_vertical_field_select)[2] = sl.motion_vertical_field_select;
  int *dmvector = sl.dmvector;
  if (motion_vector_count == 1) {
    // Field-format single vector: the field select is sent, except for dual
    // prime, whose field choice is implied.
    if (mv_format == 0 && !dmv)
      motion_vertical_field_select[1][s] = motion_vertical_field_select[0][s] = Get_Bits(1);
    motion_vector(PMV[0][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
    // Both predictors of the direction follow the one vector.
    PMV[1][s][0] = PMV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1];
  } else {
    motion_vertical_field_select[0][s] = Get_Bits(1);
    motion_vector(PMV[0][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
    motion_vertical_field_select[1][s] = Get_Bits(1);
    motion_vector(PMV[1][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
  }
}

void Decoder::motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv, int mvscale,
                   int full_pel_vector) {
  int motion_code = Get_motion_code();
  int motion_residual = (h_r_size != 0 && motion_code != 0) ? Get_Bits(h_r_size) : 0;
  decode_motion_vector(&PMV[0], h_r_size, motion_code, motion_residual, full_pel_vector);

  if (dmv) dmvector[0] = Get_dmvector();

  motion_code = Get_motion_code();
  motion_residual = (v_r_size != 0 && motion_code != 0) ? Get_Bits(v_r_size) : 0;
  // Field vectors of a frame picture are predicted in field units from a
  // predictor kept in frame units.
  if (mvscale) PMV[1] >>= 1;
  decode_motion_vector(&PMV[1], v_r_size, motion_code, motion_residual, full_pel_vector);
  if (mvscale) PMV[1] *= 2;

  if (dmv) dmvector[1] = Get_dmvector();
}

void decode_motion_vector(int *pred, int r_size, int motion_code, int motion_residual,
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

// The derived vectors of common/mpeg.h for this picture's structure and
// field order.
void Decoder::Dual_Prime_Arithmetic(int DMV[][2], const int *dmvector, int mvx, int mvy) {
  qv::dual_prime_vectors(DMV, dmvector, mvx, mvy, picture_structure, top_field_first);
}

}  // namespace dec
