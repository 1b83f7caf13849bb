// Variable-length code tables of ISO/IEC 13818-2 Annex B in encode form:
// each entry is the code value (right-aligned) and its length in bits;
// length 0 marks a combination without a code.
#pragma once

namespace enc {

struct VLCtable {
  unsigned char code;
  char len;
};
struct sVLCtable {
  unsigned short code;
  char len;
};

// Table B-1: macroblock_address_increment 1..33 at index 0..32.
extern const VLCtable addrinctab[33];
// Tables B-2 (I), B-3 (P), B-4 (B): [pict_type - 1][mb_type bit set].
extern const VLCtable mbtypetab[3][32];
// Table B-9: coded_block_pattern_420 (entry 0 is the 9-bit code for 0).
extern const VLCtable cbptable[64];
// Table B-10: motion_code magnitude 0..16, without the sign bit.
extern const VLCtable motionvectab[17];
// Table B-11: dmvector -1, 0, 1 at index 0, 1, 2.
extern const VLCtable dmvtab[3];
// Tables B-12 and B-13: dct_dc_size 0..11 of luminance and chrominance.
extern const sVLCtable DClumtab[12];
extern const sVLCtable DCchromtab[12];
// Table B-14 without the sign bit: runs 0..1 with levels 1..40, and runs
// 2..31 with levels 1..5.  Run 0 level 1 holds the 2-bit form 11.
extern const VLCtable dct_code_tab1[2][40];
extern const VLCtable dct_code_tab2[30][5];
// Table B-15, same shape.
extern const VLCtable dct_code_tab1a[2][40];
extern const VLCtable dct_code_tab2a[30][5];

}  // namespace enc
