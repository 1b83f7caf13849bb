// Header writers of the encoder (ISO/IEC 13818-2, or ISO/IEC 11172-2 with
// mpeg1 set).  Each writer aligns to a byte and writes its start code.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
