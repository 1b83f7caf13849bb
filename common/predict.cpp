#include "common/predict.h"

namespace qv {

namespace {

constexpr pred_copy_kernels reference = {
    {{{pred_copy_ref<0, 0, false>, pred_copy_ref<0, 0, true>},
      {pred_copy_ref<0, 1, false>, pred_copy_ref<0, 1, true>}},
     {{pred_copy_ref<1, 0, false>, pred_copy_ref<1, 0, true>},
      {pred_copy_ref<1, 1, false>, pred_copy_ref<1, 1, true>}}}};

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
