// Coefficient decoding of one 8x8 block (ISO/IEC 11172-2 and 13818-2), with
// inverse quantisation, into block[comp] of the working layer.
//
// The caller (macroblock decoding) clears the block first and tests
// Fault_Flag after every call: an invalid code, an invalid MPEG-2 escape or
// a run past the block's end set it and return at once (coefficients already
// stored stay).
//
// MPEG-1 blocks leave fully inverse quantised (oddified, limited to
// -2048..2047).  MPEG-2 blocks are left for saturation and mismatch control
// by the caller; magnitudes above 16383 are held as 16383 with the value's
// sign (saturation gives the same result, and the sum of two layers under
// SNR scalability stays inside 16 bits).
//
// Data partitioning (scalable_mode of base is SC_DP): the MPEG-2 decoders
// write into base's blocks with base's quantiser state, read from enhan
// when priority_breakpoint of base is 63 or less, and switch ld to enhan
// after priority_breakpoint - 63 coefficients.
//
// dc_dct_pred: the three DC predictors (Y, Cb, Cr) of the slice.
#pragma once

#include "decoder/decoder.h"

#include "decoder/vlctab.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

//   void Decode_MPEG1_Intra_Block(int comp, int dc_dct_pred[]);
//   void Decode_MPEG1_Non_Intra_Block(int comp);
//   void Decode_MPEG2_Intra_Block(int comp, int dc_dct_pred[]);
//   void Decode_MPEG2_Non_Intra_Block(int comp);

// Entry of Table B-14 (or B-15 with intra_vlc) for the 16 bits shown, or
// nullptr when no code starts with them.  first: first coefficient of a
// non-intra block, where 1s means run 0, level 1.
inline const DCTtab *DCT_lookup(unsigned code, bool first, bool intra_vlc) {
  if (code >= 16384 && !intra_vlc) return first ? &DCTtabfirst[(code >> 12) - 4]
                                                : &DCTtabnext[(code >> 12) - 4];
  if (code >= 1024) return intra_vlc ? &DCTtab0a[(code >> 8) - 4] : &DCTtab0[(code >> 8) - 4];
  if (code >= 512) return intra_vlc ? &DCTtab1a[(code >> 6) - 8] : &DCTtab1[(code >> 6) - 8];
  if (code >= 256) return &DCTtab2[(code >> 4) - 16];
  if (code >= 128) return &DCTtab3[(code >> 3) - 16];
  if (code >= 64) return &DCTtab4[(code >> 2) - 16];
  if (code >= 32) return &DCTtab5[(code >> 1) - 16];
  if (code >= 16) return &DCTtab6[code - 16];
  return nullptr;
}

// Largest magnitude an MPEG-2 coefficient is held with before saturation.
constexpr int MPEG2_LIMIT = 16383;

struct layer_state;
// The reference MPEG-2 coefficient loop from position first_pos on: bits
// from ld, block and quantiser state of L, with the data partitioning
// switch.  The fast loop hands blocks it cannot finish to it.
//   void mpeg2_coefficients_reference(layer_state *L, short *blk, int first_pos, bool intra,
//                                     bool intra_vlc, const int *W);

}  // namespace dec
