// Motion-compensated prediction of the decoder: frame, field, 16x8 and
// dual-prime prediction with half-sample interpolation, written straight
// into current_frame.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// Prediction of the macroblock at luminance position (bx, by) (frame lines in
// frame pictures, field lines in field pictures) by the modes and vectors of
// the slice state (macroblock_type, motion_type, PMV,
// motion_vertical_field_select, dmvector, stwtype).
//   void form_predictions(int bx, int by, const Slice &sl);

// A run of n skipped macroblocks of a frame picture from the macroblock at
// (bx, by) on, all predicted alike (the vectors of PMV, frame prediction,
// the directions of macroblock_type in B pictures, the zero vector in P
// pictures), made as one strip of copies: the same samples as n separate
// predictions.  False, with nothing done, where that does not apply (other
// pictures or chroma formats, a strip reaching outside the reference).
//   bool skipped_run_prediction(int bx, int by, int n, const Slice &sl);

// Three planes: predict the w x h luminance block at (x, y) (y in lines of
// step lx) of dst from src displaced by (dx, dy) half samples; sfield/dfield
// start source/destination one line (lx2 / 2) down.  Chroma is derived.
//   void form_prediction(unsigned char *src[], int sfield, unsigned char *dst[], int dfield, int lx,
//                        int lx2, int w, int h, int x, int y, int dx, int dy, int average_flag);

// One plane of form_prediction.  plane, plane_width and plane_height give the
// whole plane src lies in (frame lines): the source block is kept inside it
// whatever the vector.
//   void form_component_prediction(const unsigned char *src, unsigned char *dst, int lx, int lx2,
//                                  int w, int h, int x, int y, int dx, int dy, int average_flag,
//                                  const unsigned char *plane, int plane_width, int plane_height);

// The direct copies apply to 4:2:0 pictures while the shortcut is on.
inline bool Decoder::shortcut_applies() {
  return dsp->prediction_shortcut && chroma_format == CHROMA420 &&
         Chroma_Width == Coded_Picture_Width >> 1;
}

// One 4:2:0 frame prediction of a whole macroblock of a frame picture, with
// a single test of its three source blocks against their planes (the test
// of sources_inside for 16 x 16 luminance samples, one line per row) and
// the copies in one call; false, with nothing done, when a block reaches
// outside its plane.
QV_INLINE bool Decoder::frame_mb_prediction(unsigned char *ref[], int bx, int by, const int *mv,
                                            bool avg) {
  const int W = Coded_Picture_Width, C_W = Chroma_Width;
  const int dx = mv[0], dy = mv[1], cdx = dx / 2, cdy = dy / 2;
  const int xh = dx & 1, yh = dy & 1, cxh = cdx & 1, cyh = cdy & 1;
  const int xs = bx + (dx >> 1), ys = by + (dy >> 1);
  const int cxs = (bx >> 1) + (cdx >> 1), cys = (by >> 1) + (cdy >> 1);
  if ((xs | ys | cxs | cys) < 0 || xs > W - 16 - xh || ys > Coded_Picture_Height - 16 - yh ||
      cxs > C_W - 8 - cxh || cys > Chroma_Height - 8 - cyh)
    return false;
  const long cofs = (long)C_W * cys + cxs, dofs = (long)C_W * (by >> 1) + (bx >> 1);
  const unsigned char *const s[3] = {ref[0] + (long)W * ys + xs, ref[1] + cofs, ref[2] + cofs};
  unsigned char *const d[3] = {current_frame[0] + (long)W * by + bx, current_frame[1] + dofs,
                               current_frame[2] + dofs};
  dsp->pred_mb420[xh][yh][cxh][cyh][avg](s, d, W);
  return true;
}

// One field of a 4:2:0 frame-picture macroblock predicted from field
// sfield of ref: the 16 x 8 luminance samples at (bx, fy) of field dfield
// (fy in field lines) displaced by (dx, dy) (dy in field lines), with the
// test of sources_inside for these blocks (two plane lines per row) and the
// copies in one call; false, with nothing done, when a block reaches
// outside its plane.
QV_INLINE bool Decoder::field_mb_prediction(unsigned char *ref[], int sfield, int dfield, int bx,
                                            int fy, int dx, int dy, bool avg) {
  const int W = Coded_Picture_Width, C_W = Chroma_Width;
  const int cdx = dx / 2, cdy = dy / 2;
  const int xh = dx & 1, yh = dy & 1, cxh = cdx & 1, cyh = cdy & 1;
  const int xs = bx + (dx >> 1), ys = fy + (dy >> 1);
  const int cxs = (bx >> 1) + (cdx >> 1), cys = (fy >> 1) + (cdy >> 1);
  if ((unsigned)sfield > 1u || (xs | ys | cxs | cys) < 0 || xs > W - 16 - xh ||
      sfield + 2 * (ys + 7 + yh) > Coded_Picture_Height - 1 || cxs > C_W - 8 - cxh ||
      sfield + 2 * (cys + 3 + cyh) > Chroma_Height - 1)
    return false;
  const long lx = 2L * W;
  const long cofs = (long)sfield * C_W + (long)W * cys + cxs,
             dofs = (long)dfield * C_W + (long)W * (fy >> 1) + (bx >> 1);
  const unsigned char *const s[3] = {ref[0] + (long)sfield * W + lx * ys + xs, ref[1] + cofs,
                                     ref[2] + cofs};
  unsigned char *const d[3] = {current_frame[0] + (long)dfield * W + lx * fy + bx,
                               current_frame[1] + dofs, current_frame[2] + dofs};
  dsp->pred_mb420_16x8[xh][yh][cxh][cyh][avg](s, d, (int)lx);
  return true;
}

// The usual macroblocks of a frame picture: frame prediction of the whole
// macroblock, or field prediction of its two fields, in each direction, no
// spatial weighting.  A direction (or field) whose blocks reach outside the
// reference goes through frame_prediction or form_prediction as
// form_predictions does, with the same weights.  False, with nothing done,
// for every other macroblock.
QV_INLINE bool Decoder::frame_mb_predictions(int bx, int by, const Slice &sl) {
  if (picture_structure != FRAME_PICTURE || sl.stwtype != 0 || !shortcut_applies()) return false;
  const bool fwd =
      picture_coding_type == P_TYPE || (sl.macroblock_type & MACROBLOCK_MOTION_FORWARD);
  const bool bwd = (sl.macroblock_type & MACROBLOCK_MOTION_BACKWARD) != 0;
  if (sl.motion_type == MC_FIELD && (!fwd || (sl.macroblock_type & MACROBLOCK_MOTION_FORWARD))) {
    // Top field then bottom field, forward then backward (averaged with
    // the forward prediction when there is one).
    const int W2 = Coded_Picture_Width << 1;
    for (int s = 0; s < 2; s++) {
      if (!(s ? bwd : fwd)) continue;
      unsigned char **ref = s ? backward_reference_frame : forward_reference_frame;
      const bool avg = s && fwd;
      for (int f = 0; f < 2; f++) {
        const int sfield = sl.motion_vertical_field_select[f][s];
        const int dx = sl.PMV[f][s][0], dy = sl.PMV[f][s][1] >> 1;
        if (!field_mb_prediction(ref, sfield, f, bx, by >> 1, dx, dy, avg))
          form_prediction(ref, sfield, current_frame, f, W2, W2, 16, 8, bx, by >> 1, dx, dy, avg);
      }
    }
    return true;
  }
  if (sl.motion_type != MC_FRAME &&
      (picture_coding_type != P_TYPE || (sl.macroblock_type & MACROBLOCK_MOTION_FORWARD)))
    return false;
  if (fwd && !frame_mb_prediction(forward_reference_frame, bx, by, sl.PMV[0][0], false))
    frame_prediction(forward_reference_frame, bx, by, sl.PMV[0][0][0], sl.PMV[0][0][1], 0, 0);
  if (bwd && !frame_mb_prediction(backward_reference_frame, bx, by, sl.PMV[0][1], fwd))
    frame_prediction(backward_reference_frame, bx, by, sl.PMV[0][1][0], sl.PMV[0][1][1], fwd,
                     fwd);
  return true;
}

}  // namespace dec
