/*
 * Builds the tables of prediction functions, one for single blocks and one for whole 4:2:0
 * macroblocks, indexed by half-sample flags and averaging. Each selector returns the portable
 * table or one that starts as its copy and is then offered to the fast fill. That second table is
 * built on the first call, whichever is asked for.
 */
#include "common/predict.h"

namespace qv {

// Constant initialization makes this table usable even from static constructors.
constexpr pred_copy_kernels pred_copy_reference = {
    {{{pred_copy_ref<0, 0, false>, pred_copy_ref<0, 0, true>},
      {pred_copy_ref<0, 1, false>, pred_copy_ref<0, 1, true>}},
     {{pred_copy_ref<1, 0, false>, pred_copy_ref<1, 0, true>},
      {pred_copy_ref<1, 1, false>, pred_copy_ref<1, 1, true>}}}};

const pred_copy_kernels &pred_copy_kernels_for(bool portable) {
  static const pred_copy_kernels best = [] {
    pred_copy_kernels k = pred_copy_reference;
    // The result can be ignored: on false k still holds the complete reference table.
    pred_copy_fast(k);
    return k;
  }();
  return portable ? pred_copy_reference : best;
}

namespace {

template <int XH, int YH, int CXH, int CYH, bool AVG, int H>
void mb420_ref(const unsigned char *const s[3], unsigned char *const d[3], int lx) {
  pred_copy_ref<XH, YH, AVG>(s[0], d[0], lx, lx, 16, H);
  // With lx 720 and H 8, this predicts 4 rows of 8 samples, 360 bytes apart.
  pred_copy_ref<CXH, CYH, AVG>(s[1], d[1], lx >> 1, lx >> 1, 8, H / 2);
  pred_copy_ref<CXH, CYH, AVG>(s[2], d[2], lx >> 1, lx >> 1, 8, H / 2);
}

template <int XH, int YH, int CXH, int CYH>
void fill_avg(pred_mb_kernels &k) {
  k.mb420[XH][YH][CXH][CYH][0] = mb420_ref<XH, YH, CXH, CYH, false, 16>;
  k.mb420[XH][YH][CXH][CYH][1] = mb420_ref<XH, YH, CXH, CYH, true, 16>;
  k.mb420_16x8[XH][YH][CXH][CYH][0] = mb420_ref<XH, YH, CXH, CYH, false, 8>;
  k.mb420_16x8[XH][YH][CXH][CYH][1] = mb420_ref<XH, YH, CXH, CYH, true, 8>;
}
template <int XH, int YH>
void fill_chroma(pred_mb_kernels &k) {
  fill_avg<XH, YH, 0, 0>(k);
  fill_avg<XH, YH, 0, 1>(k);
  fill_avg<XH, YH, 1, 0>(k);
  fill_avg<XH, YH, 1, 1>(k);
}
pred_mb_kernels reference_mb() {
  pred_mb_kernels k{};
  fill_chroma<0, 0>(k);
  fill_chroma<0, 1>(k);
  fill_chroma<1, 0>(k);
  fill_chroma<1, 1>(k);
  return k;
}

}  // namespace

const pred_mb_kernels &pred_mb_kernels_for(bool portable) {
  static const pred_mb_kernels reference = reference_mb();
  // Must stay after reference, which the lambda copies.
  static const pred_mb_kernels best = [] {
    pred_mb_kernels k = reference;
    pred_mb_fast(k);
    return k;
  }();
  return portable ? reference : best;
}

}  // namespace qv
