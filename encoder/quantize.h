// Quantisation and inverse quantisation of 8x8 blocks (raster order).
// All operations work in place when src == dst.  mquant is the quantiser
// scale itself (2..62 linear, 1..112 non-linear).  mpeg1 selects the MPEG-1
// level limit (255) and the MPEG-1 dequantisers.
#pragma once

namespace enc {

// Returns 1.
int quant_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                int mquant);
// Returns 1 when a quantised coefficient is non-zero, else 0.
int quant_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant);
void iquant_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                  int mquant);
void iquant_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant);
// MPEG-1 dequantisers (oddification, no mismatch control).
void iquant1_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                   int mquant);
void iquant1_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant);

// Kernel table behind the four public operations: the portable reference
// versions (*_c) until quant_kernels_init selects the fast ones of
// quantize_x86.cpp, which return exactly the same.
struct quant_kernels {
  int (*quant_intra)(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                     int mquant);
  int (*quant_non_intra)(short *src, short *dst, const unsigned char *quant_mat, int mquant);
  void (*iquant_intra)(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                       int mquant);
  void (*iquant_non_intra)(short *src, short *dst, const unsigned char *quant_mat, int mquant);
};
extern quant_kernels q_kernels;
void quant_kernels_init();
void quant_kernels_fast(quant_kernels &k);
int quant_intra_c(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                  int mquant);
int quant_non_intra_c(short *src, short *dst, const unsigned char *quant_mat, int mquant);
void iquant_intra_c(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                    int mquant);
void iquant_non_intra_c(short *src, short *dst, const unsigned char *quant_mat, int mquant);

}  // namespace enc
