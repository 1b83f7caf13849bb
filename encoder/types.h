// Constants and records shared by the encoder modules: picture types and
// structures, macroblock type bits, motion types, chroma formats, the
// per-macroblock decisions and the motion search settings of one picture
// type.
#pragma once

namespace enc {

// Picture types and structures.
constexpr int I_TYPE = 1, P_TYPE = 2, B_TYPE = 3;
constexpr int TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3;
// Macroblock type bits.
constexpr int MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16;
// Motion types.
constexpr int MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3;
// Chroma formats.
constexpr int CHROMA420 = 1, CHROMA422 = 2, CHROMA444 = 3;

// Clip table: clip_table.v[i + 384] = i clamped to 0..255 for i in
// -384..639 (index from clip_table.v + 384).
struct ClipTable {
  unsigned char v[1024];
  constexpr ClipTable() : v() {
    for (int i = 0; i < 1024; i++) v[i] = (unsigned char)(i < 384 ? 0 : i > 384 + 255 ? 255 : i - 384);
  }
};
inline constexpr ClipTable clip_table{};

struct mbinfo {
  int mb_type;          // bit set: 1 intra, 2 pattern, 4 backward, 8 forward, 16 quant
  int motion_type;      // frame_motion_type / field_motion_type code (1, 2, 3)
  int dct_type;         // 1 field DCT, 0 frame DCT
  int mquant;           // quantiser scale used for the macroblock
  int cbp;              // coded block pattern, block 0 in bit block_count-1
  int skipped;          // 1 = skipped
  int MV[2][2][2];      // [r][s][t] in half pels
  int mv_field_sel[2][2];
  int dmvector[2];
  double act;           // spatial activity (rate control)
};

struct motion_data {
  int forw_hor_f_code, forw_vert_f_code;
  int sxf, syf;
  int back_hor_f_code, back_vert_f_code;
  int sxb, syb;
};

}  // namespace enc
