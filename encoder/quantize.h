// Quantisation and inverse quantisation of 8x8 blocks (raster order).
// All operations work in place when src == dst.  mquant is the quantiser
// scale itself (2..62 linear, 1..112 non-linear).  mpeg1 selects the MPEG-1
// level limit (255) and the MPEG-1 dequantisers.
#pragma once

#include <memory>

namespace enc {

// MPEG-1 dequantisers (oddification, no mismatch control).
void iquant1_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                   int mquant);
void iquant1_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant);

// What the kernels keep between calls and the stream form they quantise
// for: mpeg1 (level limit 255 and the MPEG-1 dequantisers), and the
// reciprocals of the last matrix and scale of a fast version.  Each coding
// state owns one; the kernels are pure functions of it and their arguments.
struct quant_recips {
  unsigned char mat[64];
  int mquant = -1;
  alignas(32) int w2[64];      // w >> 1
  alignas(32) double rw[64];   // 1 / w
  // For mquant: the non-intra divisors w * 2 * mquant and their
  // reciprocals, rows of a table kept for the matrix (each row worked out
  // once, when its scale first comes).
  const int *dni = nullptr;
  const double *rni = nullptr;
  // Recomputes for matrix m and scale mq unless they are the last ones;
  // true when it did.
  bool update(const unsigned char *m, int mq);

 private:
  struct Row {
    alignas(32) int dni[64];
    alignas(32) double rni[64];
  };
  static constexpr int ROWS = 128;
  std::unique_ptr<Row[]> rows_;
  bool row_made_[ROWS] = {};
  Row spare_;  // a scale past the table
};
struct quant_state {
  int mpeg1 = 0;
  quant_recips intra, non_intra;
};

// Kernel table of the four operations (member functions of Encoder with
// the same names and arguments, without the state): quant_intra returns 1,
// quant_non_intra 1 when a quantised coefficient is non-zero, else 0.  The
// portable reference versions (*_c) and the fast ones of quantize_x86.cpp
// return exactly the same.
struct quant_kernels {
  int (*quant_intra)(quant_state &qs, short *src, short *dst, int dc_prec,
                     const unsigned char *quant_mat, int mquant);
  int (*quant_non_intra)(quant_state &qs, short *src, short *dst, const unsigned char *quant_mat,
                         int mquant);
  void (*iquant_intra)(quant_state &qs, short *src, short *dst, int dc_prec,
                       const unsigned char *quant_mat, int mquant);
  void (*iquant_non_intra)(quant_state &qs, short *src, short *dst,
                           const unsigned char *quant_mat, int mquant);
};
void quant_kernels_fast(quant_kernels &k);
int quant_intra_c(quant_state &qs, short *src, short *dst, int dc_prec,
                  const unsigned char *quant_mat, int mquant);
int quant_non_intra_c(quant_state &qs, short *src, short *dst, const unsigned char *quant_mat,
                      int mquant);
void iquant_intra_c(quant_state &qs, short *src, short *dst, int dc_prec,
                    const unsigned char *quant_mat, int mquant);
void iquant_non_intra_c(quant_state &qs, short *src, short *dst, const unsigned char *quant_mat,
                        int mquant);

}  // namespace enc
