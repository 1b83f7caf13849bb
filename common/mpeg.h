// MPEG video arithmetic that the encoder and the decoder both need: picture
// constants, the sample clip table, dual-prime vector arithmetic and the
// frame geometry of a macroblock grid (ISO/IEC 13818-2, 7.6).
#pragma once

namespace qv {

// Picture coding types and structures.
constexpr int I_TYPE = 1, P_TYPE = 2, B_TYPE = 3, D_TYPE = 4;
constexpr int TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3;
// Motion types (frame_motion_type and field_motion_type codes).
constexpr int MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3;
// Chroma formats.
constexpr int CHROMA420 = 1, CHROMA422 = 2, CHROMA444 = 3;

// Samples clipped to 0..255: clip[i] for i in -384..639.
struct ClipTable {
  unsigned char v[1024];
  constexpr ClipTable() : v() {
    for (int i = -384; i < 640; i++) v[i + 384] = (unsigned char)(i < 0 ? 0 : i > 255 ? 255 : i);
  }
};
inline constexpr ClipTable clip_table{};
inline constexpr const unsigned char *clip = clip_table.v + 384;

// Dual prime: a vector scaled to the other parity's field distance, halves
// rounded away from zero (ISO/IEC 13818-2, 7.6.3.6).
constexpr int dual_prime_half(int v) { return (v + (v > 0)) >> 1; }
constexpr int dual_prime_three_halves(int v) { return (3 * v + (v > 0)) >> 1; }

// The derived vectors of dual prime: DMV[0] (and in frame pictures DMV[1])
// from the vector (mvx, mvy) in field units and the differential dmvector.
// Frame pictures: DMV[0] predicts the top field from the bottom one, DMV[1]
// the bottom from the top.  Field pictures: DMV[0] predicts from the
// opposite parity.
inline void dual_prime_vectors(int DMV[][2], const int *dmvector, int mvx, int mvy,
                               int picture_structure, int top_field_first) {
  if (picture_structure == FRAME_PICTURE) {
    if (top_field_first) {
      DMV[0][0] = dual_prime_half(mvx) + dmvector[0];
      DMV[0][1] = dual_prime_half(mvy) + dmvector[1] - 1;
      DMV[1][0] = dual_prime_three_halves(mvx) + dmvector[0];
      DMV[1][1] = dual_prime_three_halves(mvy) + dmvector[1] + 1;
    } else {
      DMV[0][0] = dual_prime_three_halves(mvx) + dmvector[0];
      DMV[0][1] = dual_prime_three_halves(mvy) + dmvector[1] - 1;
      DMV[1][0] = dual_prime_half(mvx) + dmvector[0];
      DMV[1][1] = dual_prime_half(mvy) + dmvector[1] + 1;
    }
  } else {
    DMV[0][0] = dual_prime_half(mvx) + dmvector[0];
    DMV[0][1] = dual_prime_half(mvy) + dmvector[1] + (picture_structure == TOP_FIELD ? -1 : 1);
  }
}

}  // namespace qv
