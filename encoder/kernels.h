// The kernel table of the encoder: every distortion, transform,
// quantisation, prediction and statistics kernel the coding loop calls.
//
// Two tables are built once, at their first use, and constant afterwards:
// the portable reference versions, and the fastest versions this machine
// runs (the same as the portable ones in a portable-only build).  Every
// fast version gives exactly the results of its reference.  An encoder
// holds a pointer to the table it uses.
#pragma once

#include "common/idct.h"
#include "common/predict.h"
#include "encoder/fdctref.h"
#include "encoder/motion.h"
#include "encoder/predict.h"
#include "encoder/quantize.h"
#include "encoder/ratectl.h"
#include "encoder/stats.h"
#include "encoder/transfrm.h"

namespace enc {

struct enc_kernels {
  motion_kernels me;
  quant_kernels quant;
  transfrm_kernels tr;
  const qv::pred_copy_kernels *pred_copy;  // half-sample prediction copies
  calcsnr1_fn calcSNR1;
  var_sblk_fn var_sblk;
  fdct_fn fdct;
  idct_fn idct;
};

// The portable table (portable = true) or the fastest one.
const enc_kernels &encoder_kernels(bool portable);

}  // namespace enc
