// Writers of single variable-length coded syntax elements (tables in
// vlctable.h), all through putbits.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/vlctable.h"
#include "encoder/encoder.h"
