// Picture, slice and macroblock decoding: frame store rotation, field pairs,
// the slice loop with resynchronisation, macroblock modes and reconstruction,
// and the display-order output of decoded frames.
#pragma once

#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// Picture level.
//   void Decode_Picture(int bitstream_framenum, int sequence_framenum);
//   void Output_Last_Frame_of_Sequence(int framenum);
//   void Update_Picture_Buffers();
//   void picture_data(int framenum);
//   void frame_reorder(int bitstream_framenum, int sequence_framenum);

// Slice level.  slice(): -1 picture finished, 0 go on with the next slice.
//   int slice(int framenum, int MBAmax);
// 1 slice started, 0 resynchronise at the next slice, -1 no further slice.
//   int start_of_slice(int MBAmax, int *MBA, int *MBAinc, int dc_dct_pred[3], int PMV[2][2][2]);
//   void skipped_macroblock(int dc_dct_pred[3], int PMV[2][2][2], int *motion_type,
//                           int motion_vertical_field_select[2][2], int *stwtype,
//                           int *macroblock_type);

// Macroblock level.
//   void macroblock_modes(int *pmacroblock_type, int *pstwtype, int *pstwclass,
//                         int *pmotion_type, int *pmotion_vector_count, int *pmv_format,
//                         int *pdmv, int *pmvscale, int *pdct_type);
// 1 decoded, 0 an invalid code was met (Fault_Flag set).
//   int decode_macroblock(int *macroblock_type, int *stwtype, int *stwclass, int *motion_type,
//                         int *dct_type, int PMV[2][2][2], int dc_dct_pred[3],
//                         int motion_vertical_field_select[2][2], int dmvector[2]);
//   void Decode_SNR_Macroblock(int *SNRMBA, int *SNRMBAinc, int MBA, int MBAmax, int *dct_type);
//   void motion_compensation(int MBA, int macroblock_type, int motion_type, int PMV[2][2][2],
//                            int motion_vertical_field_select[2][2], int dmvector[2],
//                            int stwtype, int dct_type);

// Block level (blocks of the layer ld names; Sum_Block adds enhan into base).
//   void Add_Block(int comp, int bx, int by, int dct_type, int addflag);
//   void Clear_Block(int comp);
//   void Sum_Block(int comp);
// Marks block comp as holding (or about to hold) coefficients in both layers.
//   void Mark_Block_Written(int comp);
//   void Saturate(short *bp);

}  // namespace dec
