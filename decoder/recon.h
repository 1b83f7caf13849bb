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

}  // namespace dec
