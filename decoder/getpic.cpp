#include "decoder/getpic.h"

namespace dec {

int Second_Field;
int Fault_Flag;

// Placeholders until picture decoding lands.
void Decode_Picture(int, int) {}
void Output_Last_Frame_of_Sequence(int) {}
void Update_Picture_Buffers() {}
void picture_data(int) {}
void frame_reorder(int, int) {}
int slice(int, int) { return -1; }
int start_of_slice(int, int *, int *, int[3], int[2][2][2]) { return -1; }
void skipped_macroblock(int[3], int[2][2][2], int *, int[2][2], int *, int *) {}
void macroblock_modes(int *, int *, int *, int *, int *, int *, int *, int *, int *) {}
int decode_macroblock(int *, int *, int *, int *, int *, int[2][2][2], int[3], int[2][2],
                      int[2]) {
  return 0;
}
void Decode_SNR_Macroblock(int *, int *, int, int, int *) {}
void motion_compensation(int, int, int, int[2][2][2], int[2][2], int[2], int, int) {}
void Add_Block(int, int, int, int, int) {}
void Clear_Block(int) {}
void Sum_Block(int) {}
void Saturate(short *) {}

}  // namespace dec
