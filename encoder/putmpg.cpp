/*
 * Codes one quantised block as run/level pairs along the scan order, closed by an end-of-block
 * code that also covers trailing zeros; intra blocks send their DC value first, as a difference
 * from the previous one of the same component in dc_dct_pred.
 */
#include "encoder/putmpg.h"

#include "common/tables.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/putvlc.h"

namespace enc {


void Encoder::putintrablk(short *blk, int cc) {
  int dct_diff = blk[0] - dc_dct_pred[cc];
  dc_dct_pred[cc] = blk[0];
  if (cc == 0)
    putDClum(dct_diff);
  else
    putDCchrom(dct_diff);

  const unsigned char *sc = altscan ? alternate_scan : zig_zag_scan;
  int run = 0;
  for (int n = 1; n < 64; n++) {
    int signed_level = blk[sc[n]];
    if (signed_level != 0) {
      putAC(run, signed_level, intravlc);
      run = 0;
    } else {
      run++;
    }
  }

  // end of block
  if (intravlc)
    putbits(6, 4);  // 0110 (Table B-15)
  else
    putbits(2, 2);  // 10 (Table B-14)
}

void Encoder::putnonintrablk(short *blk) {
  const unsigned char *sc = altscan ? alternate_scan : zig_zag_scan;
  int run = 0;
  bool first = true;
  for (int n = 0; n < 64; n++) {
    int signed_level = blk[sc[n]];
    if (signed_level != 0) {
      // The first coefficient has its own code table entry, because end of block cannot occur
      // there.
      if (first) {
        putACfirst(run, signed_level);
        first = false;
      } else {
        putAC(run, signed_level, 0);
      }
      run = 0;
    } else {
      run++;
    }
  }
  putbits(2, 2);  // end of block
}

}  // namespace enc
