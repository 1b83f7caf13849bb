// Motion estimation of the encoder: the macroblock mode decision and the
// block-matching searches it draws on.  Luminance only.
//
// Pictures are luminance planes of width x height samples (line distance
// width).  Field addressing uses line distance 2 * width with the bottom
// field starting at plane + width.  Positions returned by the searches are
// absolute half-sample positions in the coordinates of the searched frame or
// field; vectors stored in mbinfo are those positions minus twice the
// macroblock's own position (field vectors of frame pictures in frame units).
//
//   motion_estimation(...)  fills mbi[] for the current picture (frame or
//                           one field; pict_type / pict_struct must be set).
//                           Prints one "." per macroblock row and a newline
//                           on standard error unless quiet.
//   frame_ME / field_ME     one macroblock of a frame / field picture.
//   variance(p, lx)         sum of squared deviations from the mean of the
//                           16 x 16 block at p.
//
//   fullsearch(...)         exhaustive integer search on org (spiral walk
//                           outward from (x0, y0)), then half-sample
//                           refinement on ref; returns the SAD, stores the
//                           half-sample position.  Reads only inside the
//                           xmax x ymax frame or field.
//   frame_estimate(...)     frame and four field searches of a frame-picture
//                           macroblock against one reference.
//   field_estimate(...)     16x16 and 16x8 searches of a field-picture
//                           macroblock against two reference fields.
//   dpframe_estimate(...)   dual-prime search for frame pictures.
//   dpfield_estimate(...)   dual-prime search for field pictures.
//
// Distortion measures (dist1, dist2, bdist1, bdist2, variance) go through the
// kernel table me_kernels.  The *_c functions are the portable reference
// versions; any faster version put into the table must return exactly the
// same values, the early exit of dist1 included.
#pragma once

#include "encoder/global.h"

namespace enc {

// ---- Distortion kernels -------------------------------------------------

// SAD of the 16 x h block blk against the prediction read at ref with half
// flags hx, hy.  With hx = hy = 0 it stops after the first line at which the
// running sum has reached limit and returns that partial sum.
using dist1_fn = int (*)(const unsigned char *ref, const unsigned char *blk, int lx, int hx,
                         int hy, int h, int limit);
// SQE of the same, all lines.
using dist2_fn = int (*)(const unsigned char *ref, const unsigned char *blk, int lx, int hx,
                         int hy, int h);
// SAD / SQE of the bidirectional prediction (f + g + 1) >> 1, all lines.
using bdist_fn = int (*)(const unsigned char *fwd, const unsigned char *bwd,
                         const unsigned char *blk, int lx, int hxf, int hyf, int hxb, int hyb,
                         int h);
using variance_fn = int (*)(const unsigned char *p, int lx);
// The whole search (fullsearch below).
using fullsearch_fn = int (*)(const unsigned char *org, const unsigned char *ref,
                              const unsigned char *blk, int lx, int x0, int y0, int range_x,
                              int range_y, int h, int xmax, int ymax, int *best_x, int *best_y);

struct motion_kernels {
  dist1_fn dist1;
  dist2_fn dist2;
  bdist_fn bdist1;
  bdist_fn bdist2;
  variance_fn variance;
  fullsearch_fn fullsearch;
};

// The table in use; statically filled with the reference versions, so it is
// usable before motion_kernels_init runs.
extern motion_kernels me_kernels;
// Selects the kernels for this machine: the reference versions, then the
// SSE2 / AVX2 versions of motion_x86.cpp where they are built.
void motion_kernels_init();
// Puts the fast versions into k (nothing in a portable-only build).
void motion_kernels_fast(motion_kernels &k);
// Every fast full search this machine can run, for the kernel checker;
// returns their number.
int fullsearch_fast_versions(fullsearch_fn out[2]);
// Announces the n source pictures (width x height samples each) that the
// coming searches read, so that a fast search can derive data from each of
// them once instead of once per search; n = 0 ends the announcement.  The
// pictures must not change while announced.  Searches on other pictures
// still work, without that data.  Does nothing in a portable-only build.
void motion_search_pictures(const unsigned char *const *pics, int n, int width, int height);

int dist1_c(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h,
            int limit);
int dist2_c(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h);
int bdist1_c(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h);
int bdist2_c(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h);
int variance_c(const unsigned char *p, int lx);
int fullsearch_c(const unsigned char *org, const unsigned char *ref, const unsigned char *blk,
                 int lx, int x0, int y0, int range_x, int range_y, int h, int xmax, int ymax,
                 int *best_x, int *best_y);
// The half-sample refinement of fullsearch around the integer position
// (bx, by): returns the SAD and stores the half-sample position.
int fullsearch_refine(const unsigned char *ref, const unsigned char *blk, int lx, int bx, int by,
                      int h, int xmax, int ymax, int *best_x, int *best_y);

inline int dist1(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h,
                 int limit) {
  return me_kernels.dist1(ref, blk, lx, hx, hy, h, limit);
}
inline int dist2(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy,
                 int h) {
  return me_kernels.dist2(ref, blk, lx, hx, hy, h);
}
inline int bdist1(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk,
                  int lx, int hxf, int hyf, int hxb, int hyb, int h) {
  return me_kernels.bdist1(fwd, bwd, blk, lx, hxf, hyf, hxb, hyb, h);
}
inline int bdist2(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk,
                  int lx, int hxf, int hyf, int hxb, int hyb, int h) {
  return me_kernels.bdist2(fwd, bwd, blk, lx, hxf, hyf, hxb, hyb, h);
}
inline int variance(const unsigned char *p, int lx) { return me_kernels.variance(p, lx); }

// ---- Searches --------------------------------------------------------------

// Best match of the 16 x h block blk around integer position (x0, y0) of
// the frame or field (org: source, ref: reconstruction, both with line
// distance lx, size xmax x ymax).  (x0, y0) must satisfy x0 + 16 <= xmax and
// y0 + h <= ymax.  Returns the SAD; *best_x, *best_y get the half-sample
// position.
inline int fullsearch(const unsigned char *org, const unsigned char *ref,
                      const unsigned char *blk, int lx, int x0, int y0, int range_x, int range_y,
                      int h, int xmax, int ymax, int *best_x, int *best_y) {
  return me_kernels.fullsearch(org, ref, blk, lx, x0, y0, range_x, range_y, h, xmax, ymax, best_x,
                               best_y);
}

// Searches of a frame-picture macroblock mb at (i, j) against one reference
// frame (org / ref).  Outputs:
//   *iminp, *jminp    frame position;        *dframep  frame SAD
//   *imintp, *jmintp  top-field position;    *tselp    its reference field
//   *iminbp, *jminbp  bottom-field position; *bselp    its reference field
//   *dfieldp          field SAD (the two chosen field SADs)
//   field_x[p_ref][p_mb], field_y[p_ref][p_mb]: all four field positions
//                     (reference field parity, macroblock field parity).
void frame_estimate(const unsigned char *org, const unsigned char *ref, const unsigned char *mb,
                    int i, int j, int sx, int sy, int *iminp, int *jminp, int *imintp,
                    int *jmintp, int *iminbp, int *jminbp, int *dframep, int *dfieldp, int *tselp,
                    int *bselp, int field_x[2][2], int field_y[2][2]);

// Searches of a field-picture macroblock mb at (i, j) (j in field lines)
// against the reference fields top (toporg / topref) and bottom (botorg /
// botref).  With intra_first set the field of the current parity is not
// searched.  Outputs:
//   *iminp, *jminp, *selp, *dfieldp          16x16 field result
//   *imin8up, *jmin8up, *sel8up              upper 16x8 half
//   *imin8lp, *jmin8lp, *sel8lp              lower 16x8 half
//   *d8p                                     16x8 SAD (upper + lower)
//   *iminsp, *jminsp, *dsp                   same-parity 16x16 result
void field_estimate(const unsigned char *toporg, const unsigned char *topref,
                    const unsigned char *botorg, const unsigned char *botref,
                    const unsigned char *mb, int i, int j, int sx, int sy, int intra_first,
                    int *iminp, int *jminp, int *imin8up, int *jmin8up, int *imin8lp,
                    int *jmin8lp, int *dfieldp, int *d8p, int *selp, int *sel8up, int *sel8lp,
                    int *iminsp, int *jminsp, int *dsp);

// Dual-prime search of a frame-picture macroblock mb at (i, 2 * jf) from the
// field positions of frame_estimate.  Outputs the kept same-parity position
// (*iminp, *jminp, in half samples of the fields), the differential vector
// (*dmvx, *dmvy), the SAD (*dmcp) and the SQE (*vmcp).  When no candidate
// fits in the picture: SAD = SQE = 1 << 30 (never chosen), the position is
// the macroblock's own and the differential vector (0, 0).
void dpframe_estimate(const unsigned char *ref, const unsigned char *mb, int i, int jf,
                      int field_x[2][2], int field_y[2][2], int *iminp, int *jminp, int *dmvx,
                      int *dmvy, int *dmcp, int *vmcp);

// Dual-prime search of a field-picture macroblock at (i, j) from its
// same-parity position (same_x, same_y).  Outputs the differential vector,
// SAD and SQE.
void dpfield_estimate(const unsigned char *topref, const unsigned char *botref,
                      const unsigned char *mb, int i, int j, int same_x, int same_y, int *dmvx,
                      int *dmvy, int *dmcp, int *vmcp);

// ---- Mode decision ---------------------------------------------------------

// Intra test: the prediction error sqe is larger than the block's own
// variance and not below 9 * 256 (an average squared error of 9 per sample).
inline bool me_prefers_intra(int sqe, int var) { return sqe > var && sqe >= 9 * 256; }
// Zero-vector test of P pictures: motion compensation pays only when it cuts
// the zero vector's error zero_sqe by more than a fifth and that error is not
// below 9 * 256; otherwise the zero vector is used.
inline bool me_prefers_mc(int zero_sqe, int sqe) {
  return 4 * zero_sqe > 5 * sqe && zero_sqe >= 9 * 256;
}

void frame_ME(const unsigned char *oldorg, const unsigned char *neworg,
              const unsigned char *oldref, const unsigned char *newref, const unsigned char *cur,
              int i, int j, int sxf, int syf, int sxb, int syb, struct mbinfo *mbi);

void field_ME(const unsigned char *oldorg, const unsigned char *neworg,
              const unsigned char *oldref, const unsigned char *newref, const unsigned char *cur,
              const unsigned char *curref, int i, int j, int sxf, int syf, int sxb, int syb,
              struct mbinfo *mbi, int second_field, int intra_first);

// old_org / new_org: source pictures of the older / newer reference;
// old_ref / new_ref: their reconstructions; cur: the source picture being
// coded; cur_ref: its reconstruction (holds the first field while the second
// is estimated).  mbi: the mb_width x mb_height2 records of the picture.
void motion_estimation(const unsigned char *oldorg, const unsigned char *neworg,
                       const unsigned char *oldref, const unsigned char *newref,
                       const unsigned char *cur, const unsigned char *curref, int sxf, int syf,
                       int sxb, int syb, struct mbinfo *mbi, int second_field, int intra_first);

}  // namespace enc
