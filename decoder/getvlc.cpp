#include "decoder/getvlc.h"

#include <cstdio>

#include "decoder/getbits.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "decoder/vlctab.h"

namespace dec {

// Consumes the code of a table hit and returns its value.
inline int Decoder::take(const VLCtab &e) {
  Flush_Buffer(e.len);
  return e.val;
}

int Decoder::Get_macroblock_address_increment() {
  int total = 0;
  unsigned code;
  while ((code = Show_Bits(11)) < 24) {
    if (code == 15) {
      // macroblock_stuffing (ISO/IEC 11172-2)
      Flush_Buffer(11);
    } else if (code == 8) {
      // macroblock_escape
      total += 33;
      Flush_Buffer(11);
    } else {
      Fault_Flag = 1;
      return 1;
    }
  }
  if (code >= 1024) {
    Flush_Buffer(1);
    return total + 1;
  }
  if (code >= 128) return total + take(MBAtab1[code >> 6]);
  return total + take(MBAtab2[code - 24]);
}

int Decoder::Get_I_macroblock_type() {
  if (Get_Bits1()) return MACROBLOCK_INTRA;
  if (!Get_Bits1()) Fault_Flag = 1;
  return MACROBLOCK_QUANT | MACROBLOCK_INTRA;
}

int Decoder::Get_P_macroblock_type() {
  unsigned code = Show_Bits(6);
  if (code >= 8) return take(PMBtab0[code >> 3]);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return take(PMBtab1[code]);
}

int Decoder::Get_B_macroblock_type() {
  unsigned code = Show_Bits(6);
  if (code >= 8) return take(BMBtab0[code >> 2]);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return take(BMBtab1[code]);
}

int Decoder::Get_D_macroblock_type() {
  if (!Get_Bits1()) Fault_Flag = 1;
  return MACROBLOCK_INTRA;
}

int Decoder::Get_I_Spatial_macroblock_type() {
  unsigned code = Show_Bits(4);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return take(spIMBtab[code]);
}

int Decoder::Get_P_Spatial_macroblock_type() {
  unsigned code = Show_Bits(7);
  if (code < 2) {
    Fault_Flag = 1;
    return 0;
  }
  if (code >= 16) return take(spPMBtab0[code >> 3]);
  return take(spPMBtab1[code]);
}

int Decoder::Get_B_Spatial_macroblock_type() {
  unsigned code = Show_Bits(9);
  if (code >= 64) return take(spBMBtab0[(code >> 5) - 2]);
  if (code >= 16) return take(spBMBtab1[(code >> 2) - 4]);
  if (code >= 8) return take(spBMBtab2[code - 8]);
  Fault_Flag = 1;
  return 0;
}

int Decoder::Get_SNR_macroblock_type() {
  unsigned code = Show_Bits(3);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return take(SNRMBtab[code]);
}

int Decoder::Get_macroblock_type() {
  if (ld->scalable_mode == SC_SNR) return Get_SNR_macroblock_type();
  switch (picture_coding_type) {
    case I_TYPE:
      return ld->has_spatial_extension ? Get_I_Spatial_macroblock_type() : Get_I_macroblock_type();
    case P_TYPE:
      return ld->has_spatial_extension ? Get_P_Spatial_macroblock_type() : Get_P_macroblock_type();
    case B_TYPE:
      return ld->has_spatial_extension ? Get_B_Spatial_macroblock_type() : Get_B_macroblock_type();
    case D_TYPE:
      return Get_D_macroblock_type();
    default:
      qv::print(*out, "Get_macroblock_type(): unrecognized picture coding type\n");
      return 0;
  }
}

int Decoder::Get_coded_block_pattern() {
  unsigned code = Show_Bits(9);
  if (code >= 128) return take(CBPtab0[code >> 4]);
  if (code >= 8) return take(CBPtab1[code >> 1]);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return take(CBPtab2[code]);
}

int Decoder::Get_motion_code() {
  if (Get_Bits1()) return 0;

  unsigned code = Show_Bits(9);
  const VLCtab *e;
  if (code >= 64)
    e = &MVtab0[code >> 6];
  else if (code >= 24)
    e = &MVtab1[code >> 3];
  else if (code >= 12)
    e = &MVtab2[code - 12];
  else {
    Fault_Flag = 1;
    return 0;
  }
  Flush_Buffer(e->len);
  return Get_Bits1() ? -e->val : e->val;
}

int Decoder::Get_dmvector() {
  if (!Get_Bits(1)) return 0;
  return Get_Bits(1) ? -1 : 1;
}

// dct_dc_differential of the given size: the value b of size bits stands for
// itself when its top bit is set and for b - 2^size + 1 otherwise.
inline int Decoder::dc_differential(int size) {
  if (size == 0) return 0;
  int b = Get_Bits(size);
  return (b & (1 << (size - 1))) ? b : b - (1 << size) + 1;
}

int Decoder::Get_Luma_DC_dct_diff() {
  unsigned code = Show_Bits(5);
  int size = code < 31 ? take(DClumtab0[code]) : take(DClumtab1[Show_Bits(9) - 496]);
  return dc_differential(size);
}

int Decoder::Get_Chroma_DC_dct_diff() {
  unsigned code = Show_Bits(5);
  int size = code < 31 ? take(DCchromtab0[code]) : take(DCchromtab1[Show_Bits(10) - 992]);
  return dc_differential(size);
}

}  // namespace dec
