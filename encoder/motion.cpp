/*
 * Finds motion vectors for each macroblock and decides how it is predicted. A picture is walked
 * row by row; each macroblock goes to the frame or the field decision routine, which runs block
 * searches, compares the candidates by sum of absolute differences (SAD) and writes type, vectors
 * and field selections into its mbinfo entry. Searches run in whole samples on source pictures,
 * then in half samples on reconstructed ones, so the reference reconstructions must be finished
 * first. Squared error is measured for the winning mode and weighed against the block's variance
 * to choose intra coding. Positions are absolute and in half samples until they are stored as
 * vectors.
 */
#include "encoder/motion.h"

#include "encoder/encoder.h"

#include <algorithm>
#include <cstdio>


namespace enc {

namespace {

// SAD reported for a search that is not made; above any real 16 x 16 SAD
// (at most 256 * 255 = 65280).
constexpr int kNoSearch = 65536;
// Starting best value of the dual-prime searches; also what they report
// when no candidate fits in the picture.
constexpr int kDualPrimeNone = 1 << 30;

// Dual-prime vector scaling, rounding halves away from zero.
constexpr int half(int v) { return qv::dual_prime_half(v); }
// Used with half() to stretch a same-parity vector, which spans two field periods, to the one or
// three periods between fields of opposite parity.
constexpr int half3(int v) { return qv::dual_prime_three_halves(v); }

// Scale a doubled vector component by 1/3 (three field periods to the two of
// the same-parity distance), truncating toward zero after the offset.
inline int third(int v) { return v >= 0 ? (v + 1) / 3 : -((1 - v) / 3); }

// Address of the half-sample position (x, y) in a plane with line distance lx.
inline const unsigned char *at(const unsigned char *base, int lx, int x, int y) {
  // The shifts drop the half-sample bits, so callers pass x & 1 and y & 1 to the kernel
  // separately. With x = 5, y = 2 and lx = 720 the address is base + 2 + 720, and the kernel gets
  // hx = 1, hy = 0.
  return base + (x >> 1) + lx * (y >> 1);
}

// Six-way choice of a B macroblock between interpolated, forward and
// backward prediction of two motion types each.  d[] holds the SADs in the
// order interpolated A, interpolated B, forward A, forward B, backward A,
// backward B; the first candidate strictly below every later one wins, the
// last one otherwise.
int choose_b(const int d[6]) {
  // The effect is to pick the last occurrence of the minimum. For {100, 90, 90, 95, 120, 130},
  // index 0 fails against 90, index 1 fails against the equal 90 at index 2, and index 2 is below
  // the rest and is returned. Ties thus go to the simpler one-directional modes that come later in
  // the array.
  for (int k = 0; k < 5; k++) {
    bool below = true;
    for (int m = k + 1; m < 6; m++)
      if (!(d[k] < d[m])) {
        below = false;
        break;
      }
    if (below) return k;
  }
  return 5;
}

}  // namespace

// ---- Distortion kernels (portable reference versions) ---------------------

int dist1_c(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h,
            int limit) {
  // Each half-sample case has its own loop. The limit is tested in the whole-sample case alone;
  // the others return the full sum, so callers may rely on nothing more than a result below the
  // limit being exact.
  int s = 0;
  if (!hx && !hy) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < 16; x++) {
        int v = ref[x] - blk[x];
        s += v < 0 ? -v : v;
      }
      // Once the sum reaches the limit the block cannot win, so a partial sum is returned. With
      // limit 500 and 200 per line, the loop stops after the third line with 600, which the
      // caller's strict comparison rejects.
      if (s >= limit) break;
      ref += lx;
      blk += lx;
    }
  } else if (hx && !hy) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < 16; x++) {
        // Reads 17 samples per line, so the position must leave one more column to the right. The
        // mean rounds up: 10 and 11 give 11.
        int v = ((ref[x] + ref[x + 1] + 1) >> 1) - blk[x];
        s += v < 0 ? -v : v;
      }
      ref += lx;
      blk += lx;
    }
  } else if (!hx && hy) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < 16; x++) {
        // Reads one line below the block, h + 1 lines in all, which the caller's bounds must allow
        // for.
        int v = ((ref[x] + ref[x + lx] + 1) >> 1) - blk[x];
        s += v < 0 ? -v : v;
      }
      ref += lx;
      blk += lx;
    }
  } else {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < 16; x++) {
        int v = ((ref[x] + ref[x + 1] + ref[x + lx] + ref[x + lx + 1] + 2) >> 2) - blk[x];
        s += v < 0 ? -v : v;
      }
      ref += lx;
      blk += lx;
    }
  }
  return s;
}

// Sum of squared errors, on the same scale as variance_c so the two can be compared. It takes no
// limit because callers need the exact value. The largest result for 16 lines, 256 * 255 * 255 =
// 16646400, fits an int.
int dist2_c(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h) {
  int s = 0;
  // Offsets of the samples right, below and below-right; zero where the
  // half flag is clear, so the four-sample mean degenerates to the two- or
  // one-sample value.
  const int oa = hx, ob = lx * hy, oc = hx + lx * hy;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < 16; x++) {
      // One formula serves all four cases without changing the rounding. With only the horizontal
      // flag set, samples 10 and 11 give (10 + 11 + 10 + 11 + 2) >> 2 = 11, the same as (10 + 11 +
      // 1) >> 1 in dist1_c.
      int v = ((ref[x] + ref[x + oa] + ref[x + ob] + ref[x + oc] + 2) >> 2) - blk[x];
      s += v * v;
    }
    ref += lx;
    blk += lx;
  }
  return s;
}

namespace {

// Bidirectional prediction error of one line sample, shared by bdist1 and
// bdist2.
struct bipred {
  // The two line pointers advance with next(), while the six neighbour offsets stay fixed, since
  // they depend only on the half flags and the line distance.
  const unsigned char *f, *b;
  int fa, fb, fc, ba, bb, bc;
  bipred(const unsigned char *fwd, const unsigned char *bwd, int lx, int hxf, int hyf, int hxb,
         int hyb)
      : f(fwd), b(bwd), fa(hxf), fb(lx * hyf), fc(hxf + lx * hyf), ba(hxb), bb(lx * hyb),
        bc(hxb + lx * hyb) {}
  // Each direction is rounded to a whole sample before the two are averaged, and that order
  // affects the result. A forward half sample between 10 and 11 becomes 11; with a backward value
  // of 12 the result is 12, whereas averaging 10.5 and 12 in one step would round to 11.
  int value(int x) const {
    int vf = (f[x] + f[x + fa] + f[x + fb] + f[x + fc] + 2) >> 2;
    int vb = (b[x] + b[x + ba] + b[x + bb] + b[x + bc] + 2) >> 2;
    return (vf + vb + 1) >> 1;
  }
  void next(int lx) {
    f += lx;
    b += lx;
  }
};

}  // namespace

// SAD against the mean of both predictions. There is no early stop, so the value is always
// complete and can be added to that of another field or half.
int bdist1_c(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h) {
  bipred p(fwd, bwd, lx, hxf, hyf, hxb, hyb);
  int s = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < 16; x++) {
      int v = p.value(x) - blk[x];
      s += v < 0 ? -v : v;
    }
    p.next(lx);
    blk += lx;
  }
  return s;
}

// Same walk as bdist1_c with squared differences, for comparison with dist2_c and variance_c
// results.
int bdist2_c(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h) {
  bipred p(fwd, bwd, lx, hxf, hyf, hxb, hyb);
  int s = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < 16; x++) {
      int v = p.value(x) - blk[x];
      s += v * v;
    }
    p.next(lx);
    blk += lx;
  }
  return s;
}

// Returns the sum of squared deviations from the mean, which is 256 times the variance, for a
// 16x16 block. It is the error that would remain if the block were predicted by its own average.
int variance_c(const unsigned char *p, int lx) {
  int s = 0, s2 = 0;
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) {
      int v = p[x];
      s += v;
      s2 += v * v;
    }
    p += lx;
  }
  // The square needs unsigned arithmetic: with every sample at 255, s is 65280 and its square
  // 4261478400, beyond a signed int but within 32 unsigned bits. Shifted by 8 it gives 16646400,
  // equal to s2, so a flat block yields 0.
  unsigned sq = static_cast<unsigned>(s) * static_cast<unsigned>(s);
  return s2 - static_cast<int>(sq >> 8);
}

// ---- Searches --------------------------------------------------------------

int fullsearch_c(search_cache *, const unsigned char *org, const unsigned char *ref,
                 const unsigned char *blk, int lx, int x0, int y0, int range_x, int range_y, int h, int xmax, int ymax,
                 int *best_x, int *best_y) {
  // The window keeps every compared block inside the frame or field.
  const int xlo = std::max(x0 - range_x, 0), xhi = std::min(x0 + range_x, xmax - 16);
  // For a block at x0 = 704 in a picture 720 wide with range 15, the columns run from 689 to 704,
  // as 704 is the last position where 16 samples fit. The lines are bounded in the same way by
  // ymax - h.
  const int ylo = std::max(y0 - range_y, 0), yhi = std::min(y0 + range_y, ymax - h);

  // Integer search on the source picture, outward from the centre in
  // clockwise rings from each ring's upper-left corner; only a strictly
  // smaller SAD replaces the best, so earlier positions win ties.
  int bx = x0, by = y0;
  // The centre is measured without a window test, so x0, y0 must itself be a position where the
  // block fits. The limit passed here is above any real SAD, so this first sum is never cut short.
  int best = dist1_c(org + x0 + lx * y0, blk, lx, 0, 0, h, kNoSearch);
  // The larger range sets the number of rings; positions that go beyond the smaller range are
  // dropped by the window test below.
  const int rings = std::max(range_x, range_y);
  for (int rad = 1; rad <= rings; rad++) {
    int x = x0 - rad, y = y0 - rad;
    // Ring rad has 8 * rad positions, 2 * rad per side. For rad = 1 the walk starts at (-1, -1),
    // goes two right, two down, two left, and ends at (-1, 0), one step short of its start.
    for (int k = 0; k < 8 * rad; k++) {
      if (x >= xlo && x <= xhi && y >= ylo && y <= yhi) {
        // Passing the current best as the limit lets dist1_c give up early on a losing position.
        int d = dist1_c(org + x + lx * y, blk, lx, 0, 0, h, best);
        if (d < best) {
          best = d;
          bx = x;
          by = y;
        }
      }
      // The step is taken even when the position was outside the window; skipping it would break
      // the shape of the ring.
      if (k < 2 * rad)
        x++;
      else if (k < 4 * rad)
        y++;
      else if (k < 6 * rad)
        x--;
      else
        y--;
    }
  }

  // The best integer SAD is not handed on, because it was measured on the source picture and is
  // not comparable with SADs on the reconstruction.
  return fullsearch_refine(dist1_c, ref, blk, lx, bx, by, h, xmax, ymax, best_x, best_y);
}

// Takes the distortion kernel as a parameter, so a search that uses another dist1 can share this
// step. bx, by are whole samples; the results are in half samples.
int fullsearch_refine(dist1_fn dist1, const unsigned char *ref, const unsigned char *blk, int lx, int bx, int by,
                      int h, int xmax, int ymax, int *best_x, int *best_y) {
  // Half-sample refinement on the reconstruction around the integer result.
  // A half step past the last integer position would read one column or
  // line beyond the picture, so the edges stop it.
  const int X = 2 * bx, Y = 2 * by;
  const int ylast = Y + (Y < 2 * (ymax - h) ? 1 : 0);
  const int xlast = X + (X < 2 * (xmax - 16) ? 1 : 0);
  // Starts above any real SAD, so the first candidate is always accepted and the result is always
  // a measured one.
  int best2 = kNoSearch;
  int rx = X, ry = Y;
  for (int yy = Y - (Y > 0 ? 1 : 0); yy <= ylast; yy++) {
    for (int xx = X - (X > 0 ? 1 : 0); xx <= xlast; xx++) {
      // For bx = 10 the candidates are 19, 20 and 21; 19 addresses column 9 with the half flag
      // set, the mean of columns 9 and 10. On equal SADs the first in scan order, from the upper
      // left, is kept, not the integer position.
      int d = dist1(at(ref, lx, xx, yy), blk, lx, xx & 1, yy & 1, h, best2);
      if (d < best2) {
        best2 = d;
        rx = xx;
        ry = yy;
      }
    }
  }
  *best_x = rx;
  *best_y = ry;
  return best2;
}

// Runs one 16x16 frame search and four 16x8 field searches, each macroblock field against each
// reference field. The best pair of field results forms the field mode. All four field positions
// are also left in field_x and field_y, where dpframe_estimate takes them as starting vectors.
void Encoder::frame_estimate(const unsigned char *org, const unsigned char *ref, const unsigned char *mb,
                    int i, int j, int sx, int sy, int *iminp, int *jminp, int *imintp,
                    int *jmintp, int *iminbp, int *jminbp, int *dframep, int *dfieldp, int *tselp,
                    int *bselp, int field_x[2][2], int field_y[2][2], search_cache *sc) {
  // Twice the line distance steps over the lines of the other parity, so a field can be searched
  // inside a frame store.
  const int w2 = 2 * width;
  const int fy = j >> 1, fsy = sy >> 1, fh = height >> 1;

  *dframep = fullsearch(org, ref, mb, width, i, j, sx, sy, 16, width, height, iminp, jminp, sc);

  // [reference field][macroblock field]
  int d[2][2];
  for (int pmb = 0; pmb < 2; pmb++) {
    const unsigned char *blk = mb + (pmb ? width : 0);
    // The centre is the same for every field search, since both fields of the macroblock start at
    // field line fy.
    d[0][pmb] = fullsearch(org, ref, blk, w2, i, fy, sx, fsy, 8, width, fh, &field_x[0][pmb],
                           &field_y[0][pmb], sc);
    d[1][pmb] = fullsearch(org + width, ref + width, blk, w2, i, fy, sx, fsy, 8, width, fh,
                           &field_x[1][pmb], &field_y[1][pmb], sc);
  }

  // Each field keeps its own parity on equal SADs.
  const int tsel = d[0][0] <= d[1][0] ? 0 : 1;
  // With 900 for both reference fields, the bottom field of the macroblock selects 1, the bottom
  // reference.
  const int bsel = d[1][1] <= d[0][1] ? 1 : 0;
  *tselp = tsel;
  *bselp = bsel;
  *imintp = field_x[tsel][0];
  *jmintp = field_y[tsel][0];
  *iminbp = field_x[bsel][1];
  *jminbp = field_y[bsel][1];
  *dfieldp = d[tsel][0] + d[bsel][1];
}

// Searches both reference fields for the whole 16x16 block and then for its upper and lower
// halves, keeping the better field each time. It also reports the same-parity result of the 16x16
// search, better or not, because dpfield_estimate builds on it.
void Encoder::field_estimate(const unsigned char *toporg, const unsigned char *topref,
                    const unsigned char *botorg, const unsigned char *botref,
                    const unsigned char *mb, int i, int j, int sx, int sy, int intra_first,
                    int *iminp, int *jminp, int *imin8up, int *jmin8up, int *imin8lp,
                    int *jmin8lp, int *dfieldp, int *d8p, int *selp, int *sel8up, int *sel8lp,
                    int *iminsp, int *jminsp, int *dsp, search_cache *sc,
                    const PictureKind *kind) {
  const int w2 = 2 * width;
  const int fsy = sy >> 1, fh = height >> 1;
  // A given kind overrides the current picture's structure, so a picture other than the one being
  // coded can be searched.
  const bool bottom = (kind ? kind->structure : pict_struct) == BOTTOM_FIELD;
  // The second field of an I frame may only refer to the first field of the
  // same frame, the field of the other parity.
  const bool search_top = !(intra_first && !bottom);
  // At most one of the two flags is false, so each choice below has at least one real search
  // behind it.
  const bool search_bot = !(intra_first && bottom);

  // One search per reference field and block shape; a search not made
  // reports kNoSearch at the block's own position.
  auto search = [&](int field, const unsigned char *blk, int y0, int h, int *px, int *py) {
    *px = 2 * i;
    *py = 2 * y0;
    // Field 0 is the top and 1 the bottom. Since kNoSearch exceeds every real SAD, the comparisons
    // below pick the other field without a special case.
    if (field == 0)
      return search_top ? fullsearch(toporg, topref, blk, w2, i, y0, sx, fsy, h, width, fh, px, py, sc)
                        : kNoSearch;
    return search_bot ? fullsearch(botorg, botref, blk, w2, i, y0, sx, fsy, h, width, fh, px, py, sc)
                      : kNoSearch;
  };

  // These arrays are reused for three rounds, so the results of one round must be copied out
  // before the next search overwrites them.
  int x[2], y[2], d[2];
  for (int f = 0; f < 2; f++) d[f] = search(f, mb, j, 16, &x[f], &y[f]);
  // Taken from the 16x16 round, before the halves replace it. If that field was not searched, the
  // position is the block's own and the SAD is kNoSearch.
  const int same = bottom ? 1 : 0;
  *iminsp = x[same];
  *jminsp = y[same];
  *dsp = d[same];
  int sel = d[0] <= d[1] ? 0 : 1;
  *selp = sel;
  *iminp = x[sel];
  *jminp = y[sel];
  *dfieldp = d[sel];

  // Upper and lower 16 x 8 halves; the top field wins ties.
  for (int f = 0; f < 2; f++) d[f] = search(f, mb, j, 8, &x[f], &y[f]);
  sel = d[0] <= d[1] ? 0 : 1;
  *sel8up = sel;
  *imin8up = x[sel];
  *jmin8up = y[sel];
  int d8 = d[sel];

  // Eight field lines down, matched by the search centre j + 8; the two must move together or the
  // vectors would be off by the difference.
  const unsigned char *lower = mb + 8 * w2;
  for (int f = 0; f < 2; f++) d[f] = search(f, lower, j + 8, 8, &x[f], &y[f]);
  sel = d[0] <= d[1] ? 0 : 1;
  *sel8lp = sel;
  *imin8lp = x[sel];
  *jmin8lp = y[sel];
  *d8p = d8 + d[sel];
}

// Dual prime predicts each macroblock field as the mean of a same-parity and an opposite-parity
// field block, all derived from one base vector plus a small correction. The field vectors of
// frame_estimate supply the bases. Candidates are ranked by squared error; the SAD is computed
// once for the winner so that the caller can compare it with the other modes.
void Encoder::dpframe_estimate(const unsigned char *ref, const unsigned char *mb, int i, int jf,
                      int field_x[2][2], int field_y[2][2], int *iminp, int *jminp, int *dmvx,
                      int *dmvy, int *dmcp, int *vmcp) {
  const int w2 = 2 * width;
  // Half-sample positions of an 8-line field block inside the fields.
  const int xlim = 2 * (width - 16), ylim = height - 16;
  // A field has height / 2 lines and the block 8, so the last position is 2 * (height / 2 - 8) =
  // height - 16 half samples, or 560 for 576 lines. The limits are even, so a position at the edge
  // never needs a sample beyond it.
  auto inside = [&](int px, int py) { return px >= 0 && px <= xlim && py >= 0 && py <= ylim; };
  // Reduced to 0 or 1 because it is compared with a field number below.
  const int tf = topfirst ? 1 : 0;
  const unsigned char *top = ref, *bot = ref + width;

  int best = kDualPrimeNone;
  bool found = false;
  // Defaults to the block's own position, which is a zero vector, if no candidate fits.
  int kx = 2 * i, ky = 2 * jf, kdx = 0, kdy = 0;
  int ktx = 0, kty = 0, kbx = 0, kby = 0;  // kept opposite-parity positions

  // At most three of the four pairs give a base: both same-parity ones, and one opposite-parity
  // pair chosen by the field order.
  for (int pref = 0; pref < 2; pref++) {
    for (int pmb = 0; pmb < 2; pmb++) {
      int vx = field_x[pref][pmb] - 2 * i;
      int vy = field_y[pref][pmb] - 2 * jf;
      if (pref != pmb) {
        // A vector between fields three field periods apart; usable only
        // when it spans from the earlier field of the reference to the
        // later field of the current frame.
        if (tf != pmb) continue;
        // Bottom lines lie half a field line below top lines, which is one unit here. The offset
        // is removed from the vector before scaling. For a bottom block with vy = 8 this gives 7,
        // then third(14) = 5; a horizontal 9 becomes third(18) = 6.
        vy += pmb == 0 ? 1 : -1;
        vx = third(2 * vx);
        vy = third(2 * vy);
      }
      const int sxp = 2 * i + vx, syp = 2 * jf + vy;
      // The base position is used in both reference fields, which have the same size, so one test
      // covers both.
      if (!inside(sxp, syp)) continue;

      int tbx, tby, btx, bty;  // top-from-bottom, bottom-from-top vectors
      // With the top field first, the top block is one field period from the reference bottom
      // field and the bottom block three from the reference top field. A base of 6 over two
      // periods thus becomes 3 and 9. The vertical -1 and +1 put back the half-line offset between
      // the parities.
      if (tf) {
        tbx = half(vx);
        tby = half(vy) - 1;
        btx = half3(vx);
        bty = half3(vy) + 1;
      } else {
        // With the bottom field first the two distances swap, but the parity offsets keep their
        // signs.
        tbx = half3(vx);
        tby = half3(vy) - 1;
        btx = half(vx);
        bty = half(vy) + 1;
      }

      // The same correction of -1 to 1 half samples is added to both derived vectors, since only
      // one dmvector is stored per macroblock.
      for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
          const int xt = 2 * i + tbx + dx, yt = 2 * jf + tby + dy;
          const int xb = 2 * i + btx + dx, yb = 2 * jf + bty + dy;
          if (!inside(xt, yt) || !inside(xb, yb)) continue;
          // The first term covers the top field of the macroblock and the second the bottom field,
          // 8 lines each.
          int cost = bdist2(at(top, w2, sxp, syp), at(bot, w2, xt, yt), mb, w2, sxp & 1, syp & 1,
                            xt & 1, yt & 1, 8) +
                     bdist2(at(bot, w2, sxp, syp), at(top, w2, xb, yb), mb + width, w2, sxp & 1,
                            syp & 1, xb & 1, yb & 1, 8);
          // Strict comparison, so the earliest candidate wins a tie; within one base that favours
          // dy = -1, then dx = -1, over no correction.
          if (cost < best) {
            best = cost;
            found = true;
            kx = sxp;
            ky = syp;
            kdx = dx;
            kdy = dy;
            // The derived positions are kept, so the final SAD uses exactly the winner's blocks
            // without deriving them again.
            ktx = xt;
            kty = yt;
            kbx = xb;
            kby = yb;
          }
        }
      }
    }
  }

  *iminp = kx;
  *jminp = ky;
  *dmvx = kdx;
  *dmvy = kdy;
  *vmcp = best;
  if (!found) {
    // Nothing fits in the picture: a SAD no frame or field SAD can exceed
    // keeps dual prime from being chosen.
    *dmcp = kDualPrimeNone;
    return;
  }
  *dmcp = bdist1(at(top, w2, kx, ky), at(bot, w2, ktx, kty), mb, w2, kx & 1, ky & 1, ktx & 1,
                 kty & 1, 8) +
          bdist1(at(bot, w2, kx, ky), at(top, w2, kbx, kby), mb + width, w2, kx & 1, ky & 1,
                 kbx & 1, kby & 1, 8);
}

// Field-picture form of dual prime. There is a single base, the same-parity result of
// field_estimate, and one opposite-parity block, so nine candidates are compared. mb was placed
// with twice the frame width, so width2 must hold that value here.
void Encoder::dpfield_estimate(const unsigned char *topref, const unsigned char *botref,
                      const unsigned char *mb, int i, int j, int same_x, int same_y, int *dmvx,
                      int *dmvy, int *dmcp, int *vmcp, const PictureKind *kind) {
  const bool bottom = (kind ? kind->structure : pict_struct) == BOTTOM_FIELD;
  const unsigned char *same = bottom ? botref : topref;
  const unsigned char *opp = bottom ? topref : botref;
  // Vertical offset between the parities in half samples: down for a bottom field predicted from
  // the top one, up in the other case.
  const int e = bottom ? 1 : -1;
  const int vx = same_x - 2 * i, vy = same_y - 2 * j;
  // With i = 32 and same_x = 70 the vector is 6, half of it 3, and the search centre 67.
  // Opposite-parity distance counts as half the same-parity one for either structure.
  const int ox = 2 * i + half(vx), oy = 2 * j + half(vy) + e;
  const int xlim = 2 * (width - 16), ylim = 2 * (height2 - 16);
  // The same-parity position needs no bounds test, because it comes from a search that stays
  // inside the field.
  const unsigned char *sp = at(same, width2, same_x, same_y);
  const int shx = same_x & 1, shy = same_y & 1;

  int best = kDualPrimeNone;
  bool found = false;
  int kx = 0, ky = 0, kdx = 0, kdy = 0;
  for (int dy = -1; dy <= 1; dy++) {
    for (int dx = -1; dx <= 1; dx++) {
      const int px = ox + dx, py = oy + dy;
      if (px < 0 || px > xlim || py < 0 || py > ylim) continue;
      int cost = bdist2(sp, at(opp, width2, px, py), mb, width2, shx, shy, px & 1, py & 1, 16);
      if (cost < best) {
        best = cost;
        found = true;
        kx = px;
        ky = py;
        kdx = dx;
        kdy = dy;
      }
    }
  }
  *dmvx = kdx;
  *dmvy = kdy;
  *vmcp = best;
  *dmcp = found ? bdist1(sp, at(opp, width2, kx, ky), mb, width2, shx, shy, kx & 1, ky & 1, 16)
                : kDualPrimeNone;
}

// ---- Mode decision ---------------------------------------------------------

void Encoder::frame_ME(const unsigned char *oldorg, const unsigned char *neworg,
              const unsigned char *oldref, const unsigned char *newref, const unsigned char *cur,
              int i, int j, int sxf, int syf, int sxb, int syb, struct mbinfo *mbi,
              search_cache *sc, const PictureKind *kind) {
  // The type and mode of the picture searched (kind), which need not be
  // the picture being coded.
  const PictureKind k = kind ? *kind : current_kind();
  // These locals hide the current picture's variables of the same names, so the code below follows
  // the picture being searched.
  const int pict_type = k.type, frame_pred_dct = k.frame_pred_dct;
  const int w2 = 2 * width;
  const unsigned char *mb = cur + i + width * j;
  const int var = variance(mb, width);

  // Only mb_type is written for intra; motion_type and the vectors keep whatever the entry held.
  if (pict_type == I_TYPE) {
    mbi->mb_type = MB_INTRA;
    return;
  }

  if (pict_type == P_TYPE) {
    int imin, jmin;      // frame position
    // field positions and reference fields
    int imint = 0, jmint = 0, iminb = 0, jminb = 0, tsel = 0, bsel = 1;
    int imindp = 0, jmindp = 0, dmvx = 0, dmvy = 0;      // dual prime
    int vmc;
    // With frame_pred_dct set, frame prediction is the only mode, so the field and dual-prime
    // searches are skipped.
    if (frame_pred_dct) {
      fullsearch(oldorg, oldref, mb, width, i, j, sxf, syf, 16, width, height, &imin, &jmin, sc);
      // The search ranks positions by SAD, but the intra test needs squared error, so it is
      // measured again at the winning position.
      vmc = dist2(at(oldref, width, imin, jmin), mb, width, imin & 1, jmin & 1, 16);
      mbi->motion_type = MC_FRAME;
    } else {
      int dframe, dfield, fx[2][2], fy[2][2];
      frame_estimate(oldorg, oldref, mb, i, j, sxf, syf, &imin, &jmin, &imint, &jmint, &iminb,
                     &jminb, &dframe, &dfield, &tsel, &bsel, fx, fy, sc);
      int ddp = kDualPrimeNone, vdp = kDualPrimeNone;
      if (M == 1)
        dpframe_estimate(oldref, mb, i, j >> 1, fx, fy, &imindp, &jmindp, &dmvx, &dmvy, &ddp,
                         &vdp);
      // Dual prime must beat both other modes strictly, and frame beats field on a tie. If all
      // three are 3000, frame prediction is taken. When dual prime was not tried, ddp is 2^30 and
      // cannot win.
      if (M == 1 && ddp < dframe && ddp < dfield) {
        mbi->motion_type = MC_DMV;
        vmc = vdp;
      } else if (dframe <= dfield) {
        mbi->motion_type = MC_FRAME;
        vmc = dist2(at(oldref, width, imin, jmin), mb, width, imin & 1, jmin & 1, 16);
      } else {
        mbi->motion_type = MC_FIELD;
        vmc = dist2(at(oldref + (tsel ? width : 0), w2, imint, jmint), mb, w2, imint & 1,
                    jmint & 1, 8) +
              dist2(at(oldref + (bsel ? width : 0), w2, iminb, jminb), mb + width, w2, iminb & 1,
                    jminb & 1, 8);
      }
    }

    if (me_prefers_intra(vmc, var)) {
      mbi->mb_type = MB_INTRA;
      return;
    }
    // Error of the block at the same place in the reference, which me_prefers_mc weighs against
    // the error with the vector found.
    const int v0 = dist2(oldref + i + width * j, mb, width, 0, 0, 16);
    if (me_prefers_mc(v0, vmc)) {
      mbi->mb_type = MB_FORWARD;
      switch (mbi->motion_type) {
        case MC_FRAME:
          mbi->MV[0][0][0] = imin - 2 * i;
          mbi->MV[0][0][1] = jmin - 2 * j;
          break;
        case MC_FIELD:
          mbi->MV[0][0][0] = imint - 2 * i;
          // jmint counts half samples of field lines, and the macroblock's field line is j / 2, so
          // jmint - j is the field vector. It is stored doubled: j = 32 and jmint = 35 give 6 for
          // a vector of 3.
          mbi->MV[0][0][1] = 2 * jmint - 2 * j;
          mbi->mv_field_sel[0][0] = tsel;
          mbi->MV[1][0][0] = iminb - 2 * i;
          mbi->MV[1][0][1] = 2 * jminb - 2 * j;
          mbi->mv_field_sel[1][0] = bsel;
          break;
        default:  // dual prime
          mbi->MV[0][0][0] = imindp - 2 * i;
          // Doubled like the field vectors, while the correction in dmvector is stored as it is.
          mbi->MV[0][0][1] = 2 * (jmindp - j);
          mbi->dmvector[0] = dmvx;
          mbi->dmvector[1] = dmvy;
          break;
      }
    } else {
      // Type 0 means inter without a transmitted vector. The motion type is reset too, because the
      // search may have left field or dual prime in it.
      mbi->mb_type = 0;
      mbi->motion_type = MC_FRAME;
      mbi->MV[0][0][0] = 0;
      mbi->MV[0][0][1] = 0;
    }
    return;
  }

  // B picture.
  int iminf, jminf, iminr, jminr;  // frame positions, forward and backward
  int imintf = 0, jmintf = 0, iminbf = 0, jminbf = 0, tself = 0, bself = 1;
  int imintr = 0, jmintr = 0, iminbr = 0, jminbr = 0, tselr = 0, bselr = 1;
  int vmc;
  if (frame_pred_dct) {
    fullsearch(oldorg, oldref, mb, width, i, j, sxf, syf, 16, width, height, &iminf, &jminf, sc);
    fullsearch(neworg, newref, mb, width, i, j, sxb, syb, 16, width, height, &iminr, &jminr, sc);
    const unsigned char *pf = at(oldref, width, iminf, jminf);
    const unsigned char *pb = at(newref, width, iminr, jminr);
    const int vf = dist2(pf, mb, width, iminf & 1, jminf & 1, 16);
    const int vb = dist2(pb, mb, width, iminr & 1, jminr & 1, 16);
    const int vi =
        bdist2(pf, pb, mb, width, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
    // Here squared errors decide and ties go to the earlier test: if all three are equal, forward
    // is taken. The general branch compares SADs through choose_b, where ties go to the later
    // candidate.
    if (vf <= vb && vf <= vi) {
      vmc = vf;
      mbi->mb_type = MB_FORWARD;
    } else if (vb <= vi) {
      vmc = vb;
      mbi->mb_type = MB_BACKWARD;
    } else {
      vmc = vi;
      mbi->mb_type = MB_FORWARD | MB_BACKWARD;
    }
    mbi->motion_type = MC_FRAME;
  } else {
    int dframef, dfieldf, dframer, dfieldr, fx[2][2], fy[2][2];
    frame_estimate(oldorg, oldref, mb, i, j, sxf, syf, &iminf, &jminf, &imintf, &jmintf, &iminbf,
                   &jminbf, &dframef, &dfieldf, &tself, &bself, fx, fy, sc);
    // Overwrites fx and fy from the forward search, which is harmless because B pictures do not
    // use dual prime.
    frame_estimate(neworg, newref, mb, i, j, sxb, syb, &iminr, &jminr, &imintr, &jmintr, &iminbr,
                   &jminbr, &dframer, &dfieldr, &tselr, &bselr, fx, fy, sc);

    const unsigned char *pf = at(oldref, width, iminf, jminf);
    const unsigned char *pb = at(newref, width, iminr, jminr);
    const unsigned char *ptf = at(oldref + (tself ? width : 0), w2, imintf, jmintf);
    const unsigned char *pbf = at(oldref + (bself ? width : 0), w2, iminbf, jminbf);
    const unsigned char *ptr = at(newref + (tselr ? width : 0), w2, imintr, jmintr);
    const unsigned char *pbr = at(newref + (bselr ? width : 0), w2, iminbr, jminbr);
    const unsigned char *mbb = mb + width;  // bottom field of the macroblock

    int d[6];
    // The interpolated modes combine the best forward and best backward block, each found on its
    // own; pairs are not searched jointly.
    d[0] = bdist1(pf, pb, mb, width, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
    d[1] = bdist1(ptf, ptr, mb, w2, imintf & 1, jmintf & 1, imintr & 1, jmintr & 1, 8) +
           bdist1(pbf, pbr, mbb, w2, iminbf & 1, jminbf & 1, iminbr & 1, jminbr & 1, 8);
    // The order is what choose_b and the switch below expect: frame prediction in the even slots,
    // field prediction in the odd ones.
    d[2] = dframef;
    d[3] = dfieldf;
    d[4] = dframer;
    d[5] = dfieldr;

    // Squared error is computed only for the mode that won on SAD, and serves the intra test after
    // the switch.
    switch (choose_b(d)) {
      case 0:
        mbi->mb_type = MB_FORWARD | MB_BACKWARD;
        mbi->motion_type = MC_FRAME;
        vmc = bdist2(pf, pb, mb, width, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
        break;
      case 1:
        mbi->mb_type = MB_FORWARD | MB_BACKWARD;
        mbi->motion_type = MC_FIELD;
        vmc = bdist2(ptf, ptr, mb, w2, imintf & 1, jmintf & 1, imintr & 1, jmintr & 1, 8) +
              bdist2(pbf, pbr, mbb, w2, iminbf & 1, jminbf & 1, iminbr & 1, jminbr & 1, 8);
        break;
      case 2:
        mbi->mb_type = MB_FORWARD;
        mbi->motion_type = MC_FRAME;
        vmc = dist2(pf, mb, width, iminf & 1, jminf & 1, 16);
        break;
      case 3:
        mbi->mb_type = MB_FORWARD;
        mbi->motion_type = MC_FIELD;
        vmc = dist2(ptf, mb, w2, imintf & 1, jmintf & 1, 8) +
              dist2(pbf, mbb, w2, iminbf & 1, jminbf & 1, 8);
        break;
      case 4:
        mbi->mb_type = MB_BACKWARD;
        mbi->motion_type = MC_FRAME;
        vmc = dist2(pb, mb, width, iminr & 1, jminr & 1, 16);
        break;
      default:
        mbi->mb_type = MB_BACKWARD;
        mbi->motion_type = MC_FIELD;
        vmc = dist2(ptr, mb, w2, imintr & 1, jmintr & 1, 8) +
              dist2(pbr, mbb, w2, iminbr & 1, jminbr & 1, 8);
        break;
    }
  }

  if (me_prefers_intra(vmc, var)) {
    mbi->mb_type = MB_INTRA;
    return;
  }
  // Both directions' vectors are stored whatever the chosen direction.
  if (mbi->motion_type == MC_FRAME) {
    mbi->MV[0][0][0] = iminf - 2 * i;
    mbi->MV[0][0][1] = jminf - 2 * j;
    mbi->MV[0][1][0] = iminr - 2 * i;
    mbi->MV[0][1][1] = jminr - 2 * j;
  } else {
    // First index: 0 for the top and 1 for the bottom field of the macroblock. Second: 0 forward,
    // 1 backward. Vertical values are doubled as in P pictures.
    mbi->MV[0][0][0] = imintf - 2 * i;
    mbi->MV[0][0][1] = 2 * jmintf - 2 * j;
    mbi->mv_field_sel[0][0] = tself;
    mbi->MV[1][0][0] = iminbf - 2 * i;
    mbi->MV[1][0][1] = 2 * jminbf - 2 * j;
    mbi->mv_field_sel[1][0] = bself;
    mbi->MV[0][1][0] = imintr - 2 * i;
    mbi->MV[0][1][1] = 2 * jmintr - 2 * j;
    mbi->mv_field_sel[0][1] = tselr;
    mbi->MV[1][1][0] = iminbr - 2 * i;
    mbi->MV[1][1][1] = 2 * jminbr - 2 * j;
    mbi->mv_field_sel[1][1] = bselr;
  }
}

void Encoder::field_ME(const unsigned char *oldorg, const unsigned char *neworg,
              const unsigned char *oldref, const unsigned char *newref, const unsigned char *cur,
              const unsigned char *curref, int i, int j, int sxf, int syf, int sxb, int syb,
              struct mbinfo *mbi, int second_field, int intra_first, search_cache *sc,
              const PictureKind *kind) {
  // The type and structure of the picture searched, as in frame_ME.
  const PictureKind k = kind ? *kind : current_kind();
  const int pict_type = k.type;
  const int w2 = 2 * width;
  const bool bottom = k.structure == BOTTOM_FIELD;
  // j counts lines of the field, so it is multiplied by twice the width, and a bottom field starts
  // one frame line lower. For width 720, i = 16 and j = 32 the bottom block is at cur + 16 + 46080
  // + 720.
  const unsigned char *mb = cur + i + w2 * j + (bottom ? width : 0);
  const int var = variance(mb, w2);

  if (pict_type == I_TYPE) {
    mbi->mb_type = MB_INTRA;
    return;
  }

  if (pict_type == P_TYPE) {
    const unsigned char *toporg = oldorg, *topref = oldref;
    const unsigned char *botorg = oldorg + width, *botref = oldref + width;
    // The opposite-parity reference then comes from the current frame, so the first field must
    // already be reconstructed in curref when the second is searched.
    if (second_field) {
      // The field of the other parity is the first field of this frame.
      if (bottom) {
        toporg = cur;
        topref = curref;
      } else {
        botorg = cur + width;
        botref = curref + width;
      }
    }
    // Indexed by the field selections from field_estimate, 0 for top and 1 for bottom.
    const unsigned char *fref[2] = {topref, botref};

    int imin, jmin, imin8u, jmin8u, imin8l, jmin8l, dfield, d8, sel, sel8u, sel8l;
    int imins, jmins, ds;
    field_estimate(toporg, topref, botorg, botref, mb, i, j, sxf, syf, intra_first, &imin, &jmin,
                   &imin8u, &jmin8u, &imin8l, &jmin8l, &dfield, &d8, &sel, &sel8u, &sel8l, &imins,
                   &jmins, &ds, sc, &k);

    // After an intra first field the same-parity field is not searched, so there is no base vector
    // for dual prime.
    const bool dual = M == 1 && !intra_first;
    int dmvx = 0, dmvy = 0, ddp = kDualPrimeNone, vdp = kDualPrimeNone;
    if (dual)
      dpfield_estimate(topref, botref, mb, i, j, imins, jmins, &dmvx, &dmvy, &ddp, &vdp, &k);

    int vmc;
    if (dual && ddp < d8 && ddp < dfield) {
      mbi->motion_type = MC_DMV;
      vmc = vdp;
    } else if (d8 < dfield) {
      mbi->motion_type = MC_16X8;
      vmc = dist2(at(fref[sel8u], w2, imin8u, jmin8u), mb, w2, imin8u & 1, jmin8u & 1, 8) +
            dist2(at(fref[sel8l], w2, imin8l, jmin8l), mb + 8 * w2, w2, imin8l & 1, jmin8l & 1,
                  8);
    } else {
      mbi->motion_type = MC_FIELD;
      vmc = dist2(at(fref[sel], w2, imin, jmin), mb, w2, imin & 1, jmin & 1, 16);
    }

    if (me_prefers_intra(vmc, var)) {
      mbi->mb_type = MB_INTRA;
      return;
    }
    // After an intra first field there is no zero vector into it to compare
    // with: the macroblock is always motion compensated.
    bool mc = true;
    if (!intra_first) {
      // The zero vector is judged against the same-parity field, the one that the unmoved case
      // below selects.
      const int v0 = dist2(fref[bottom ? 1 : 0] + i + w2 * j, mb, w2, 0, 0, 16);
      mc = me_prefers_mc(v0, vmc);
    }
    if (mc) {
      mbi->mb_type = MB_FORWARD;
      switch (mbi->motion_type) {
        case MC_FIELD:
          mbi->MV[0][0][0] = imin - 2 * i;
          // Block and reference are both in field lines here, so vertical vectors are stored
          // without the doubling that frame pictures need.
          mbi->MV[0][0][1] = jmin - 2 * j;
          mbi->mv_field_sel[0][0] = sel;
          break;
        case MC_16X8:
          mbi->MV[0][0][0] = imin8u - 2 * i;
          mbi->MV[0][0][1] = jmin8u - 2 * j;
          mbi->mv_field_sel[0][0] = sel8u;
          mbi->MV[1][0][0] = imin8l - 2 * i;
          // The lower half starts at line j + 8. With j = 32 and jmin8l = 83 the vector is 83 - 80
          // = 3.
          mbi->MV[1][0][1] = jmin8l - 2 * (j + 8);
          mbi->mv_field_sel[1][0] = sel8l;
          break;
        default:  // dual prime
          mbi->MV[0][0][0] = imins - 2 * i;
          mbi->MV[0][0][1] = jmins - 2 * j;
          mbi->dmvector[0] = dmvx;
          mbi->dmvector[1] = dmvy;
          break;
      }
    } else {
      mbi->mb_type = 0;
      mbi->motion_type = MC_FIELD;
      mbi->MV[0][0][0] = 0;
      mbi->MV[0][0][1] = 0;
      // Without a vector the prediction is the co-located block of the same-parity field.
      mbi->mv_field_sel[0][0] = bottom ? 1 : 0;
    }
    return;
  }

  // B picture: both reference frames, two fields each.
  const unsigned char *fwd[2] = {oldref, oldref + width};
  const unsigned char *bwd[2] = {newref, newref + width};
  int iminf, jminf, imin8uf, jmin8uf, imin8lf, jmin8lf, dfieldf, d8f, self, sel8uf, sel8lf;
  int iminr, jminr, imin8ur, jmin8ur, imin8lr, jmin8lr, dfieldr, d8r, selr, sel8ur, sel8lr;
  int ix, jx, dx;  // same-parity results, unused here
  // The 0 before the outputs says that no first field is intra, so both fields of each reference
  // frame are searched.
  field_estimate(oldorg, oldref, oldorg + width, oldref + width, mb, i, j, sxf, syf, 0, &iminf,
                 &jminf, &imin8uf, &jmin8uf, &imin8lf, &jmin8lf, &dfieldf, &d8f, &self, &sel8uf,
                 &sel8lf, &ix, &jx, &dx, sc, &k);
  field_estimate(neworg, newref, neworg + width, newref + width, mb, i, j, sxb, syb, 0, &iminr,
                 &jminr, &imin8ur, &jmin8ur, &imin8lr, &jmin8lr, &dfieldr, &d8r, &selr, &sel8ur,
                 &sel8lr, &ix, &jx, &dx, sc, &k);

  const unsigned char *pf = at(fwd[self], w2, iminf, jminf);
  const unsigned char *pb = at(bwd[selr], w2, iminr, jminr);
  const unsigned char *puf = at(fwd[sel8uf], w2, imin8uf, jmin8uf);
  const unsigned char *plf = at(fwd[sel8lf], w2, imin8lf, jmin8lf);
  const unsigned char *pur = at(bwd[sel8ur], w2, imin8ur, jmin8ur);
  const unsigned char *plr = at(bwd[sel8lr], w2, imin8lr, jmin8lr);
  const unsigned char *mbl = mb + 8 * w2;  // lower half of the macroblock

  int d[6];
  // Slots follow the pattern of frame_ME, with one 16x16 field vector in the even slots and two
  // 16x8 vectors in the odd ones.
  d[0] = bdist1(pf, pb, mb, w2, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
  d[1] = bdist1(puf, pur, mb, w2, imin8uf & 1, jmin8uf & 1, imin8ur & 1, jmin8ur & 1, 8) +
         bdist1(plf, plr, mbl, w2, imin8lf & 1, jmin8lf & 1, imin8lr & 1, jmin8lr & 1, 8);
  d[2] = dfieldf;
  d[3] = d8f;
  d[4] = dfieldr;
  d[5] = d8r;

  int vmc;
  switch (choose_b(d)) {
    case 0:
      mbi->mb_type = MB_FORWARD | MB_BACKWARD;
      mbi->motion_type = MC_FIELD;
      vmc = bdist2(pf, pb, mb, w2, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
      break;
    case 1:
      mbi->mb_type = MB_FORWARD | MB_BACKWARD;
      mbi->motion_type = MC_16X8;
      vmc = bdist2(puf, pur, mb, w2, imin8uf & 1, jmin8uf & 1, imin8ur & 1, jmin8ur & 1, 8) +
            bdist2(plf, plr, mbl, w2, imin8lf & 1, jmin8lf & 1, imin8lr & 1, jmin8lr & 1, 8);
      break;
    case 2:
      mbi->mb_type = MB_FORWARD;
      mbi->motion_type = MC_FIELD;
      vmc = dist2(pf, mb, w2, iminf & 1, jminf & 1, 16);
      break;
    case 3:
      mbi->mb_type = MB_FORWARD;
      mbi->motion_type = MC_16X8;
      vmc = dist2(puf, mb, w2, imin8uf & 1, jmin8uf & 1, 8) +
            dist2(plf, mbl, w2, imin8lf & 1, jmin8lf & 1, 8);
      break;
    case 4:
      mbi->mb_type = MB_BACKWARD;
      mbi->motion_type = MC_FIELD;
      vmc = dist2(pb, mb, w2, iminr & 1, jminr & 1, 16);
      break;
    default:
      mbi->mb_type = MB_BACKWARD;
      mbi->motion_type = MC_16X8;
      vmc = dist2(pur, mb, w2, imin8ur & 1, jmin8ur & 1, 8) +
            dist2(plr, mbl, w2, imin8lr & 1, jmin8lr & 1, 8);
      break;
  }

  // An intra choice leaves motion_type set by the switch above, so users of the entry must test
  // mb_type first.
  if (me_prefers_intra(vmc, var)) {
    mbi->mb_type = MB_INTRA;
    return;
  }
  if (mbi->motion_type == MC_FIELD) {
    mbi->MV[0][0][0] = iminf - 2 * i;
    mbi->MV[0][0][1] = jminf - 2 * j;
    mbi->mv_field_sel[0][0] = self;
    mbi->MV[0][1][0] = iminr - 2 * i;
    mbi->MV[0][1][1] = jminr - 2 * j;
    mbi->mv_field_sel[0][1] = selr;
  } else {
    // Here the first index is the upper or lower half of the macroblock, not its field, and each
    // half has its own field selection per direction.
    mbi->MV[0][0][0] = imin8uf - 2 * i;
    mbi->MV[0][0][1] = jmin8uf - 2 * j;
    mbi->mv_field_sel[0][0] = sel8uf;
    mbi->MV[1][0][0] = imin8lf - 2 * i;
    mbi->MV[1][0][1] = jmin8lf - 2 * (j + 8);
    mbi->mv_field_sel[1][0] = sel8lf;
    mbi->MV[0][1][0] = imin8ur - 2 * i;
    mbi->MV[0][1][1] = jmin8ur - 2 * j;
    mbi->mv_field_sel[0][1] = sel8ur;
    mbi->MV[1][1][0] = imin8lr - 2 * i;
    mbi->MV[1][1][1] = jmin8lr - 2 * (j + 8);
    mbi->mv_field_sel[1][1] = sel8lr;
  }
}

void Encoder::announce_search(const SearchJob &job, search_cache &sc) {
  // The source pictures the searches read: the older reference, the newer
  // one for B pictures, and for the second field of a P frame the frame
  // holding its first field.
  const unsigned char *searched[2] = {job.oldorg, nullptr};
  int nsearched = 0;
  if (job.kind.type == P_TYPE) {
    nsearched = 1;
    if (job.kind.structure != FRAME_PICTURE && job.second_field) searched[nsearched++] = job.cur;
  } else if (job.kind.type == B_TYPE) {
    searched[1] = job.neworg;
    nsearched = 2;
  }
  motion_search_pictures(sc, searched, nsearched, width, height);
}

void Encoder::motion_estimation_row(const SearchJob &job, int r, struct mbinfo *mbi,
                                    search_cache &sc, int c0, int c1) {
  const int j = 16 * r;
  // mbi arrives as the start of the whole array. At width 720 a row has 45 entries, so r = 2 and
  // c0 = 3 lead to entry 93.
  mbi += r * ((width + 15) / 16) + c0;
  // Stops at the picture edge or at column c1, whichever comes first, so a c1 beyond the last
  // column is harmless.
  for (int i = 16 * c0; i < width && i < 16 * c1; i += 16, mbi++) {
    if (job.kind.structure == FRAME_PICTURE)
      frame_ME(job.oldorg, job.neworg, job.oldref, job.newref, job.cur, i, j, job.sxf, job.syf,
               job.sxb, job.syb, mbi, &sc, &job.kind);
    else
      field_ME(job.oldorg, job.neworg, job.oldref, job.newref, job.cur, job.curref, i, j,
               job.sxf, job.syf, job.sxb, job.syb, mbi, job.second_field, job.intra_first, &sc,
               &job.kind);
  }
}

void Encoder::motion_estimation(const unsigned char *oldorg, const unsigned char *neworg,
                       const unsigned char *oldref, const unsigned char *newref,
                       const unsigned char *cur, const unsigned char *curref, int sxf, int syf,
                       int sxb, int syb, struct mbinfo *mbi, int second_field, int intra_first) {
  // Bundles the arguments with the kind of the current picture, so every row is searched under the
  // same settings.
  const SearchJob job{oldorg, neworg, oldref, newref,       cur,         curref,        sxf,
                      syf,    sxb,    syb,    second_field, intra_first, current_kind()};
  // Must come before the first row, since the searches use the cache for these pictures.
  announce_search(job, scache);
  for (int r = 0; 16 * r < height2; r++) {
    motion_estimation_row(job, r, mbi, scache);
    if (!quiet) {
      progress_puts(".");
      env.check_break();  // the flush of the log
    }
  }
  // Announces an empty list, so the pictures of this job do not stay registered once the searches
  // are done.
  motion_search_pictures(scache, nullptr, 0, width, height);
  if (!quiet) progress_puts("\n");
}

}  // namespace enc
