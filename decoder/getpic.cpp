#include "decoder/getpic.h"

namespace dec {

int Second_Field;
int Fault_Flag;

// Placeholder until picture decoding lands.
void Decode_Picture(int, int) {}
void Output_Last_Frame_of_Sequence(int) {}

}  // namespace dec
