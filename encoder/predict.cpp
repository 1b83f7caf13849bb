// Motion-compensated prediction of the encoder (see predict.h).
#include "encoder/predict.h"

#include "encoder/encoder.h"

#include <cstddef>
#include <cstdio>


namespace enc {

namespace {

// Reference of a field vector in a field picture: the other field of the
// frame being coded (already reconstructed in refb) when the second field
// of a P frame points at the opposite parity, else the forward reference.
unsigned char **field_ref(unsigned char *reff[], unsigned char *refb[], int pict_type,
                          int secondfield, int sel, int currentfield) {
  // The picture type test keeps B pictures out of this: there refb is the backward reference, so a
  // forward vector must stay with reff whatever its parity.
  if (pict_type == P_TYPE && secondfield && sel != currentfield) return refb;
  return reff;
}

}  // namespace

// The callers carry on after this, so the block that had the bad motion_type keeps whatever cur
// held before. With quiet set nothing is counted either. Relaxed order is enough because the
// counters carry just a number and publish no other data.
void Encoder::invalid_motion_type(std::atomic<int> *count) {
  if (quiet) return;
  // A worker thread only counts it; the coding thread prints it in order.
  if (count)
    count->fetch_add(1, std::memory_order_relaxed);
  else if (pipe)
    pipe->invalid_motion.fetch_add(1, std::memory_order_relaxed);
  else
    log_puts("invalid motion_type\n");
}

void Encoder::predict(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[],
             int secondfield, struct mbinfo *mbi) {
  for (int r = 0; 16 * r < height2; r++) predict_row(reff, refb, cur, secondfield, mbi, r);
}

// Predicts macroblock columns c0 up to, but not including, c1 of row r, cut off at width. A caller
// that passes kind fixes the picture type and structure itself; otherwise those of the encoder's
// current picture are used.
void Encoder::predict_row(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[],
                          int secondfield, struct mbinfo *mbi, int r, int c0, int c1,
                          const PictureKind *kind, std::atomic<int> *invalid) {
  const PictureKind pk = kind ? *kind : current_kind();
  const int j = 16 * r;
  // mbi is indexed in raster order with a partly filled last column counted as a whole one: width
  // 720 gives 45 per row, so r = 2 and c0 = 3 start at k = 93.
  int k = r * ((width + 15) / 16) + c0;
  for (int i = 16 * c0; i < width && i < 16 * c1; i += 16, k++)
    predict_mb(reff, refb, cur, width, i, j, pk.type, pk.structure, mbi[k].mb_type,
               mbi[k].motion_type, secondfield, mbi[k].MV, mbi[k].mv_field_sel, mbi[k].dmvector,
               invalid);
}

void Encoder::predict_mb(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[], int lx,
                int bx, int by, int pict_type, int pict_struct, int mb_type,
                int motion_type, int secondfield, int MV[2][2][2], int mv_field_sel[2][2],
                int dmvector[2], std::atomic<int> *invalid) {
  if (mb_type & MB_INTRA) {
    clearblock(cur, bx, by, pict_struct);
    return;
  }

  // Stays 0 until a forward prediction has been handled, so a backward-only macroblock overwrites
  // cur while a bidirectional one is averaged into the forward result.
  int average = 0;
  int DMV[2][2] = {};

  // A P macroblock without MB_FORWARD is predicted too, from MV[0][0] as it stands. Nothing here
  // zeroes that vector, so the caller must have done so for a macroblock that is to be sent
  // without motion.
  if ((mb_type & MB_FORWARD) || pict_type == P_TYPE) {
    if (pict_struct == FRAME_PICTURE) {
      if (motion_type == MC_FRAME || !(mb_type & MB_FORWARD)) {
        pred(reff, 0, cur, 0, lx, 16, 16, bx, by, MV[0][0][0], MV[0][0][1], 0);
      } else if (motion_type == MC_FIELD) {
        // Doubling lx steps over every other line, so the macroblock becomes two 16x8 field
        // blocks. Position and vector are halved to field lines: by = 32 becomes 16, and a
        // vertical component of 6 frame half samples becomes 3.
        pred(reff, mv_field_sel[0][0], cur, 0, lx << 1, 16, 8, bx, by >> 1, MV[0][0][0],
             MV[0][0][1] >> 1, 0);
        pred(reff, mv_field_sel[1][0], cur, 1, lx << 1, 16, 8, bx, by >> 1, MV[1][0][0],
             MV[1][0][1] >> 1, 0);
      } else if (motion_type == MC_DMV) {
        // DMV[0] is the vector for the top field and DMV[1] the one for the bottom field. The
        // same-parity calls must come first because they store; the opposite-parity calls average
        // into what they left.
        calc_DMV(DMV, dmvector, MV[0][0][0], MV[0][0][1] >> 1, pict_struct);
        // same parity: top from top, bottom from bottom
        pred(reff, 0, cur, 0, lx << 1, 16, 8, bx, by >> 1, MV[0][0][0], MV[0][0][1] >> 1, 0);
        pred(reff, 1, cur, 1, lx << 1, 16, 8, bx, by >> 1, MV[0][0][0], MV[0][0][1] >> 1, 0);
        // opposite parity, averaged in
        pred(reff, 1, cur, 0, lx << 1, 16, 8, bx, by >> 1, DMV[0][0], DMV[0][1], 1);
        pred(reff, 0, cur, 1, lx << 1, 16, 8, bx, by >> 1, DMV[1][0], DMV[1][1], 1);
      } else {
        invalid_motion_type(invalid);
      }
    } else {
      // 0 for top and 1 for bottom; it serves both as the destination field and as the parity that
      // the field selects are compared with.
      int currentfield = (pict_struct == BOTTOM_FIELD);
      if (motion_type == MC_FIELD || !(mb_type & MB_FORWARD)) {
        unsigned char **ref =
            field_ref(reff, refb, pict_type, secondfield, mv_field_sel[0][0], currentfield);
        pred(ref, mv_field_sel[0][0], cur, currentfield, lx << 1, 16, 16, bx, by,
             MV[0][0][0], MV[0][0][1], 0);
      } else if (motion_type == MC_16X8) {
        // The two halves may select different parities, so in the second field of a P frame one
        // can come from refb and the other from reff. Each therefore gets its own lookup.
        unsigned char **ref0 =
            field_ref(reff, refb, pict_type, secondfield, mv_field_sel[0][0], currentfield);
        unsigned char **ref1 =
            field_ref(reff, refb, pict_type, secondfield, mv_field_sel[1][0], currentfield);
        pred(ref0, mv_field_sel[0][0], cur, currentfield, lx << 1, 16, 8, bx, by,
             MV[0][0][0], MV[0][0][1], 0);
        // The lower half has its own vector and starts 8 field lines down. by already counts field
        // lines in a field picture, so nothing is halved here.
        pred(ref1, mv_field_sel[1][0], cur, currentfield, lx << 1, 16, 8, bx, by + 8,
             MV[1][0][0], MV[1][0][1], 0);
      } else if (motion_type == MC_DMV) {
        calc_DMV(DMV, dmvector, MV[0][0][0], MV[0][0][1], pict_struct);
        pred(reff, currentfield, cur, currentfield, lx << 1, 16, 16, bx, by, MV[0][0][0],
             MV[0][0][1], 0);
        // For a second field the opposite parity is the field just coded, held in refb; for a
        // first field both parities come from reff.
        pred(secondfield ? refb : reff, !currentfield, cur, currentfield, lx << 1, 16, 16,
             bx, by, DMV[0][0], DMV[0][1], 1);
      } else {
        invalid_motion_type(invalid);
      }
    }
    average = 1;
  }

  if (mb_type & MB_BACKWARD) {
    if (pict_struct == FRAME_PICTURE) {
      // In a frame picture, any motion type other than MC_FRAME is handled as field prediction
      // with one vector per field.
      if (motion_type == MC_FRAME) {
        pred(refb, 0, cur, 0, lx, 16, 16, bx, by, MV[0][1][0], MV[0][1][1], average);
      } else {
        pred(refb, mv_field_sel[0][1], cur, 0, lx << 1, 16, 8, bx, by >> 1, MV[0][1][0],
             MV[0][1][1] >> 1, average);
        pred(refb, mv_field_sel[1][1], cur, 1, lx << 1, 16, 8, bx, by >> 1, MV[1][1][0],
             MV[1][1][1] >> 1, average);
      }
    } else {
      // Backward field vectors read refb for either parity; the switch made by field_ref applies
      // to forward prediction alone.
      int currentfield = (pict_struct == BOTTOM_FIELD);
      if (motion_type == MC_FIELD) {
        pred(refb, mv_field_sel[0][1], cur, currentfield, lx << 1, 16, 16, bx, by,
             MV[0][1][0], MV[0][1][1], average);
      } else if (motion_type == MC_16X8) {
        pred(refb, mv_field_sel[0][1], cur, currentfield, lx << 1, 16, 8, bx, by,
             MV[0][1][0], MV[0][1][1], average);
        pred(refb, mv_field_sel[1][1], cur, currentfield, lx << 1, 16, 8, bx, by + 8,
             MV[1][1][0], MV[1][1][1], average);
      } else {
        invalid_motion_type(invalid);
      }
    }
  }
}

void Encoder::pred(unsigned char *src[], int sfield, unsigned char *dst[], int dfield, int lx, int w,
          int h, int x, int y, int dx, int dy, int average) {
  for (int cc = 0; cc < 3; cc++) {
    // The geometry is converted once, at the first chrominance plane, and stays valid for the
    // second; converting on each pass would shrink it twice. In 4:2:0 a 16x16 area becomes 8x8,
    // and dx = -3 becomes -1, where a shift would give -2.
    if (cc == 1) {
      // luminance to chrominance units (divisions of vectors truncate)
      if (chroma_format == CHROMA420) {
        h >>= 1;
        y >>= 1;
        dy /= 2;
      }
      if (chroma_format != CHROMA444) {
        w >>= 1;
        x >>= 1;
        dx /= 2;
        lx >>= 1;
      }
    }
    // With lx doubled, half of it is one line of the plane, which selects the odd lines. The
    // offset has to be taken after lx is halved for chrominance: 1440 gives 720 for luminance,
    // then 720 gives 360.
    pred_comp(src[cc] + (sfield ? lx >> 1 : 0), dst[cc] + (dfield ? lx >> 1 : 0), lx, w, h,
              x, y, dx, dy, average);
  }
}


void Encoder::calc_DMV(int DMV[][2], int *dmvector, int mvx, int mvy, int structure) {
  qv::dual_prime_vectors(DMV, dmvector, mvx, mvy, structure, topfirst);
}

void Encoder::clearblock(unsigned char *cur[], int x0, int y0, int structure) {
  // Rows advance by width2, and a bottom field starts one picture line further down, so the lines
  // of the other field stay untouched in a field picture.
  unsigned char *p = cur[0] + x0 + (std::ptrdiff_t)width2 * y0 +
                     (structure == BOTTOM_FIELD ? width : 0);
  for (int j = 0; j < 16; j++) {
    for (int i = 0; i < 16; i++) p[i] = 128;
    p += width2;
  }

  // The chrominance block is 8x8 in 4:2:0, 8x16 in 4:2:2 and 16x16 in 4:4:4; x0 and y0 are scaled
  // along with it.
  int w = 16, h = 16;
  if (chroma_format != CHROMA444) {
    x0 >>= 1;
    w = 8;
  }
  if (chroma_format == CHROMA420) {
    y0 >>= 1;
    h = 8;
  }
  for (int cc = 1; cc < 3; cc++) {
    p = cur[cc] + x0 + (std::ptrdiff_t)chrom_width2 * y0 +
        (structure == BOTTOM_FIELD ? chrom_width : 0);
    for (int j = 0; j < h; j++) {
      for (int i = 0; i < w; i++) p[i] = 128;
      p += chrom_width2;
    }
  }
}

}  // namespace enc
