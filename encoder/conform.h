// Conformance checks of the encoder parameters against the syntax limits of
// ISO/IEC 13818-2 / 11172-2 and against the named profile and level.  Every
// violation ends the run through error() with its message.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
