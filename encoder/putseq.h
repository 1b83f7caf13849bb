// Sequence coding loop of the encoder.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
