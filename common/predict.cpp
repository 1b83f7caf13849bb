#include "common/predict.h"

namespace qv {

namespace {

// One of the eight copy loops: interpolation case (XH, YH) and averaging.
template <int XH, int YH, bool AVG>
void copy_block(const unsigned char *s, unsigned char *d, int lx, int lx2, int w, int h) {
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

constexpr pred_copy_kernels reference = {
    {{{copy_block<0, 0, false>, copy_block<0, 0, true>},
      {copy_block<0, 1, false>, copy_block<0, 1, true>}},
     {{copy_block<1, 0, false>, copy_block<1, 0, true>},
      {copy_block<1, 1, false>, copy_block<1, 1, true>}}}};

}  // namespace

const pred_copy_kernels &pred_copy_kernels_for(bool portable) {
  static const pred_copy_kernels best = [] {
    pred_copy_kernels k = reference;
    pred_copy_fast(k);
    return k;
  }();
  return portable ? reference : best;
}

}  // namespace qv
