// Decoders of the macroblock-level variable-length codes of ISO/IEC 13818-2
// Annex B: macroblock address increment, macroblock type for every picture
// type and scalability mode, coded block pattern, motion code, dual-prime
// differential, and the DC size with its differential.
//
// Each looks at a fixed number of bits, picks a table by thresholds and
// consumes only the code's length.  An invalid code sets Fault_Flag
// (getpic.h) and returns a safe value:
//   macroblock address increment  1 (escapes already read consumed)
//   macroblock type               0 (I pictures: 17, D pictures: 1)
//   coded block pattern           0
//   motion code                   0
// The DC size decoders have no invalid codes.
//
// The decoders are templates over the bit source R, so that the layer's bit
// reader (LayerBits, getbits.h) and the slice's local bit cache
// (getslice_fast.cpp) decode with the same code.  R gives
//   unsigned show(int n)   the next n bits (1..24)
//   void flush(int n)      consume n bits already shown
//   unsigned get(int n)    show(n) and flush(n)
// The Get_* members of Decoder are these decoders on the layer ld names.
#pragma once

#include "decoder/decoder.h"
#include "decoder/vlctab.h"

namespace dec {

// The increment, 1 or more (33 added per macroblock_escape; stuffing skipped).
template <class R>
QV_INLINE int Decoder::vlc_macroblock_address_increment(R &r) {
  int total = 0;
  unsigned code;
  while ((code = r.show(11)) < 24) {
    if (code == 15) {
      // macroblock_stuffing (ISO/IEC 11172-2)
      r.flush(11);
    } else if (code == 8) {
      // macroblock_escape
      total += 33;
      r.flush(11);
    } else {
      Fault_Flag = 1;
      return 1;
    }
  }
  if (code >= 1024) {
    r.flush(1);
    return total + 1;
  }
  const VLCtab &e = code >= 128 ? MBAtab1[code >> 6] : MBAtab2[code - 24];
  r.flush(e.len);
  return total + e.val;
}

// Consumes the code of a table hit and returns its value.
template <class R>
QV_INLINE int vlc_take(R &r, const VLCtab &e) {
  r.flush(e.len);
  return e.val;
}

template <class R>
QV_INLINE int Decoder::vlc_I_macroblock_type(R &r) {
  if (r.get(1)) return MACROBLOCK_INTRA;
  if (!r.get(1)) Fault_Flag = 1;
  return MACROBLOCK_QUANT | MACROBLOCK_INTRA;
}

template <class R>
QV_INLINE int Decoder::vlc_P_macroblock_type(R &r) {
  unsigned code = r.show(6);
  if (code >= 8) return vlc_take(r, PMBtab0[code >> 3]);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return vlc_take(r, PMBtab1[code]);
}

template <class R>
QV_INLINE int Decoder::vlc_B_macroblock_type(R &r) {
  unsigned code = r.show(6);
  if (code >= 8) return vlc_take(r, BMBtab0[code >> 2]);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return vlc_take(r, BMBtab1[code]);
}

template <class R>
QV_INLINE int Decoder::vlc_D_macroblock_type(R &r) {
  if (!r.get(1)) Fault_Flag = 1;
  return MACROBLOCK_INTRA;
}

template <class R>
QV_INLINE int Decoder::vlc_I_Spatial_macroblock_type(R &r) {
  unsigned code = r.show(4);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return vlc_take(r, spIMBtab[code]);
}

template <class R>
QV_INLINE int Decoder::vlc_P_Spatial_macroblock_type(R &r) {
  unsigned code = r.show(7);
  if (code < 2) {
    Fault_Flag = 1;
    return 0;
  }
  if (code >= 16) return vlc_take(r, spPMBtab0[code >> 3]);
  return vlc_take(r, spPMBtab1[code]);
}

template <class R>
QV_INLINE int Decoder::vlc_B_Spatial_macroblock_type(R &r) {
  unsigned code = r.show(9);
  if (code >= 64) return vlc_take(r, spBMBtab0[(code >> 5) - 2]);
  if (code >= 16) return vlc_take(r, spBMBtab1[(code >> 2) - 4]);
  if (code >= 8) return vlc_take(r, spBMBtab2[code - 8]);
  Fault_Flag = 1;
  return 0;
}

template <class R>
QV_INLINE int Decoder::vlc_SNR_macroblock_type(R &r) {
  unsigned code = r.show(3);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return vlc_take(r, SNRMBtab[code]);
}

// The macroblock_type bit set (MACROBLOCK_* of decoder.h) for the current
// picture: SNR table when scalable_mode of ld is SC_SNR, the spatial tables
// when has_spatial_extension of ld is set, else the plain I/P/B/D decoder.
template <class R>
QV_INLINE int Decoder::vlc_macroblock_type(R &r) {
  if (ld->scalable_mode == SC_SNR) return vlc_SNR_macroblock_type(r);
  switch (picture_coding_type) {
    case I_TYPE:
      return ld->has_spatial_extension ? vlc_I_Spatial_macroblock_type(r)
                                       : vlc_I_macroblock_type(r);
    case P_TYPE:
      return ld->has_spatial_extension ? vlc_P_Spatial_macroblock_type(r)
                                       : vlc_P_macroblock_type(r);
    case B_TYPE:
      return ld->has_spatial_extension ? vlc_B_Spatial_macroblock_type(r)
                                       : vlc_B_macroblock_type(r);
    case D_TYPE:
      return vlc_D_macroblock_type(r);
    default:
      unknown_picture_coding_type();
      return 0;
  }
}

// coded_block_pattern_420, 0..63 (the 4:2:2 / 4:4:4 bits are read by the
// caller).
template <class R>
QV_INLINE int Decoder::vlc_coded_block_pattern(R &r) {
  unsigned code = r.show(9);
  if (code >= 128) return vlc_take(r, CBPtab0[code >> 4]);
  if (code >= 8) return vlc_take(r, CBPtab1[code >> 1]);
  if (code == 0) {
    Fault_Flag = 1;
    return 0;
  }
  return vlc_take(r, CBPtab2[code]);
}

// motion_code -16..16 including its sign bit.
template <class R>
QV_INLINE int Decoder::vlc_motion_code(R &r) {
  if (r.get(1)) return 0;

  unsigned code = r.show(9);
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
  r.flush(e->len);
  return r.get(1) ? -e->val : e->val;
}

// dmvector -1, 0 or 1 (Table B-11).
template <class R>
QV_INLINE int vlc_dmvector(R &r) {
  if (!r.get(1)) return 0;
  return r.get(1) ? -1 : 1;
}

// dct_dc_differential of the given size: the value b of size bits stands for
// itself when its top bit is set and for b - 2^size + 1 otherwise.
template <class R>
QV_INLINE int vlc_dc_differential(R &r, int size) {
  if (size == 0) return 0;
  int b = (int)r.get(size);
  return (b & (1 << (size - 1))) ? b : b - (1 << size) + 1;
}

// dct_dc_size followed by dct_dc_differential: the signed DC difference.
template <class R>
QV_INLINE int vlc_luma_dc_dct_diff(R &r) {
  unsigned code = r.show(5);
  int size = code < 31 ? vlc_take(r, DClumtab0[code]) : vlc_take(r, DClumtab1[r.show(9) - 496]);
  return vlc_dc_differential(r, size);
}

template <class R>
QV_INLINE int vlc_chroma_dc_dct_diff(R &r) {
  unsigned code = r.show(5);
  int size =
      code < 31 ? vlc_take(r, DCchromtab0[code]) : vlc_take(r, DCchromtab1[r.show(10) - 992]);
  return vlc_dc_differential(r, size);
}

}  // namespace dec
