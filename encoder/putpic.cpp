// Picture and macroblock layer of the encoder.
//
// One slice per macroblock row.  Every macroblock asks rate control for its
// quantiser (skipped ones too, so the controller sees the whole picture),
// is quantised in place, and is then either skipped (where ISO/IEC 13818-2
// lets a decoder rebuild it from the context alone) or written with its
// type, motion vectors, coded block pattern and coefficients.
#include "encoder/putpic.h"

#include <cstdio>
#include <cstdlib>

#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/puthdr.h"
#include "encoder/putmpg.h"
#include "encoder/putvlc.h"
#include "encoder/quantize.h"
#include "encoder/ratectl.h"

namespace enc {

// quantiser_scale_code of a quantiser scale value.
int Encoder::quant_scale_code(int mquant) const {
  if (q_scale_type) {
    if (mquant < 0) mquant = 0;
    if (mquant > 112) mquant = 112;
    return map_non_linear_mquant[mquant];
  }
  return mquant >> 1;
}

static void clear_pmv(int PMV[2][2][2]) {
  for (int r = 0; r < 2; r++)
    for (int s = 0; s < 2; s++)
      for (int t = 0; t < 2; t++) PMV[r][s][t] = 0;
}

void Encoder::slice_header(int j, int prev_mquant) {
  alignbits();
  if (mpeg1 || vertical_size <= 2800) {
    putbits(0x101 + j, 32);  // slice_start_code: slice_vertical_position j + 1
  } else {
    putbits(0x101 + (j & 127), 32);
    putbits(j >> 7, 3);  // slice_vertical_position_extension
  }
  putbits(quant_scale_code(prev_mquant), 5);
  putbits(0, 1);  // extra_bit_slice
}

// Can macroblock k of a B picture be skipped?  Its direction set must be
// that of the macroblock before it, and each of its vectors must be what
// the decoder would take for a skipped macroblock: the predictor, frame
// prediction in frame pictures, a same-parity field vector in field
// pictures.
bool Encoder::b_skippable(int k, int mb_type, const int PMV[2][2][2]) const {
  const struct mbinfo &mb = mbinfo[k];
  const int dirs = MB_FORWARD | MB_BACKWARD;
  if (((mb_type ^ mbinfo[k - 1].mb_type) & dirs) != 0) return false;

  if (pict_struct == FRAME_PICTURE) {
    if (mb.motion_type != MC_FRAME) return false;
  } else {
    if (mb.motion_type != MC_FIELD) return false;
  }
  int own_parity = (pict_struct == BOTTOM_FIELD) ? 1 : 0;
  for (int s = 0; s < 2; s++) {
    if (!(mb_type & (s == 0 ? MB_FORWARD : MB_BACKWARD))) continue;
    if (mb.MV[0][s][0] != PMV[0][s][0] || mb.MV[0][s][1] != PMV[0][s][1]) return false;
    if (pict_struct != FRAME_PICTURE && mb.mv_field_sel[0][s] != own_parity) return false;
  }
  return true;
}

void Encoder::putpict(unsigned char *frame) {
  int PMV[2][2][2];
  int MBAinc = 1;

  rc_init_pict(frame);
  putpicthdr();
  if (!mpeg1) putpictcodext();

  int prev_mquant = rc_start_mb();
  clear_pmv(PMV);

  int k = 0;
  for (int j = 0; j < mb_height2; j++) {
    if (pipe) pipe_before_row(j);
    for (int i = 0; i < mb_width; i++, k++) {
      struct mbinfo &mb = mbinfo[k];
      short (*blk)[64] = blocks + k * block_count;

      if (i == 0) {
        slice_header(j, prev_mquant);
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        clear_pmv(PMV);
        MBAinc = i + 1;
      }

      int mb_type = mb.mb_type;
      mb.mquant = rc_calc_mquant(k);

      // Quantise in place; block n ends up at bit block_count - 1 - n.
      int cbp;
      if (mb_type & MB_INTRA) {
        for (int n = 0; n < block_count; n++)
          quant_intra(blk[n], blk[n], dc_prec, intra_q, mb.mquant);
        cbp = (1 << block_count) - 1;
      } else {
        cbp = 0;
        for (int n = 0; n < block_count; n++)
          cbp = (cbp << 1) | quant_non_intra(blk[n], blk[n], inter_q, mb.mquant);
        if (cbp) mb_type |= MB_PATTERN;
      }
      mb.cbp = cbp;

      if (cbp && mb.mquant != prev_mquant) mb_type |= MB_QUANT;

      // The first and the last macroblock of a slice are always coded.
      if (i != 0 && i != mb_width - 1 && !cbp) {
        bool skip = false;
        if (pict_type == P_TYPE && !(mb_type & MB_FORWARD)) {
          // Zero vector, no residual: a decoder rebuilds it from the
          // forward reference; a skip resets the predictors.
          skip = true;
          dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
          clear_pmv(PMV);
        } else if (pict_type == B_TYPE && b_skippable(k, mb_type, PMV)) {
          skip = true;  // predictors stay as they are
        }
        if (skip) {
          mb.mb_type = mb_type;
          mb.skipped = 1;
          MBAinc++;
          continue;
        }
      }

      mb.skipped = 0;

      // Table B-3 has no type for "no motion compensation, no coefficients":
      // send it as forward prediction with the (zero) vector motion
      // estimation left in MV.
      if (pict_type == P_TYPE && !cbp) mb_type |= MB_FORWARD;

      putaddrinc(MBAinc);
      MBAinc = 1;

      putmbtype(pict_type, mb_type);

      if ((mb_type & (MB_FORWARD | MB_BACKWARD)) && !frame_pred_dct)
        putbits(mb.motion_type, 2);

      if (pict_struct == FRAME_PICTURE && cbp && !frame_pred_dct) putbits(mb.dct_type, 1);

      if (mb_type & MB_QUANT) {
        putbits(quant_scale_code(mb.mquant), 5);
        prev_mquant = mb.mquant;
      }

      if (mb_type & MB_FORWARD)
        putmvs(mb.MV, PMV, mb.mv_field_sel, mb.dmvector, 0, mb.motion_type, forw_hor_f_code,
               forw_vert_f_code);
      if (mb_type & MB_BACKWARD)
        putmvs(mb.MV, PMV, mb.mv_field_sel, mb.dmvector, 1, mb.motion_type, back_hor_f_code,
               back_vert_f_code);

      if (mb_type & MB_PATTERN) {
        putcbp((cbp >> (block_count - 6)) & 63);
        if (chroma_format != CHROMA420) putbits(cbp, block_count - 6);
      }

      for (int n = 0; n < block_count; n++) {
        if (!(cbp & (1 << (block_count - 1 - n)))) continue;
        if (mb_type & MB_INTRA) {
          int cc = (n < 4) ? 0 : (n & 1) + 1;
          putintrablk(blk[n], cc);
        } else {
          putnonintrablk(blk[n]);
        }
      }

      // Predictor resets.
      if (!(mb_type & MB_INTRA)) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
      if (mb_type & MB_INTRA) clear_pmv(PMV);
      if (pict_type == P_TYPE && !(mb_type & (MB_INTRA | MB_FORWARD))) clear_pmv(PMV);

      mb.mb_type = mb_type;
    }
    if (pipe) pipe_after_row(j);
  }

  rc_update_pict();
  vbv_end_of_picture();
}

void Encoder::putmvs(int MV[2][2][2], int PMV[2][2][2], int mv_field_sel[2][2], int dmvector[2],
            int s, int motion_type, int hor_f_code, int vert_f_code) {
  if (pict_struct == FRAME_PICTURE) {
    if (motion_type == MC_FRAME) {
      putmv(MV[0][s][0] - PMV[0][s][0], hor_f_code);
      putmv(MV[0][s][1] - PMV[0][s][1], vert_f_code);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    } else if (motion_type == MC_FIELD) {
      // Vertical components are kept in frame lines and sent in field lines.
      putbits(mv_field_sel[0][s], 1);
      putmv(MV[0][s][0] - PMV[0][s][0], hor_f_code);
      putmv((MV[0][s][1] >> 1) - (PMV[0][s][1] >> 1), vert_f_code);
      putbits(mv_field_sel[1][s], 1);
      putmv(MV[1][s][0] - PMV[1][s][0], hor_f_code);
      putmv((MV[1][s][1] >> 1) - (PMV[1][s][1] >> 1), vert_f_code);
      PMV[0][s][0] = MV[0][s][0];
      PMV[0][s][1] = MV[0][s][1];
      PMV[1][s][0] = MV[1][s][0];
      PMV[1][s][1] = MV[1][s][1];
    } else {  // dual prime
      putmv(MV[0][s][0] - PMV[0][s][0], hor_f_code);
      putdmv(dmvector[0]);
      putmv((MV[0][s][1] >> 1) - (PMV[0][s][1] >> 1), vert_f_code);
      putdmv(dmvector[1]);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    }
  } else {
    if (motion_type == MC_FIELD) {
      putbits(mv_field_sel[0][s], 1);
      putmv(MV[0][s][0] - PMV[0][s][0], hor_f_code);
      putmv(MV[0][s][1] - PMV[0][s][1], vert_f_code);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    } else if (motion_type == MC_16X8) {
      putbits(mv_field_sel[0][s], 1);
      putmv(MV[0][s][0] - PMV[0][s][0], hor_f_code);
      putmv(MV[0][s][1] - PMV[0][s][1], vert_f_code);
      putbits(mv_field_sel[1][s], 1);
      putmv(MV[1][s][0] - PMV[1][s][0], hor_f_code);
      putmv(MV[1][s][1] - PMV[1][s][1], vert_f_code);
      PMV[0][s][0] = MV[0][s][0];
      PMV[0][s][1] = MV[0][s][1];
      PMV[1][s][0] = MV[1][s][0];
      PMV[1][s][1] = MV[1][s][1];
    } else {  // dual prime
      putmv(MV[0][s][0] - PMV[0][s][0], hor_f_code);
      putdmv(dmvector[0]);
      putmv(MV[0][s][1] - PMV[0][s][1], vert_f_code);
      putdmv(dmvector[1]);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    }
  }
}

void Encoder::putmv(int dmv, int f_code) {
  int r_size = f_code - 1;
  int f = 1 << r_size;
  int vmin = -16 * f;
  int vmax = 16 * f - 1;
  int dv = 32 * f;

  // One wrap brings any difference of two in-range vectors into range.
  if (dmv > vmax) dmv -= dv;
  else if (dmv < vmin) dmv += dv;

  if ((dmv > vmax || dmv < vmin) && !quiet) log_puts("invalid motion vector\n");

  int temp = std::abs(dmv) + f - 1;
  int motion_code = temp >> r_size;
  if (dmv < 0) motion_code = -motion_code;
  int motion_residual = temp & (f - 1);

  // An out-of-range difference has no motion_code: send the largest one
  // rather than read past the code table (the stream is wrong for this
  // vector either way, and the warning above says so).
  if (motion_code > 16) motion_code = 16;
  if (motion_code < -16) motion_code = -16;

  putmotioncode(motion_code);
  if (r_size != 0 && motion_code != 0) putbits(motion_residual, r_size);
}

}  // namespace enc
