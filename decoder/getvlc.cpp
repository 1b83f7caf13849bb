// The variable-length decoders of getvlc.h on the layer ld names.
#include "decoder/getvlc.h"

#include "decoder/getbits.h"
#include "decoder/decoder.h"

namespace dec {

// Only prints: Fault_Flag is left as it was and vlc_macroblock_type then returns 0, a type with no
// bits set. It is reached outside SNR layers when picture_coding_type is not I, P, B or D.
void Decoder::unknown_picture_coding_type() {
  qv::print(*out, "Get_macroblock_type(): unrecognized picture coding type\n");
}

// Escapes add up before the final code: one escape followed by a code whose first bit is 1 gives
// 33 + 1 = 34.
int Decoder::Get_macroblock_address_increment() {
  LayerBits r{*this};
  return vlc_macroblock_address_increment(r);
}

int Decoder::Get_macroblock_type() {
  LayerBits r{*this};
  return vlc_macroblock_type(r);
}

int Decoder::Get_I_macroblock_type() {
  LayerBits r{*this};
  return vlc_I_macroblock_type(r);
}

int Decoder::Get_P_macroblock_type() {
  LayerBits r{*this};
  return vlc_P_macroblock_type(r);
}

int Decoder::Get_B_macroblock_type() {
  LayerBits r{*this};
  return vlc_B_macroblock_type(r);
}

int Decoder::Get_D_macroblock_type() {
  LayerBits r{*this};
  return vlc_D_macroblock_type(r);
}

int Decoder::Get_I_Spatial_macroblock_type() {
  LayerBits r{*this};
  return vlc_I_Spatial_macroblock_type(r);
}

int Decoder::Get_P_Spatial_macroblock_type() {
  LayerBits r{*this};
  return vlc_P_Spatial_macroblock_type(r);
}

int Decoder::Get_B_Spatial_macroblock_type() {
  LayerBits r{*this};
  return vlc_B_Spatial_macroblock_type(r);
}

int Decoder::Get_SNR_macroblock_type() {
  LayerBits r{*this};
  return vlc_SNR_macroblock_type(r);
}

int Decoder::Get_coded_block_pattern() {
  LayerBits r{*this};
  return vlc_coded_block_pattern(r);
}

// A first bit of 1 is the whole code for 0. Otherwise the sign bit follows the table code, so
// magnitude 5 and then a 1 gives -5.
int Decoder::Get_motion_code() {
  LayerBits r{*this};
  return vlc_motion_code(r);
}

int Decoder::Get_dmvector() {
  LayerBits r{*this};
  return vlc_dmvector(r);
}

// Size 3 with bits 010 gives 2 - 8 + 1 = -5, with 101 it gives 5; size 0 reads no differential
// bits.
int Decoder::Get_Luma_DC_dct_diff() {
  LayerBits r{*this};
  return vlc_luma_dc_dct_diff(r);
}

int Decoder::Get_Chroma_DC_dct_diff() {
  LayerBits r{*this};
  return vlc_chroma_dc_dct_diff(r);
}

}  // namespace dec
