// Bit writer of the encoder: fields go most significant bit first into
// outfile.
//
//   initbits()       start counting: outcnt = 8, bytecnt = 0.
//   putbits(val, n)  append the n (0..32) low bits of val, highest first;
//                    higher bits of val are ignored (negative values are
//                    fine), n <= 0 writes nothing.
//   alignbits()      pad with zero bits up to the next byte boundary.
//   bitcount()       bits written so far, the pending partial byte included.
//
// Every byte is handed to outfile (through qv_fputc, with the break check)
// the moment its eighth bit arrives; at most seven bits are ever pending in
// outbfr.  The writer therefore needs no flush: once the last field has been
// followed by alignbits() (putseqend does that) everything is in outfile.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
