// Forward and inverse transform of whole pictures (see transfrm.h).
#include "encoder/transfrm.h"

#include "encoder/encoder.h"

#include <cmath>
#include <cstddef>

#include "common/idct.h"
#include "encoder/fdctref.h"

namespace enc {

// Moves blocks between picture planes and coefficient storage, and chooses frame or field DCT for
// each macroblock. The choice comes first: dct_type_estimation fills dct_type, and transform and
// itransform both address their blocks by it, so it must not change between them. The
// whole-picture methods loop over their row versions, and row_blocks gives both transform
// directions the same block order. The inverse overwrites the coefficients with residuals and cur
// with the reconstruction.
Encoder::BlockAddr Encoder::block_addr(int i, int j, int n, int dct_type, int structure) const {
  qv::BlockPlace p = qv::block_place(n, i, j, dct_type != 0, structure == FRAME_PICTURE,
                                     chroma_format, width, chrom_width);
  // the bottom field's lines begin one frame line down
  if (structure == BOTTOM_FIELD) p.offset += n < 4 ? width : chrom_width;
  return {p.plane, p.offset, p.stride};
}

void Encoder::transform(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
               short blocks[][64]) {
  for (int r = 0; 16 * r < height2; r++) transform_row(pred, cur, mbi, blocks, r);
}

namespace {

// Calls f(address, block) for every block of the macroblocks in columns
// c0 .. c1 - 1 of macroblock row r, in coefficient order.
template <typename F>
void row_blocks(const Encoder &e, int structure, const struct mbinfo *mbi, short blocks[][64],
                int r, int c0, int c1, F f) {
  const int j = 16 * r;
  // The macroblock index counts whole rows, with the width rounded up: at width 720 a row has 45,
  // so row 2, column 5 is macroblock 95.
  int k = r * ((e.width + 15) / 16) + c0;
  for (int i = 16 * c0; i < e.width && i < 16 * c1; i += 16, k++)
    for (int n = 0; n < e.block_count; n++)
      f(e.block_addr(i, j, n, mbi[k].dct_type, structure), blocks[k * e.block_count + n]);
}

}  // namespace

void Encoder::transform_row(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                            short blocks[][64], int r, int c0, int c1,
                            const PictureKind *kind) {
  // A given kind replaces the member pict_struct, so the blocks are addressed by that picture's
  // structure instead of the current one.
  row_blocks(*this, kind ? kind->structure : pict_struct, mbi, blocks, r, c0, c1, [&](BlockAddr a, short *blk) {
    kern->tr.sub_fdct(pred[a.plane] + a.offset, cur[a.plane] + a.offset, a.stride, blk);
  });
}

void Encoder::itransform(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                short blocks[][64]) {
  for (int r = 0; 16 * r < height2; r++) itransform_row(pred, cur, mbi, blocks, r);
}

void Encoder::itransform_row(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                             short blocks[][64], int r) {
  row_blocks(*this, pict_struct, mbi, blocks, r, 0, ALL_COLUMNS, [&](BlockAddr a, short *blk) {
    // The inverse DCT works in place and must come first, since add_pred expects residuals in blk.
    idct(blk);
    add_pred(pred[a.plane] + a.offset, cur[a.plane] + a.offset, a.stride, blk);
  });
}

void sub_fdct_c(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
  sub_pred_c(pred, cur, lx, blk);
  fdct_c(blk);
}

// Plain reference kernels; faster versions must give the same results.
void sub_pred_c(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 8; i++) blk[i] = (short)(cur[i] - pred[i]);
    blk += 8;
    cur += lx;
    pred += lx;
  }
}

void add_pred_c(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
  for (int j = 0; j < 8; j++) {
    // Entry 384 of the table stands for the value 0, which leaves room for negative sums. A
    // residual of 30 on a prediction of 240 reads entry 654 and gives 255.
    for (int i = 0; i < 8; i++) cur[i] = clip_table.v[384 + blk[i] + pred[i]];
    blk += 8;
    cur += lx;
    pred += lx;
  }
}

void Encoder::dct_type_estimation(unsigned char *pred, unsigned char *cur, struct mbinfo *mbi) {
  for (int r = 0; 16 * r < height2; r++) dct_type_row(pred, cur, mbi, r);
}

void Encoder::dct_type_row(unsigned char *pred, unsigned char *cur, struct mbinfo *mbi, int r,
                           int c0, int c1, const PictureKind *kind) {
  const PictureKind pk = kind ? *kind : current_kind();
  const int frame_pred_dct = pk.frame_pred_dct, pict_struct = pk.structure;
  const int j = 16 * r;
  int k = r * ((width + 15) / 16) + c0;
  for (int i = 16 * c0; i < width && i < 16 * c1; i += 16, k++) {
    // Only a frame picture without frame_pred_dct has a choice to make; the others get type 0.
    if (frame_pred_dct || pict_struct != FRAME_PICTURE) {
      mbi[k].dct_type = 0;
      continue;
    }
    // correlation of the residuals of the macroblock's two fields
    int s0 = 0, s1 = 0, sq0 = 0, sq1 = 0, s01 = 0;
    // Each pass pairs a top-field line with the line below it, giving 128 samples per field. The
    // squared sums reach at most 32640 squared, about 1.07 billion, which fits a 32-bit int.
    for (int p = 0; p < 8; p++) {
      const std::ptrdiff_t o = (std::ptrdiff_t)width * (j + 2 * p) + i;
      for (int x = 0; x < 16; x++) {
        int top = cur[o + x] - pred[o + x];
        int bot = cur[o + width + x] - pred[o + width + x];
        s0 += top;
        sq0 += top * top;
        s1 += bot;
        sq1 += bot * bot;
        s01 += top * bot;
      }
    }
    double d = (sq0 - (s0 * s0) / 128.0) * (sq1 - (s1 * s1) / 128.0);
    if (d > 0.0) {
      // Fields whose residuals move together keep the frame DCT: identical varying residuals give
      // 1.0 and type 0, opposite ones give -1.0 and type 1.
      double rr = (s01 - (s0 * s1) / 128.0) / std::sqrt(d);
      mbi[k].dct_type = (rr > 0.5) ? 0 : 1;
    } else {
      // A constant residual in either field makes d zero and the correlation undefined, so field
      // DCT is taken without dividing. With 4 everywhere, sq0 is 2048 and so is 512 * 512 / 128.
      mbi[k].dct_type = 1;
    }
  }
}

}  // namespace enc
