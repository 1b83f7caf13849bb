// Entry of qv_vidpack: command line, host link, parameter file, quantiser
// matrices and set-up of the geometry, frame stores and work arrays.
//
// The functions are members of enc::Encoder (encoder/encoder.h), apart from
// vidpack_main and main_exit.
#pragma once

#include "encoder/encoder.h"
