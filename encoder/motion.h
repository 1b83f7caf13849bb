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
// The searches are members of Encoder (encoder.h).  Distortion measures
// (dist1, dist2, bdist1, bdist2, variance) go through the encoder's kernel
// table (kernels.h).  The *_c functions are the portable reference
// versions; any faster version put into the table must return exactly the
// same values, the early exit of dist1 included.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/types.h"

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
// Data a fast search derives once per announced source picture instead of
// once per search (motion_x86.cpp); each encoder owns one.
struct search_band {
  int first = 0, end = 0, rows = 0;
  std::vector<std::uint16_t> groups, columns, quads;
};
struct search_cache {
  static constexpr int kMaxAnnounced = 3;
  const unsigned char *announced[kMaxAnnounced] = {};
  int announced_count = 0, announced_width = 0, announced_height = 0;
  search_band bands[kMaxAnnounced][4];
  std::vector<std::uint16_t> band_scratch;
};

// The whole search (fullsearch below); cache may be nullptr.
using fullsearch_fn = int (*)(search_cache *cache, const unsigned char *org,
                              const unsigned char *ref, const unsigned char *blk, int lx, int x0,
                              int y0, int range_x, int range_y, int h, int xmax, int ymax,
                              int *best_x, int *best_y);

struct motion_kernels {
  dist1_fn dist1;
  dist2_fn dist2;
  bdist_fn bdist1;
  bdist_fn bdist2;
  variance_fn variance;
  fullsearch_fn fullsearch;
};

// Puts the fast versions into k (nothing in a portable-only build).
void motion_kernels_fast(motion_kernels &k);
// Every fast full search this machine can run, for the kernel checker;
// returns their number.
int fullsearch_fast_versions(fullsearch_fn out[2]);
// Announces the n source pictures (width x height samples each) that the
// coming searches with cache sc read, so that a fast search can derive data
// from each of them once instead of once per search; n = 0 ends the
// announcement.  The pictures must not change while announced.  Searches on
// other pictures still work, without that data.  Does nothing in a
// portable-only build.
void motion_search_pictures(search_cache &sc, const unsigned char *const *pics, int n, int width,
                            int height);

int dist1_c(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h,
            int limit);
int dist2_c(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h);
int bdist1_c(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h);
int bdist2_c(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h);
int variance_c(const unsigned char *p, int lx);
int fullsearch_c(search_cache *cache, const unsigned char *org, const unsigned char *ref,
                 const unsigned char *blk, int lx, int x0, int y0, int range_x, int range_y, int h, int xmax, int ymax,
                 int *best_x, int *best_y);
// The half-sample refinement of fullsearch around the integer position
// (bx, by) with the SAD kernel dist1: returns the SAD and stores the
// half-sample position.
int fullsearch_refine(dist1_fn dist1, const unsigned char *ref, const unsigned char *blk, int lx, int bx, int by,
                      int h, int xmax, int ymax, int *best_x, int *best_y);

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

}  // namespace enc
