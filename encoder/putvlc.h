// Writers of single variable-length coded syntax elements (tables in
// vlctable.h), all through putbits.
#pragma once

#include "encoder/vlctable.h"

namespace enc {

// Intra DC differential with Table B-12 / B-13; |val| > 2047 (> 255 for
// MPEG-1) is fatal: "DC value out of range (%d)\n".
void putDClum(int val);
void putDCchrom(int val);
void putDC(const sVLCtable *tab, int val);
// First coefficient of a non-intra block (short form 1s for run 0, level 1).
void putACfirst(int run, int val);
// One (run, level) pair with Table B-14 (vlcformat 0) or B-15 (1), or as an
// escape (ISO/IEC 11172-2 form with mpeg1 set).  Fatal when out of range:
// "AC value out of range (run=%d, signed_level=%d)\n".
void putAC(int run, int signed_level, int vlcformat);
// macroblock_address_increment n >= 1, with macroblock_escape for n > 33.
void putaddrinc(int n);
void putmbtype(int pict_type, int mb_type);
// motion_code -16..16: magnitude code, then a sign bit for non-zero codes.
void putmotioncode(int motion_code);
// dmvector -1, 0, 1 (Table B-11).
void putdmv(int dmv);
// coded_block_pattern_420 1..63 (Table B-9).
void putcbp(int cbp);

}  // namespace enc
