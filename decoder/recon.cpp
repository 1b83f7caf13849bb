// Motion-compensated prediction of the decoder.
//
// Every prediction is a list of rectangular block copies from a reference
// picture into current_frame, with half-sample interpolation and optional
// averaging with what the destination already holds (second prediction of
// a bidirectional or dual-prime macroblock, spatial-temporal weighting).
// Frame prediction in frame pictures is done as two passes over alternate
// lines so that the top and bottom field can carry separate weights.
//
// The source block is always kept inside the reference plane: a vector that
// points outside the picture (which a valid stream never carries) has its
// source position clamped to the nearest position inside, so no read leaves
// the frame store.
#include "decoder/recon.h"

#include <cstdio>

#include "decoder/dsp.h"
#include "decoder/decoder.h"
#include "decoder/getpic.h"
#include "decoder/motion.h"

namespace dec {

namespace {

inline source_block source_of(int x, int y, int dx, int dy) {
  return {x + (dx >> 1), y + (dy >> 1), dx & 1, dy & 1};
}

// True when the w x h block read for b (u plane lines per row step, the
// first row f lines down) lies inside a pw x ph plane: then the clamping of
// form_component_prediction leaves it unchanged and the copy can be made
// directly.
inline bool inside(const source_block &b, int w, int h, int u, int f, int pw, int ph) {
  return b.xs >= 0 && b.xs + w + b.xh <= pw && b.ys >= 0 &&
         f + u * (b.ys + h - 1 + b.yh) <= ph - 1;
}

}  // namespace


// The luminance and chrominance source blocks of a 4:2:0 prediction of w x h
// luminance samples at (x, y) displaced by (dx, dy) (rows u plane lines
// apart, the first sfield lines down); true when all lie inside their
// planes.
inline bool Decoder::sources_inside(int x, int y, int dx, int dy, int w, int h, int u, int sfield,
                           mb_sources *m) {
  m->L = source_of(x, y, dx, dy);
  m->C = source_of(x >> 1, y >> 1, dx / 2, dy / 2);
  return inside(m->L, w, h, u, sfield, Coded_Picture_Width, Coded_Picture_Height) &&
         inside(m->C, w >> 1, h >> 1, u, sfield, Chroma_Width, Chroma_Height);
}

// The copies of those blocks into dst (line distance lx, destination
// dfield lines down), averaged with what dst holds when avg is set.
inline void Decoder::copy_sources(const mb_sources &m, unsigned char *src[], int sfield,
                         unsigned char *dst[], int dfield, int lx, int w, int h, int x, int y,
                         bool avg) {
  const int W = Coded_Picture_Width, C_W = Chroma_Width;
  const source_block &L = m.L, &C = m.C;
  const int cl = lx >> 1, cofs = sfield * C_W + cl * C.ys + C.xs,
            dofs = dfield * C_W + cl * (y >> 1) + (x >> 1);
  const unsigned char *const s0 = src[0] + sfield * W + lx * L.ys + L.xs;
  unsigned char *const d0 = dst[0] + dfield * W + lx * y + x;
  if (w == 16 && (h == 16 || h == 8)) {
    // One macroblock, or its 16 x 8 half: all three blocks in one call.
    const unsigned char *const s[3] = {s0, src[1] + cofs, src[2] + cofs};
    unsigned char *const d[3] = {d0, dst[1] + dofs, dst[2] + dofs};
    (h == 16 ? dsp->pred_mb420 : dsp->pred_mb420_16x8)[L.xh][L.yh][C.xh][C.yh][avg](s, d, lx);
    return;
  }
  dsp->pred[L.xh][L.yh][avg](s0, d0, lx, lx, w, h);
  dsp->pred[C.xh][C.yh][avg](src[1] + cofs, dst[1] + dofs, cl, cl, w >> 1, h >> 1);
  dsp->pred[C.xh][C.yh][avg](src[2] + cofs, dst[2] + dofs, cl, cl, w >> 1, h >> 1);
}

// Shortcut for the usual 4:2:0 macroblock (one pass over frame or field
// lines) whose three source blocks lie inside their planes, which is every
// prediction of a valid stream away from the picture edges: the copies are
// made directly, with what form_prediction's clamping would leave unchanged.
// False when the prediction has to go through the clamping.
inline bool Decoder::mb_inside_prediction(unsigned char *src[], int sfield, unsigned char *dst[],
                                 int dfield, int lx, int lx2, int w, int h, int x, int y, int dx,
                                 int dy, int average_flag) {
  const int W = Coded_Picture_Width;
  const int u = lx == W ? 1 : lx == 2 * W ? 2 : 0;  // plane lines per row
  mb_sources m;
  if (!shortcut_applies() || w != 16 || lx != lx2 || !u || (unsigned)sfield >= (unsigned)u ||
      (unsigned)dfield >= (unsigned)u || !sources_inside(x, y, dx, dy, 16, h, u, sfield, &m))
    return false;
  copy_sources(m, src, sfield, dst, dfield, lx, 16, h, x, y, average_flag != 0);
  return true;
}

namespace {

// Floor of a / b for b > 0 (b = 1 and 2, the usual line steps, without a
// division).
inline int floor_div(int a, int b) {
  if (b == 1) return a;
  if (b == 2) return a >> 1;
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// a / pw (truncated, as the division), without a division for the 0, 1 or
// 2 plane widths that occur.
inline long lines_of(long a, int pw) {
  return a == 0 ? 0 : a == pw ? 1 : a == 2L * pw ? 2 : a / pw;
}

}  // namespace

// The reference a field picture predicts from for field select fsel: the
// first field of the same frame (in backward_reference_frame) when the
// second field of a P picture refers to the opposite parity, else the
// forward reference.
// Frame prediction in a frame picture is made as two passes over the
// fields, so that each can carry its own weight.  With equal weights the
// two passes are one pass over the frame lines: the same lines from the
// same source lines, interpolated and clamped the same way (the passes
// clamp the frame block as a whole).
void Decoder::frame_prediction(unsigned char *ref[], int bx, int by, int dx, int dy, int stwtop,
                      int stwbot) {
  const int W = Coded_Picture_Width;
  if (stwtop == stwbot) {
    if (stwtop < 2 &&
        !mb_inside_prediction(ref, 0, current_frame, 0, W, W, 16, 16, bx, by, dx, dy, stwtop))
      form_prediction(ref, 0, current_frame, 0, W, W, 16, 16, bx, by, dx, dy, stwtop);
    return;
  }
  if (stwtop < 2)
    form_prediction(ref, 0, current_frame, 0, W, W << 1, 16, 8, bx, by, dx, dy, stwtop);
  if (stwbot < 2)
    form_prediction(ref, 1, current_frame, 1, W, W << 1, 16, 8, bx, by, dx, dy, stwbot);
}

unsigned char **Decoder::field_reference(int fsel) {
  int current_parity = picture_structure == BOTTOM_FIELD ? 1 : 0;
  if (picture_coding_type == P_TYPE && Second_Field && fsel != current_parity)
    return backward_reference_frame;
  return forward_reference_frame;
}

void Decoder::form_component_prediction(const unsigned char *src, unsigned char *dst, int lx, int lx2,
                               int w, int h, int x, int y, int dx, int dy, int average_flag,
                               const unsigned char *plane, int plane_width, int plane_height) {
  int xh = dx & 1, yh = dy & 1;
  int xs = x + (dx >> 1), ys = y + (dy >> 1);
  int pw = plane_width, ph = plane_height;
  if (pw <= 0 || ph <= 0 || w > pw || lx < pw) return;
  // Lines of the plane: the source starts f lines down, rows combined by the
  // vertical interpolation are u lines apart, predicted rows s lines apart.
  int u = static_cast<int>(lines_of(lx, pw)), s = static_cast<int>(lines_of(lx2, pw));
  if ((long)u * pw != lx || (long)s * pw != lx2) return;
  int f = static_cast<int>(lines_of(src - plane, pw));

  // Keep the source block inside the plane.  A half-sample step that cannot
  // fit at all (block as wide or tall as the plane) is dropped.
  if (w + xh > pw) xh = 0;
  if (xs < 0) xs = 0;
  if (xs > pw - w - xh) xs = pw - w - xh;
  int span = s * (h - 1);  // lines from the first to the last predicted row
  if (f + span + u * yh > ph - 1) yh = 0;
  if (f < 0 || f + span > ph - 1) return;
  int ys_min, ys_max;
  if (u == 1 && f < s) {
    // Frame-line interpolation: the s interleaved passes of one block (frame
    // prediction as two field passes) together cover s * h lines from ys;
    // clamp that frame block as a whole so that the passes stay aligned.
    if (s * h + yh > ph) yh = 0;
    ys_min = 0;
    ys_max = ph - s * h - yh;
    if (ys_max < 0) ys_max = floor_div(ph - 1 - f - span - yh, 1);
  } else {
    ys_min = floor_div(-f + u - 1, u);
    ys_max = floor_div(ph - 1 - f - span - u * yh, u);
  }
  if (ys < ys_min) ys = ys_min;
  if (ys > ys_max) ys = ys_max;

  const unsigned char *s0 = src + lx * ys + xs;
  unsigned char *d0 = dst + lx * y + x;
  dsp->pred[xh][yh][average_flag != 0](s0, d0, lx, lx2, w, h);
}


void Decoder::form_prediction(unsigned char *src[], int sfield, unsigned char *dst[], int dfield, int lx,
                     int lx2, int w, int h, int x, int y, int dx, int dy, int average_flag) {
  if (mb_inside_prediction(src, sfield, dst, dfield, lx, lx2, w, h, x, y, dx, dy, average_flag))
    return;

  // Luminance.
  form_component_prediction(src[0] + (sfield ? lx2 >> 1 : 0), dst[0] + (dfield ? lx2 >> 1 : 0),
                            lx, lx2, w, h, x, y, dx, dy, average_flag, src[0],
                            Coded_Picture_Width, Coded_Picture_Height);

  // Chrominance: halve horizontally unless 4:4:4, vertically for 4:2:0;
  // the vector is divided with truncation toward zero.
  if (chroma_format != CHROMA444) {
    lx >>= 1;
    lx2 >>= 1;
    w >>= 1;
    x >>= 1;
    dx /= 2;
  }
  if (chroma_format == CHROMA420) {
    h >>= 1;
    y >>= 1;
    dy /= 2;
  }
  for (int k = 1; k <= 2; k++)
    form_component_prediction(src[k] + (sfield ? lx2 >> 1 : 0),
                              dst[k] + (dfield ? lx2 >> 1 : 0), lx, lx2, w, h, x, y, dx, dy,
                              average_flag, src[k], Chroma_Width, Chroma_Height);
}

bool Decoder::skipped_run_prediction(int bx, int by, int n, const Slice &sl) {
  const int macroblock_type = sl.macroblock_type;
  const int (*PMV)[2][2] = sl.PMV;
  if (!shortcut_applies() || picture_structure != FRAME_PICTURE) return false;
  const bool fwd = picture_coding_type == P_TYPE || (macroblock_type & MACROBLOCK_MOTION_FORWARD);
  const bool bwd = picture_coding_type == B_TYPE && (macroblock_type & MACROBLOCK_MOTION_BACKWARD);
  if (!fwd && !bwd) return false;
  // Every direction is checked before anything is copied.
  unsigned char **refs[2];
  mb_sources m[2];
  int count = 0;
  for (int s = 0; s < 2; s++) {
    if (!(s ? bwd : fwd)) continue;
    refs[count] = s ? backward_reference_frame : forward_reference_frame;
    if (!sources_inside(bx, by, PMV[0][s][0], PMV[0][s][1], 16 * n, 16, 1, 0, &m[count]))
      return false;
    count++;
  }
  // A backward prediction after a forward one is averaged with it.
  for (int k = 0; k < count; k++)
    copy_sources(m[k], refs[k], 0, current_frame, 0, Coded_Picture_Width, 16 * n, 16, bx, by,
                 k > 0);
  return true;
}

void Decoder::form_predictions(int bx, int by, const Slice &sl) {
  const int W = Coded_Picture_Width;
  if (frame_mb_predictions(bx, by, sl)) return;
  const int macroblock_type = sl.macroblock_type, motion_type = sl.motion_type;
  const int (*PMV)[2][2] = sl.PMV;
  const int (*mvfs)[2] = sl.motion_vertical_field_select;
  const int *dmvector = sl.dmvector;
  int stwtop = sl.stwtype % 3;  // 0 temporal, 1 averaged with spatial, 2 spatial only
  int stwbot = sl.stwtype / 3;
  int DMV[2][2];

  if ((macroblock_type & MACROBLOCK_MOTION_FORWARD) || picture_coding_type == P_TYPE) {
    if (picture_structure == FRAME_PICTURE) {
      if (motion_type == MC_FRAME || !(macroblock_type & MACROBLOCK_MOTION_FORWARD)) {
        frame_prediction(forward_reference_frame, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop,
                         stwbot);
      } else if (motion_type == MC_FIELD) {
        if (stwtop < 2)
          form_prediction(forward_reference_frame, mvfs[0][0], current_frame, 0, W << 1, W << 1,
                          16, 8, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, stwtop);
        if (stwbot < 2)
          form_prediction(forward_reference_frame, mvfs[1][0], current_frame, 1, W << 1, W << 1,
                          16, 8, bx, by >> 1, PMV[1][0][0], PMV[1][0][1] >> 1, stwbot);
      } else if (motion_type == MC_DMV) {
        Dual_Prime_Arithmetic(DMV, dmvector, PMV[0][0][0], PMV[0][0][1] >> 1);
        if (stwtop < 2) {
          form_prediction(forward_reference_frame, 0, current_frame, 0, W << 1, W << 1, 16, 8,
                          bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
          form_prediction(forward_reference_frame, 1, current_frame, 0, W << 1, W << 1, 16, 8,
                          bx, by >> 1, DMV[0][0], DMV[0][1], 1);
        }
        if (stwbot < 2) {
          form_prediction(forward_reference_frame, 1, current_frame, 1, W << 1, W << 1, 16, 8,
                          bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
          form_prediction(forward_reference_frame, 0, current_frame, 1, W << 1, W << 1, 16, 8,
                          bx, by >> 1, DMV[1][0], DMV[1][1], 1);
        }
      } else {
        qv::print(*out, "invalid motion_type\n");
        unpredicted(bx, by);
      }
    } else {
      int current_parity = picture_structure == BOTTOM_FIELD ? 1 : 0;
      if (motion_type == MC_FIELD || !(macroblock_type & MACROBLOCK_MOTION_FORWARD)) {
        if (stwtop < 2)
          form_prediction(field_reference(mvfs[0][0]), mvfs[0][0], current_frame, 0, W << 1,
                          W << 1, 16, 16, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
      } else if (motion_type == MC_16X8) {
        if (stwtop < 2) {
          form_prediction(field_reference(mvfs[0][0]), mvfs[0][0], current_frame, 0, W << 1,
                          W << 1, 16, 8, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
          form_prediction(field_reference(mvfs[1][0]), mvfs[1][0], current_frame, 0, W << 1,
                          W << 1, 16, 8, bx, by + 8, PMV[1][0][0], PMV[1][0][1], stwtop);
        }
      } else if (motion_type == MC_DMV) {
        unsigned char **opposite = Second_Field ? backward_reference_frame : forward_reference_frame;
        Dual_Prime_Arithmetic(DMV, dmvector, PMV[0][0][0], PMV[0][0][1]);
        form_prediction(forward_reference_frame, current_parity, current_frame, 0, W << 1,
                        W << 1, 16, 16, bx, by, PMV[0][0][0], PMV[0][0][1], 0);
        form_prediction(opposite, !current_parity, current_frame, 0, W << 1, W << 1, 16, 16, bx,
                        by, DMV[0][0], DMV[0][1], 1);
      } else {
        qv::print(*out, "invalid motion_type\n");
        unpredicted(bx, by);
      }
    }
    // A backward prediction that follows is averaged with the forward one.
    stwtop = stwbot = 1;
  }

  if (macroblock_type & MACROBLOCK_MOTION_BACKWARD) {
    if (picture_structure == FRAME_PICTURE) {
      if (motion_type == MC_FRAME) {
        frame_prediction(backward_reference_frame, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop,
                         stwbot);
      } else {
        if (stwtop < 2)
          form_prediction(backward_reference_frame, mvfs[0][1], current_frame, 0, W << 1, W << 1,
                          16, 8, bx, by >> 1, PMV[0][1][0], PMV[0][1][1] >> 1, stwtop);
        if (stwbot < 2)
          form_prediction(backward_reference_frame, mvfs[1][1], current_frame, 1, W << 1, W << 1,
                          16, 8, bx, by >> 1, PMV[1][1][0], PMV[1][1][1] >> 1, stwbot);
      }
    } else {
      // As in frame pictures, a field whose weight is 2 keeps its spatial
      // prediction: a backward-only macroblock adds no temporal part.
      if (motion_type == MC_FIELD) {
        if (stwtop < 2)
          form_prediction(backward_reference_frame, mvfs[0][1], current_frame, 0, W << 1, W << 1,
                          16, 16, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop);
      } else if (motion_type == MC_16X8) {
        if (stwtop < 2) {
          form_prediction(backward_reference_frame, mvfs[0][1], current_frame, 0, W << 1, W << 1,
                          16, 8, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop);
          form_prediction(backward_reference_frame, mvfs[1][1], current_frame, 0, W << 1, W << 1,
                          16, 8, bx, by + 8, PMV[1][1][0], PMV[1][1][1], stwtop);
        }
      } else {
        qv::print(*out, "invalid motion_type\n");
        // Averaged with nothing: the macroblock keeps what the store held.
        if (!(macroblock_type & MACROBLOCK_MOTION_FORWARD)) unpredicted(bx, by);
      }
    }
  }
}

}  // namespace dec
