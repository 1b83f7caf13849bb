// Decoders of the macroblock-level variable-length codes of ISO/IEC 13818-2
// Annex B: macroblock address increment, macroblock type for every picture
// type and scalability mode, coded block pattern, motion code, dual-prime
// differential, and the DC size with its differential.
//
// All read through the layer ld names.  Each looks at a fixed number of bits,
// picks a table by thresholds and consumes only the code's length.  An
// invalid code sets Fault_Flag (getpic.h) and returns a safe value:
//   Get_macroblock_address_increment()  1 (escapes already read consumed)
//   Get_*macroblock_type()              0 (I pictures: 17, D pictures: 1)
//   Get_coded_block_pattern()           0
//   Get_motion_code()                   0
// The DC size decoders have no invalid codes.
#pragma once

#include "decoder/decoder.h"

// These decoders are members of dec::Decoder (decoder.h):

// The increment, 1 or more (33 added per macroblock_escape; stuffing skipped).
//   int Get_macroblock_address_increment();

// The macroblock_type bit set (MACROBLOCK_* of decoder.h) for the current
// picture: SNR table when scalable_mode of ld is SC_SNR, the spatial tables
// when has_spatial_extension of ld is set, else the plain I/P/B/D decoder.
//   int Get_macroblock_type();
//   int Get_I_macroblock_type();
//   int Get_P_macroblock_type();
//   int Get_B_macroblock_type();
//   int Get_D_macroblock_type();
//   int Get_I_Spatial_macroblock_type();
//   int Get_P_Spatial_macroblock_type();
//   int Get_B_Spatial_macroblock_type();
//   int Get_SNR_macroblock_type();

// coded_block_pattern_420, 0..63 (the 4:2:2 / 4:4:4 bits are read by the
// caller).
//   int Get_coded_block_pattern();

// motion_code -16..16 including its sign bit.
//   int Get_motion_code();

// dmvector -1, 0 or 1 (Table B-11).
//   int Get_dmvector();

// dct_dc_size followed by dct_dc_differential: the signed DC difference.
//   int Get_Luma_DC_dct_diff();
//   int Get_Chroma_DC_dct_diff();
