// The kernel tables of the encoder (see kernels.h).
#include "encoder/kernels.h"

namespace enc {

namespace {

enc_kernels portable_table() {
  enc_kernels k;
  // The braces fill the members by position, so the order here must follow the declaration order
  // of the kernel structs.
  k.me = {dist1_c, dist2_c, bdist1_c, bdist2_c, variance_c, fullsearch_c};
  k.quant = {quant_intra_c, quant_non_intra_c, iquant_intra_c, iquant_non_intra_c};
  k.tr = {sub_pred_c, add_pred_c, sub_fdct_c};
  k.pred_copy = &qv::pred_copy_kernels_for(true);
  k.calcSNR1 = calcSNR1_c;
  k.var_sblk = var_sblk_c;
  k.fdct = fdct_c;
  k.idct = idct_kernels_for(true).idct;
  return k;
}

// Starts from the complete portable table, so where a getter returns null the reference kernel
// stays in place and the entry can still be called.
enc_kernels best_table() {
  enc_kernels k = portable_table();
  motion_kernels_fast(k.me);
  quant_kernels_fast(k.quant);
  transfrm_kernels_fast(k.tr);
  k.pred_copy = &qv::pred_copy_kernels_for(false);
  if (calcsnr1_fn f = calcSNR1_fast_version()) k.calcSNR1 = f;
  if (var_sblk_fn f = var_sblk_fast_version()) k.var_sblk = f;
  if (fdct_fn f = fdct_fast_version()) k.fdct = f;
  k.idct = idct_kernels_for(false).idct;
  return k;
}

}  // namespace

// The first call builds both tables whichever is asked for; the returned reference stays valid
// until the program ends.
const enc_kernels &encoder_kernels(bool portable) {
  static const enc_kernels portable_kernels = portable_table();
  static const enc_kernels best_kernels = best_table();
  return portable ? portable_kernels : best_kernels;
}

}  // namespace enc
