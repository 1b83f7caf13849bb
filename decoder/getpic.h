// Picture, slice and macroblock decoding.
#pragma once

namespace dec {

extern int Second_Field;
extern int Fault_Flag;

void Decode_Picture(int bitstream_framenum, int sequence_framenum);
void Output_Last_Frame_of_Sequence(int framenum);

}  // namespace dec
