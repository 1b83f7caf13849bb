#include "common/predict.h"

namespace qv {

constexpr pred_copy_kernels pred_copy_reference = {
    {{{pred_copy_ref<0, 0, false>, pred_copy_ref<0, 0, true>},
      {pred_copy_ref<0, 1, false>, pred_copy_ref<0, 1, true>}},
     {{pred_copy_ref<1, 0, false>, pred_copy_ref<1, 0, true>},
      {pred_copy_ref<1, 1, false>, pred_copy_ref<1, 1, true>}}}};

const pred_copy_kernels &pred_copy_kernels_for(bool portable) {
  static const pred_copy_kernels best = [] {
    pred_copy_kernels k = pred_copy_reference;
    pred_copy_fast(k);
    return k;
  }();
  return portable ? pred_copy_reference : best;
}

}  // namespace qv
