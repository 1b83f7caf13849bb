/*
 * Quantises and reconstructs 8x8 blocks in plain integer arithmetic, and keeps the reciprocal
 * tables that the fast kernels read. The quantisers work on magnitudes, limit them through
 * clip_level and restore the sign last. The dequantisers branch on qs.mpeg1: MPEG-1 blocks go to
 * the iquant1 functions, which make each coefficient odd, while the others adjust the parity of
 * the whole block.
 */
#include "encoder/quantize.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace enc {

namespace {

// Checks the upper end only, so callers must pass magnitudes and apply the sign afterwards.
inline int clip_level(int mpeg1, int y) {
  if (y > 255) {
    if (mpeg1)
      y = 255;
    else if (y > 2047)
      y = 2047;
  }
  return y;
}

inline int sat12(int v) { return v > 2047 ? 2047 : (v < -2048 ? -2048 : v); }

}  // namespace

bool quant_recips::update(const unsigned char *m, int mq) {
  if (mq == mquant && std::memcmp(m, mat, 64) == 0) return false;
  // A negative mquant means mat has not been filled yet, so it is tested before the comparison
  // reads mat.
  if (mquant < 0 || std::memcmp(m, mat, 64) != 0) {
    std::memcpy(mat, m, 64);
    for (int i = 0; i < 64; i++) {
      w2[i] = m[i] >> 1;
      rw[i] = 1.0 / m[i];
    }
    // The cached rows hold divisors of the old matrix and must be worked out again.
    std::fill(std::begin(row_made_), std::end(row_made_), false);
  }
  mquant = mq;
  Row *row = &spare_;
  if (mq >= 0 && mq < ROWS) {
    if (!rows_) rows_ = std::make_unique<Row[]>(ROWS);
    row = &rows_[mq];
  }
  // The spare row is shared by all scales outside the table, so it is refilled on each change.
  if (row == &spare_ || !row_made_[mq]) {
    for (int i = 0; i < 64; i++) {
      row->dni[i] = m[i] * 2 * mq;
      row->rni[i] = 1.0 / row->dni[i];
    }
    if (row != &spare_) row_made_[mq] = true;
  }
  dni = row->dni;
  rni = row->rni;
  return true;
}

// Plain reference kernels; faster versions must give the same results.
int quant_intra_c(quant_state &qs, short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                  int mquant) {
  int d = 8 >> dc_prec;
  int x = src[0];
  // Rounds to nearest with halves away from zero: at d = 8, 12 gives 2 and -12 gives -2.
  dst[0] = (short)(x >= 0 ? (x + (d >> 1)) / d : -(((d >> 1) - x) / d));

  for (int i = 1; i < 64; i++) {
    x = src[i];
    int w = quant_mat[i];
    int y = (32 * (x >= 0 ? x : -x) + (w >> 1)) / w;
    // The offset rounds up part of the way. With x = 110, w = 16 and mquant = 8, y is 220, and
    // (220 + 6) / 16 gives 14 where truncation alone gives 13.
    y = (y + ((3 * mquant + 2) >> 2)) / (2 * mquant);
    y = clip_level(qs.mpeg1, y);
    dst[i] = (short)(x >= 0 ? y : -y);
  }
  return 1;
}

int quant_non_intra_c(quant_state &qs, short *src, short *dst, const unsigned char *quant_mat, int mquant) {
  int nzflag = 0;
  for (int i = 0; i < 64; i++) {
    int x = src[i];
    int w = quant_mat[i];
    int y = (32 * (x >= 0 ? x : -x) + (w >> 1)) / w;
    // No offset here, so small values fall to zero: x = 7, w = 16, mquant = 8 gives 14 / 16 = 0.
    y /= 2 * mquant;
    y = clip_level(qs.mpeg1, y);
    dst[i] = (short)(x >= 0 ? y : -y);
    if (y != 0) nzflag = 1;
  }
  return nzflag;
}

void iquant_intra_c(quant_state &qs, short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                    int mquant) {
  if (qs.mpeg1) {
    iquant1_intra(src, dst, dc_prec, quant_mat, mquant);
    return;
  }
  dst[0] = (short)(src[0] * (1 << (3 - dc_prec)));
  int sum = dst[0];
  for (int i = 1; i < 64; i++) {
    int v = (src[i] * quant_mat[i] * mquant) / 16;
    dst[i] = (short)sat12(v);
    // Sums the saturated values, since the parity must be that of the stored block.
    sum += dst[i];
  }
  // mismatch control
  if ((sum & 1) == 0) dst[63] ^= 1;
}

void iquant_non_intra_c(quant_state &qs, short *src, short *dst, const unsigned char *quant_mat, int mquant) {
  if (qs.mpeg1) {
    iquant1_non_intra(src, dst, quant_mat, mquant);
    return;
  }
  int sum = 0;
  for (int i = 0; i < 64; i++) {
    int x = src[i];
    int v;
    if (x == 0)
      v = 0;
    else if (x > 0)
      v = ((2 * x + 1) * quant_mat[i] * mquant) / 32;
    else
      v = ((2 * x - 1) * quant_mat[i] * mquant) / 32;
    dst[i] = (short)sat12(v);
    sum += dst[i];
  }
  // mismatch control
  if ((sum & 1) == 0) dst[63] ^= 1;
}

void iquant1_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                   int mquant) {
  dst[0] = (short)(src[0] * (1 << (3 - dc_prec)));
  for (int i = 1; i < 64; i++) {
    int v = (src[i] * quant_mat[i] * mquant) / 16;
    // oddification toward zero
    if ((v & 1) == 0 && v != 0) v += v > 0 ? -1 : 1;
    dst[i] = (short)sat12(v);
  }
}

void iquant1_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant) {
  for (int i = 0; i < 64; i++) {
    int x = src[i];
    int v = 0;
    if (x != 0) {
      // The step away from zero puts the result inside the quantiser interval: x = 3, w = 16,
      // mquant = 8 gives 7 * 128 / 32 = 28, then made odd as 27.
      v = ((2 * x + (x > 0 ? 1 : -1)) * quant_mat[i] * mquant) / 32;
      if ((v & 1) == 0 && v != 0) v += v > 0 ? -1 : 1;
    }
    dst[i] = (short)sat12(v);
  }
}

}  // namespace enc
