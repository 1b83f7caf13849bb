// Writes reconstructed frames as separate .Y, .U and .V files holding the
// picture area only (no macroblock padding).
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
