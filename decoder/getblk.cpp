#include "decoder/getblk.h"

#include "decoder/getbits.h"
#include "decoder/getpic.h"
#include "decoder/getvlc.h"
#include "decoder/global.h"
#include "decoder/vlctab.h"

namespace dec {

// Placeholders until the decoders land.
void Decode_MPEG1_Intra_Block(int, int[]) {}
void Decode_MPEG1_Non_Intra_Block(int) {}
void Decode_MPEG2_Intra_Block(int, int[]) {}
void Decode_MPEG2_Non_Intra_Block(int) {}

}  // namespace dec
