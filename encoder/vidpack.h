// Parameters and set-up of the encoder: parameter file, quantiser matrices,
// geometry, frame stores and work arrays, the stream and statistics
// outputs, and the run's messages.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
