// Block coefficient coding: DC differential and run/level codes of one
// quantised 8x8 block (raster order), scanned by altscan.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
