/*
 * Wraps the templated vector parsers as plain Decoder methods reading through LayerBits, and
 * supplies the picture's structure and field order to the dual-prime arithmetic.
 */
#include "decoder/motion.h"

#include "common/mpeg.h"
#include "decoder/getbits.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"

namespace dec {

void Decoder::motion_vectors(Slice &sl, int s, int motion_vector_count, int mv_format,
                             int h_r_size, int v_r_size, int dmv, int mvscale) {
  LayerBits r{*this};
  motion_vectors_from(r, sl, s, motion_vector_count, mv_format, h_r_size, v_r_size, dmv,
                      mvscale);
}

// PMV is both predictor and result: with h_r_size 0 and half-sample vectors, predictor 15 and
// motion code 2 give 17, which wraps to -15.
void Decoder::motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv,
                            int mvscale, int full_pel_vector) {
  LayerBits r{*this};
  motion_vector_from(r, PMV, dmvector, h_r_size, v_r_size, dmv, mvscale, full_pel_vector);
}

// The derived vectors of common/mpeg.h for this picture's structure and
// field order.
void Decoder::Dual_Prime_Arithmetic(int DMV[][2], const int *dmvector, int mvx, int mvy) {
  qv::dual_prime_vectors(DMV, dmvector, mvx, mvy, picture_structure, top_field_first);
}

}  // namespace dec
