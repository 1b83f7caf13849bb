// MPEG video arithmetic that the encoder and the decoder both need: picture
// constants, the sample clip table, dual-prime vector arithmetic and the
// frame geometry of a macroblock grid (ISO/IEC 13818-2, 7.6).
#pragma once

#include <cstddef>

namespace qv {

// Picture coding types and structures.
constexpr int I_TYPE = 1, P_TYPE = 2, B_TYPE = 3, D_TYPE = 4;
constexpr int TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3;
// Motion types (frame_motion_type and field_motion_type codes).
constexpr int MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3;
// Chroma formats.
constexpr int CHROMA420 = 1, CHROMA422 = 2, CHROMA444 = 3;

// Blocks of a macroblock by chroma format (Table 6-20).
constexpr int block_count_of(int chroma_format) {
  return chroma_format == CHROMA420 ? 6 : chroma_format == CHROMA422 ? 8 : 12;
}

// The macroblock grid and plane sizes of a sequence: luminance rounded up
// to whole macroblocks, in rows of field pairs (a multiple of 32 lines)
// when the pictures may be interlaced (MPEG-2 with progressive_sequence 0).
struct FrameGeometry {
  int mb_width, mb_height;
  int width, height;                // luminance plane
  int chroma_width, chroma_height;  // each chrominance plane
  int block_count;
};
constexpr int mb_height_of(int vertical_size, bool field_rows) {
  return field_rows ? 2 * ((vertical_size + 31) / 32) : (vertical_size + 15) / 16;
}
constexpr FrameGeometry frame_geometry(int horizontal_size, int vertical_size, int chroma_format,
                                       bool field_rows) {
  FrameGeometry g{};
  g.mb_width = (horizontal_size + 15) / 16;
  g.mb_height = mb_height_of(vertical_size, field_rows);
  g.width = 16 * g.mb_width;
  g.height = 16 * g.mb_height;
  g.chroma_width = chroma_format == CHROMA444 ? g.width : g.width >> 1;
  g.chroma_height = chroma_format == CHROMA420 ? g.height >> 1 : g.height;
  g.block_count = block_count_of(chroma_format);
  return g;
}

// Where block comp (0..3 luminance, then Cb and Cr alternating) of the
// macroblock at luminance position (x, y) lies: its plane, the offset of
// its first sample and the distance of its lines.  Frame pictures: frame
// lines, or with field DCT (dct_type 1) the lines of one field, starting
// with the block's own field.  Field pictures: y counts the lines of the
// field, whose lines are every other line of the frame planes; the offset
// is from the field's first line (the bottom field's planes begin one line
// down).
struct BlockPlace {
  int plane;
  std::ptrdiff_t offset;
  int stride;
};
constexpr BlockPlace block_place(int comp, int x, int y, bool field_dct, bool frame_picture,
                                 int chroma_format, int width, int chroma_width) {
  int w = width, c = comp;
  if (comp >= 4) {
    w = chroma_width;
    if (chroma_format != CHROMA444) x >>= 1;
    if (chroma_format == CHROMA420) {
      y >>= 1;
      field_dct = false;  // 4:2:0 chrominance is always coded by frame lines
    }
  }
  const int col = comp < 4 ? (c & 1) << 3 : c & 8;
  if (frame_picture && field_dct)
    return {comp < 4 ? 0 : (c & 1) + 1, (std::ptrdiff_t)w * (y + ((c & 2) >> 1)) + x + col,
            w << 1};
  const int stride = frame_picture ? w : w << 1;
  return {comp < 4 ? 0 : (c & 1) + 1, (std::ptrdiff_t)stride * (y + ((c & 2) << 2)) + x + col,
          stride};
}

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

// The largest picture both programs accept unless told otherwise, in
// luminance samples per frame (whatever the chroma format), and the value
// of --max-picture WxH: W and H from 1 to 2^20; false for anything else.
constexpr long long DEFAULT_MAX_PICTURE_SAMPLES = 8192LL * 8192;
inline bool parse_picture_limit(const char *text, long long *samples) {
  long long wh[2] = {0, 0};
  const char *p = text;
  for (int k = 0; k < 2; k++) {
    if (!p || *p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; p++) {
      wh[k] = wh[k] * 10 + (*p - '0');
      if (wh[k] > (1 << 20)) return false;
    }
    if (k == 0 && *p++ != 'x') return false;
  }
  if (*p || wh[0] < 1 || wh[1] < 1) return false;
  *samples = wh[0] * wh[1];
  return true;
}

}  // namespace qv
