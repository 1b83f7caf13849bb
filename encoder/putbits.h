// Bit writer of the encoder: fields go most significant bit first into
// outsink.
//
//   initbits()       start counting: outcnt = 8, bytecnt = 0.
//   putbits(val, n)  append the n (0..32) low bits of val, highest first;
//                    higher bits of val are ignored (negative values are
//                    fine), n <= 0 writes nothing.
//   alignbits()      pad with zero bits up to the next byte boundary.
//   bitcount()       bits written so far, the pending partial byte included.
//
// Every byte is complete the moment its eighth bit arrives (the run's break
// check comes first, as for every file access) and waits in outbuf; at most
// seven bits are ever pending in outbfr.  flush_stream() hands outbuf to
// outsink; the encoder does so when outbuf is full, at the end of the run
// and in its destructor, so a run that ends early leaves every complete
// byte in the sink.
//
// The functions are members of enc::Encoder (encoder/encoder.h).
#pragma once

#include "encoder/encoder.h"
