// Constants and records shared by the encoder modules: picture types and
// structures, macroblock type bits, motion types, chroma formats, the
// per-macroblock decisions and the motion search settings of one picture
// type.
#pragma once

#include "common/mpeg.h"

namespace enc {

// Picture types and structures, motion types, chroma formats, and the clip
// table (clip_table.v[i + 384] = i clamped to 0..255 for i in -384..639):
// those of both programs.
using qv::I_TYPE, qv::P_TYPE, qv::B_TYPE;
using qv::TOP_FIELD, qv::BOTTOM_FIELD, qv::FRAME_PICTURE;
using qv::MC_FIELD, qv::MC_FRAME, qv::MC_16X8, qv::MC_DMV;
using qv::CHROMA420, qv::CHROMA422, qv::CHROMA444;
using qv::clip_table;

// Macroblock type bits.
constexpr int MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16;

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
