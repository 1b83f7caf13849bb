/*
 * Turns single syntax elements into bits by looking up a code and its length and passing both to
 * putbits. DC and AC values are range-checked first, with tighter limits when mpeg1 is set, and a
 * value outside them is reported through errortext and error(). putACfirst handles one short code
 * itself and leaves the rest to putAC, which uses an escape form for pairs without a table code.
 */
#include "encoder/putvlc.h"

#include <cstdio>
#include <cstdlib>

#include "encoder/encoder.h"
#include "encoder/putbits.h"

namespace enc {

void Encoder::putDClum(int val) { putDC(DClumtab, val); }

void Encoder::putDCchrom(int val) { putDC(DCchromtab, val); }

// dct_dc_size is the number of significant bits of |val|; the differential
// follows in that many bits, negative values as val + 2^size - 1.
void Encoder::putDC(const sVLCtable *tab, int val) {
  int absval = std::abs(val);
  if (absval > 2047 || (mpeg1 && absval > 255)) {
    std::snprintf(errortext, sizeof errortext, "DC value out of range (%d)\n", val);
    error(errortext);
  }
  int size = 0;
  while (absval) {
    absval >>= 1;
    size++;
  }
  putbits(tab[size].code, tab[size].len);
  // Size 0 has no further bits. For val = -5 the size is 3 and the bits hold -5 + 7 = 2.
  if (size != 0) {
    if (val >= 0)
      absval = val;
    else
      absval = val + (1 << size) - 1;
    putbits(absval, size);
  }
}

void Encoder::putACfirst(int run, int val) {
  if (run == 0 && (val == 1 || val == -1))
    putbits(2 | (val < 0 ? 1 : 0), 2);  // 1s
  else
    putAC(run, val, 0);
}

void Encoder::putAC(int run, int signed_level, int vlcformat) {
  int level = std::abs(signed_level);
  if (run < 0 || run > 63 || level == 0 || level > 2047 || (mpeg1 && level > 255)) {
    std::snprintf(errortext, sizeof errortext,
                  "AC value out of range (run=%d, signed_level=%d)\n", run, signed_level);
    error(errortext);
  }

  const VLCtable *ptab = nullptr;
  if (run < 2 && level < 41)
    ptab = vlcformat ? &dct_code_tab1a[run][level - 1] : &dct_code_tab1[run][level - 1];
  else if (run < 32 && level < 6)
    ptab = vlcformat ? &dct_code_tab2a[run - 2][level - 1] : &dct_code_tab2[run - 2][level - 1];

  // A zero len marks a pair without a code, which takes the escape below just like a pair outside
  // the tables.
  if (ptab && ptab->len) {
    putbits((ptab->code << 1) | (signed_level < 0), ptab->len + 1);  // code, sign bit
    return;
  }

  // escape
  putbits(1, 6);
  putbits(run, 6);
  if (mpeg1) {
    // ISO/IEC 11172-2: 8-bit level, or 16 bits for magnitudes above 127
    if (signed_level > 127) putbits(0, 8);
    // The extra byte tells the decoder that a long level follows: 200 goes out as byte 0, then
    // byte 200.
    if (signed_level < -127) putbits(128, 8);
    putbits(signed_level, 8);
  } else {
    putbits(signed_level, 12);
  }
}

// Needs n >= 1, as the table starts at increment 1. For n = 70, two escapes leave 4, coded by
// addrinctab[3].
void Encoder::putaddrinc(int n) {
  while (n > 33) {
    putbits(0x08, 11);  // macroblock_escape
    n -= 33;
  }
  putbits(addrinctab[n - 1].code, addrinctab[n - 1].len);
}

void Encoder::putmbtype(int pict_type, int mb_type) {
  putbits(mbtypetab[pict_type - 1][mb_type].code, mbtypetab[pict_type - 1][mb_type].len);
}

void Encoder::putmotioncode(int motion_code) {
  int abscode = motion_code >= 0 ? motion_code : -motion_code;
  putbits(motionvectab[abscode].code, motionvectab[abscode].len);
  if (motion_code != 0) putbits(motion_code < 0, 1);
}

void Encoder::putdmv(int dmv) {
  // Only the sign of dmv counts; the table is ordered negative, zero, positive.
  const VLCtable &e = dmvtab[dmv == 0 ? 1 : (dmv > 0 ? 2 : 0)];
  putbits(e.code, e.len);
}

void Encoder::putcbp(int cbp) { putbits(cbptable[cbp].code, cbptable[cbp].len); }

}  // namespace enc
