// Program-wide state of qv_vidpack.
//
// The encoder is written as plain procedures over these variables; every
// encoder module uses them under these names.  They are defined in
// global.cpp; enc_reset_state() puts them back to their start-up values
// (used by tests and fuzz targets, which run the encoder more than once).
#pragma once

#include <cstdio>

#include "common/hostlink.h"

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

// Run and output state.
extern std::FILE *outfile;
extern std::FILE *statfile;
extern int quiet;
extern char errortext[256];

// Parameters (parameter file order).
extern char id_string[256], tplorg[256], tplref[256];
extern char iqname[256], niqname[256], statname[256];
extern int inputtype, nframes, frame0, tc0;
extern int N, M, mpeg1, fieldpic;
extern int horizontal_size, vertical_size, aspectratio, frame_rate_code;
extern double frame_rate, bit_rate;
extern int vbv_buffer_size, low_delay, constrparms, profile, level;
extern int prog_seq, chroma_format, video_format, color_primaries;
extern int transfer_characteristics, matrix_coefficients;
extern int display_horizontal_size, display_vertical_size;
extern int dc_prec, topfirst;
extern int frame_pred_dct_tab[3], conceal_tab[3], qscale_tab[3], intravlc_tab[3], altscan_tab[3];
extern int repeatfirst, prog_frame;
extern int r, Xi, Xp, Xb, d0i, d0p, d0b;
extern double avg_act;
extern struct motion_data *motion_data;

// Quantiser matrices (natural order) and their load flags.
extern unsigned char intra_q[64], inter_q[64];
extern int load_iquant, load_niquant;

// Geometry (set by init).
extern int mb_width, mb_height, mb_height2;
extern int width, height, chrom_width, chrom_height;
extern int width2, chrom_width2, height2;
extern int block_count;

// Frame stores: three planes (Y, Cb, Cr) each.
extern unsigned char *newrefframe[3], *oldrefframe[3], *auxframe[3];
extern unsigned char *neworgframe[3], *oldorgframe[3], *auxorgframe[3];
extern unsigned char *predframe[3];

// Clip table, valid for indices -384 .. 639.
extern unsigned char *clp;

extern struct mbinfo *mbinfo;
extern short (*blocks)[64];

// Per-picture state.
extern int pict_type, pict_struct, temp_ref;
extern int frame_pred_dct, q_scale_type, intravlc, altscan;
extern int forw_hor_f_code, forw_vert_f_code, back_hor_f_code, back_vert_f_code;
extern int Read_Frame;

// Reset every variable above to its start-up value (zero / null / empty);
// memory is not freed.
void enc_reset_state();

}  // namespace enc
