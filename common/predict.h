// Half-sample block prediction of both programs: a w x h block copied from
// the reference at s into d with the interpolation of ISO/IEC 13818-2
// 7.6.4 ((a + b + 1) >> 1 and (a + b + c + d + 2) >> 2), optionally
// averaged with what d holds ((d + p + 1) >> 1, bidirectional prediction).
// lx is the distance of the lines that vertical interpolation combines, lx2
// the distance from one predicted row to the next (both the picture width
// for frame prediction; twice it for the lines of one field).
#pragma once

namespace qv {

using pred_copy_fn = void (*)(const unsigned char *s, unsigned char *d, int lx, int lx2, int w,
                              int h);

// The reference version of one case: interpolation (XH, YH) and averaging.
template <int XH, int YH, bool AVG>
void pred_copy_ref(const unsigned char *s, unsigned char *d, int lx, int lx2, int w, int h) {
  for (int j = 0; j < h; j++) {
    for (int i = 0; i < w; i++) {
      int p;
      if constexpr (XH == 0 && YH == 0)
        p = s[i];
      else if constexpr (XH == 0 && YH == 1)
        p = (s[i] + s[i + lx] + 1) >> 1;
      else if constexpr (XH == 1 && YH == 0)
        p = (s[i] + s[i + 1] + 1) >> 1;
      else
        p = (s[i] + s[i + 1] + s[i + lx] + s[i + lx + 1] + 2) >> 2;
      if constexpr (AVG)
        d[i] = static_cast<unsigned char>((d[i] + p + 1) >> 1);
      else
        d[i] = static_cast<unsigned char>(p);
    }
    s += lx2;
    d += lx2;
  }
}

// [xh][yh][average]: the half-sample flags of the vector and averaging.
struct pred_copy_kernels {
  pred_copy_fn copy[2][2][2];
};

// The portable reference versions, or the fastest of this machine (SSE2 or AVX2
// for blocks, and strips of blocks, 16 or 8 samples wide; the reference
// for other widths).  Built once, constant afterwards; every version gives
// exactly the reference's samples.
const pred_copy_kernels &pred_copy_kernels_for(bool portable);
// The reference table itself (what pred_copy_kernels_for(true) returns).
extern const pred_copy_kernels pred_copy_reference;

// The fastest table of this machine (predict_x86.cpp): false where it is
// not built.
bool pred_copy_fast(pred_copy_kernels &k);
// Every fast table this machine can run, slowest first (SSE2, then AVX2
// where the processor has it), for the kernel checkers and benchmarks;
// returns their number (0 where none is built).
int pred_copy_fast_versions(pred_copy_kernels out[2]);

// A whole 4:2:0 macroblock predicted by one call: the luminance block
// 16 x 16 from s[0] to d[0] (line distance lx) with the half-sample flags
// of its vector, and both chrominance blocks 8 x 8 from s[1], s[2] to d[1],
// d[2] (line distance lx / 2) with theirs; the same as three copies.
// Index [xh][yh][chroma xh][chroma yh][average].
using pred_mb_fn = void (*)(const unsigned char *const s[3], unsigned char *const d[3], int lx);
struct pred_mb_kernels {
  pred_mb_fn mb420[2][2][2][2][2];
  // The same for the 16 x 8 half of a macroblock (chrominance 8 x 4):
  // field prediction and 16 x 8 motion compensation.
  pred_mb_fn mb420_16x8[2][2][2][2][2];
};
// The reference (three reference copies) or the fastest of this machine.
const pred_mb_kernels &pred_mb_kernels_for(bool portable);
// The fastest table (predict_x86.cpp): false where it is not built.
bool pred_mb_fast(pred_mb_kernels &k);
// Every fast table, slowest first (as pred_copy_fast_versions).
int pred_mb_fast_versions(pred_mb_kernels out[2]);

}  // namespace qv
