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
// The slice functions work on the Slice (decoder.h) that slice() makes.
//   int start_of_slice(int MBAmax, Slice &sl);
//   void skipped_macroblock(Slice &sl);

// Macroblock level.
//   void macroblock_modes(int *pmacroblock_type, int *pstwtype, int *pstwclass,
//                         int *pmotion_type, int *pmotion_vector_count, int *pmv_format,
//                         int *pdmv, int *pmvscale, int *pdct_type);
// 1 decoded, 0 an invalid code was met (Fault_Flag set).
//   int decode_macroblock(Slice &sl);
// The enhancement macroblock at sl.SNRMBA into enhan's blocks (sl.dct_type
// taken from it when it is coded).
//   void Decode_SNR_Macroblock(Slice &sl, int MBAmax);
// Prediction and reconstruction of the macroblock at sl.MBA.
//   void motion_compensation(const Slice &sl);

// Block level (blocks of the layer ld names; Sum_Block adds enhan into base).
//   void Add_Block(int comp, int bx, int by, int dct_type, int addflag);
//   void Clear_Block(int comp);
//   void Sum_Block(int comp);
// Marks block comp as holding (or about to hold) coefficients in both layers.
//   void Mark_Block_Written(int comp);
//   void Saturate(short *bp);

}  // namespace dec
