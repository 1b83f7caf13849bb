// Picture and macroblock layer of the encoder.
//
// One slice per macroblock row.  Every macroblock asks rate control for its
// quantiser (skipped ones too, so the controller sees the whole picture),
// is quantised in place, and is then either skipped (where ISO/IEC 13818-2
// lets a decoder rebuild it from the context alone) or written with its
// type, motion vectors, coded block pattern and coefficients.
#include "encoder/putpic.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// Bits a macroblock takes at most in its coarsest form (see code_macroblock,
// level 2): without coefficients, intra ones with DC only; P macroblocks
// without motion skipped where a skip is allowed.  dc_bits: the exact DC
// bits of an intra macroblock, or -1 for a bound.
int Encoder::coarse_mb_bits(int k, int i, int dc_bits) const {
  const struct mbinfo &mb = mbinfo[k];
  int bits = pict_type == I_TYPE ? 1 : 11;  // address increment
  if (mb.mb_type & MB_INTRA) {
    bits += 6 + 1;  // macroblock_type, dct_type
    if (dc_bits >= 0) return bits + dc_bits;
    int eob = intravlc ? 4 : 2;
    return bits + 4 * (DClumtab[11].len + 11 + eob) +
           (block_count - 4) * (DCchromtab[11].len + 11 + eob);
  }
  if (pict_type == P_TYPE && !(mb.mb_type & MB_FORWARD) && i != 0 && i != mb_width - 1)
    return 0;  // skipped
  bits += 6 + 2;  // macroblock_type, motion_type
  for (int s = 0; s < 2; s++) {
    bool used = s == 0 ? (pict_type == P_TYPE || (mb.mb_type & MB_FORWARD))
                       : (mb.mb_type & MB_BACKWARD) != 0;
    if (!used) continue;
    int h = 12 + (s == 0 ? forw_hor_f_code : back_hor_f_code) - 1;
    int v = 12 + (s == 0 ? forw_vert_f_code : back_vert_f_code) - 1;
    bool two = (pict_struct == FRAME_PICTURE && mb.motion_type == MC_FIELD) ||
               (pict_struct != FRAME_PICTURE && mb.motion_type == MC_16X8);
    if (mb.motion_type == MC_DMV)
      bits += h + v + 4;
    else if (two)
      bits += 2 * (1 + h + v);
    else
      bits += 1 + h + v;
  }
  return bits;
}

// reserve[k]: bits that macroblocks k .. end of the picture take at most in
// their coarsest form, with the slice headers of the rows they start.
void Encoder::coarse_reserve(std::vector<double> &reserve) {
  const int nmb = mb_width * mb_height2;
  std::vector<int> dc(nmb, -1);
  if (pict_type == I_TYPE) {
    // DC differences do not depend on the quantiser: exact bits.
    const int d = 8 >> dc_prec, eob = intravlc ? 4 : 2;
    int pred[3] = {0, 0, 0};
    for (int k = 0; k < nmb; k++) {
      if (k % mb_width == 0) pred[0] = pred[1] = pred[2] = 0;
      int bits = 0;
      for (int n = 0; n < block_count; n++) {
        int x = blocks[k * block_count + n][0];
        int q = x >= 0 ? (x + (d >> 1)) / d : -(((d >> 1) - x) / d);
        int cc = n < 4 ? 0 : (n & 1) + 1;
        int a = std::abs(q - pred[cc]), size = 0;
        pred[cc] = q;
        while (a) a >>= 1, size++;
        bits += (cc == 0 ? DClumtab[size].len : DCchromtab[size].len) + size + eob;
      }
      dc[k] = bits;
    }
  }
  reserve.assign(nmb + 1, 16.0);  // the alignment at the end, and a margin
  const int slice_bits = 32 + 6 + 7 + (vertical_size > 2800 ? 3 : 0) + 11 * (mb_width / 33);
  for (int k = nmb - 1; k >= 0; k--) {
    int i = k % mb_width;
    reserve[k] = reserve[k + 1] + coarse_mb_bits(k, i, dc[k]) + (i == 0 ? slice_bits : 0);
  }
}

// Can macroblock k (column i) be made a skipped one?  In P pictures
// (frame pictures and first fields, whose same-parity reference is the
// forward one) with the zero vector, in B pictures with the motion of the
// macroblock before it; the first and last of a slice are always coded.
bool Encoder::can_force_skip(int k, int i) const {
  if (i == 0 || i == mb_width - 1) return false;
  if (pict_type == P_TYPE)
    return pict_struct == FRAME_PICTURE || topfirst == (pict_struct == TOP_FIELD);
  if (pict_type == B_TYPE) {
    int prev = mbinfo[k - 1].mb_type;
    return !(prev & MB_INTRA) && (prev & (MB_FORWARD | MB_BACKWARD));
  }
  return false;
}

// Gives macroblock k (column i, row j) the motion a skipped macroblock has
// and predicts it again from that motion.
void Encoder::force_skip_motion(int k, int i, int j, const int PMV[2][2][2]) {
  struct mbinfo &mb = mbinfo[k];
  const int parity = pict_struct == BOTTOM_FIELD ? 1 : 0;
  mb.motion_type = pict_struct == FRAME_PICTURE ? MC_FRAME : MC_FIELD;
  for (int r = 0; r < 2; r++)
    for (int s = 0; s < 2; s++) {
      mb.MV[r][s][0] = mb.MV[r][s][1] = 0;
      mb.mv_field_sel[r][s] = parity;
    }
  if (pict_type == P_TYPE) {
    mb.mb_type = 0;  // zero vector, no motion compensation sent
  } else {
    mb.mb_type = mbinfo[k - 1].mb_type & (MB_FORWARD | MB_BACKWARD);
    for (int s = 0; s < 2; s++) {
      mb.MV[0][s][0] = PMV[0][s][0];
      mb.MV[0][s][1] = PMV[0][s][1];
    }
  }
  bool second_field = fieldpic && topfirst != (pict_struct == TOP_FIELD);
  predict_mb(oldrefframe, newrefframe, predframe, width, 16 * i, 16 * j, pict_type, pict_struct,
             mb.mb_type, mb.motion_type, second_field, mb.MV, mb.mv_field_sel, mb.dmvector);
}

// Quantises and writes macroblock k (column i) with quantiser mquant.
// level 0 and 1 code it as it is (1 is asked with the largest quantiser);
// level 2 and 3 are the coarsest form: no coefficients, DC only in intra
// ones (3 after force_skip_motion, which lets it be skipped).
void Encoder::code_macroblock(MbCoder &c, int k, int i, int mquant, int level) {
  struct mbinfo &mb = mbinfo[k];
  short (*blk)[64] = blocks + k * block_count;

  int mb_type = mb.mb_type;
  mb.mquant = mquant;

  // Quantise in place; block n ends up at bit block_count - 1 - n.
  int cbp;
  if (mb_type & MB_INTRA) {
    for (int n = 0; n < block_count; n++) {
      quant_intra(blk[n], blk[n], dc_prec, intra_q, mb.mquant);
      if (level >= 2)
        for (int m = 1; m < 64; m++) blk[n][m] = 0;
    }
    cbp = (1 << block_count) - 1;
  } else {
    cbp = 0;
    for (int n = 0; n < block_count; n++) {
      if (level >= 2) {
        for (int m = 0; m < 64; m++) blk[n][m] = 0;
        cbp <<= 1;
      } else {
        cbp = (cbp << 1) | quant_non_intra(blk[n], blk[n], inter_q, mb.mquant);
      }
    }
    if (cbp) mb_type |= MB_PATTERN;
  }
  mb.cbp = cbp;

  if (cbp && mb.mquant != c.prev_mquant) mb_type |= MB_QUANT;

  // The first and the last macroblock of a slice are always coded.
  if (i != 0 && i != mb_width - 1 && !cbp) {
    bool skip = false;
    if (pict_type == P_TYPE && !(mb_type & MB_FORWARD)) {
      // Zero vector, no residual: a decoder rebuilds it from the
      // forward reference; a skip resets the predictors.
      skip = true;
      dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
      clear_pmv(c.PMV);
    } else if (pict_type == B_TYPE && b_skippable(k, mb_type, c.PMV)) {
      skip = true;  // predictors stay as they are
    }
    if (skip) {
      mb.mb_type = mb_type;
      mb.skipped = 1;
      c.MBAinc++;
      return;
    }
  }

  mb.skipped = 0;

  // Table B-3 has no type for "no motion compensation, no coefficients":
  // send it as forward prediction with the (zero) vector motion
  // estimation left in MV.
  if (pict_type == P_TYPE && !cbp) mb_type |= MB_FORWARD;

  putaddrinc(c.MBAinc);
  c.MBAinc = 1;

  putmbtype(pict_type, mb_type);

  if ((mb_type & (MB_FORWARD | MB_BACKWARD)) && !frame_pred_dct) putbits(mb.motion_type, 2);

  if (pict_struct == FRAME_PICTURE && cbp && !frame_pred_dct) putbits(mb.dct_type, 1);

  if (mb_type & MB_QUANT) {
    putbits(quant_scale_code(mb.mquant), 5);
    c.prev_mquant = mb.mquant;
  }

  if (mb_type & MB_FORWARD)
    putmvs(mb.MV, c.PMV, mb.mv_field_sel, mb.dmvector, 0, mb.motion_type, forw_hor_f_code,
           forw_vert_f_code);
  if (mb_type & MB_BACKWARD)
    putmvs(mb.MV, c.PMV, mb.mv_field_sel, mb.dmvector, 1, mb.motion_type, back_hor_f_code,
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
  if (mb_type & MB_INTRA) clear_pmv(c.PMV);
  if (pict_type == P_TYPE && !(mb_type & (MB_INTRA | MB_FORWARD))) clear_pmv(c.PMV);

  mb.mb_type = mb_type;
}

void Encoder::putpict(unsigned char *frame) {
  vbv_stuffing(pict_type, fieldpic && topfirst == (pict_struct == TOP_FIELD));
  rc_init_pict(frame);
  putpicthdr();
  if (!mpeg1) putpictcodext();

  MbCoder c;
  c.prev_mquant = rc_start_mb();
  clear_pmv(c.PMV);

  // When the picture comes close to arriving late, every macroblock is
  // first coded as the controller says and, if that leaves too few bits
  // for the rest of the picture in its coarsest form, again with the
  // largest quantiser, then in the coarsest form itself, and at last (P and
  // B pictures) skipped.
  const bool guarded = vbv_picture_limit < 1e299;
  std::vector<double> reserve;
  double limit = vbv_picture_limit, rate_limit = 1e300;
  if (guarded) {
    // The reserve looks at every macroblock of the picture: with the rows
    // analysed on other threads, all of them are waited for first.
    if (pipe) pipe_before_row(mb_height2 - 1);
    // A target beyond what can arrive by the decoding time would only be
    // cut short at the end of the picture: aim below it from the start.
    double room = vbv_picture_limit - bitcount();
    if (T > room) T = room > 0.0 ? (int)room : 0;
    coarse_reserve(reserve);
    if (pict_type == I_TYPE) last_intra_coarse = reserve[0];
    // Pictures still to come in the GOP after this one.
    const int rest = Np + Nb - (pict_type == I_TYPE ? 0 : 1);
    const double least = smallest_pb_bits();
    if (gop_follows) {
      // The next I picture must still arrive in time in its coarsest form,
      // after the rest of the GOP in theirs: what this picture may take is
      // what arrives by the next I picture's decoding time less those.
      double interval = fieldpic ? 90000.0 / (2.0 * frame_rate) : frame_display_interval();
      double t = decoding_time + (rest + 1) * interval;
      double ahead = (t - 1.0) * bit_rate / 90000.0 - 8.0 - last_intra_coarse - rest * least;
      if (ahead < limit) limit = ahead;
    }
    // The GOP may overrun its budget by a sixteenth of what a rate window
    // brings (see rate_window_bits), leaving the rest of it at least its
    // coarsest pictures: where the controller's quantiser would take more,
    // the macroblocks get the largest one, and where even that is too much,
    // the coarsest form.
    rate_limit = bitcount() + (double)R + rate_window_bits() / 16.0 - rest * least;
  }
  const int max_mb_bits = block_count * (64 * 28 + 40) + 256;
  const int max_q = q_scale_type ? 112 : 62;
  std::vector<short> saved;

  int k = 0;
  for (int j = 0; j < mb_height2; j++) {
    if (pipe) pipe_before_row(j);
    for (int i = 0; i < mb_width; i++, k++) {
      if (i == 0) {
        slice_header(j, c.prev_mquant);
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        clear_pmv(c.PMV);
        c.MBAinc = 1;
      }

      int mquant = rc_calc_mquant(k);
      double budget = guarded ? limit - reserve[k + 1] : 0.0;
      const bool by_rate = guarded && rate_limit < limit;
      if (by_rate) budget = rate_limit - reserve[k + 1];
      if (!guarded || budget - bitcount() >= max_mb_bits) {
        code_macroblock(c, k, i, mquant, 0);
        continue;
      }

      // Trial coding: the macroblock must fit into what outbuf still holds
      // so that it can be taken back.
      if (outpos > BitWriter::OUTBUF_SIZE - max_mb_bits / 8 - 8) flush_stream();
      const unsigned char outbfr0 = outbfr;
      const int outcnt0 = outcnt, bytecnt0 = bytecnt, outpos0 = outpos;
      const MbCoder c0 = c;
      const struct mbinfo mb0 = mbinfo[k];
      int dc0[3] = {dc_dct_pred[0], dc_dct_pred[1], dc_dct_pred[2]};
      short (*blk)[64] = blocks + k * block_count;
      saved.assign(&blk[0][0], &blk[0][0] + 64 * block_count);

      int level = 0, mq = mquant;
      for (;;) {
        code_macroblock(c, k, i, mq, level);
        if (level == 3 || bitcount() <= budget) break;
        if (level == 2 && (mbinfo[k].skipped || !can_force_skip(k, i))) break;
        // take it back
        outbfr = outbfr0, outcnt = outcnt0, bytecnt = bytecnt0, outpos = outpos0;
        c = c0;
        mbinfo[k] = mb0;
        for (int n = 0; n < 3; n++) dc_dct_pred[n] = dc0[n];
        std::copy(saved.begin(), saved.end(), &blk[0][0]);
        level++;
        mq = level == 1 ? max_q : c0.prev_mquant;
        if (level == 1 && mq == mquant) level = 2, mq = c0.prev_mquant;
        if (level == 3) force_skip_motion(k, i, j, c.PMV);
      }
      if (mq != mquant) {
        Q += mq - mquant;  // the controller's sum holds what was coded
        if (!q_scale_type) prev_mquant = mq;
      }
      if (level >= 2 && !by_rate && !warned_coarse) {
        warned_coarse = true;
        if (!quiet)
          log_printf("Warning: pictures too large for the buffer at this bit rate: macroblocks "
                     "coded without coefficients so that the buffer does not underflow\n");
      }
      if (level >= 2 && by_rate && !warned_coarse_rate) {
        warned_coarse_rate = true;
        if (!quiet)
          log_printf("Warning: pictures too large for the bit rate: macroblocks coded without "
                     "coefficients so that each GOP keeps near its budget\n");
      }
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
