#include "decoder/getvlc.h"

#include "decoder/getbits.h"
#include "decoder/getpic.h"
#include "decoder/global.h"
#include "decoder/vlctab.h"

namespace dec {

// Placeholders until the decoders land.
int Get_macroblock_address_increment() { return 1; }
int Get_macroblock_type() { return 0; }
int Get_I_macroblock_type() { return 1; }
int Get_P_macroblock_type() { return 0; }
int Get_B_macroblock_type() { return 0; }
int Get_D_macroblock_type() { return 1; }
int Get_I_Spatial_macroblock_type() { return 0; }
int Get_P_Spatial_macroblock_type() { return 0; }
int Get_B_Spatial_macroblock_type() { return 0; }
int Get_SNR_macroblock_type() { return 0; }
int Get_coded_block_pattern() { return 0; }
int Get_motion_code() { return 0; }
int Get_dmvector() { return 0; }
int Get_Luma_DC_dct_diff() { return 0; }
int Get_Chroma_DC_dct_diff() { return 0; }

}  // namespace dec
