// Decode tables for the variable-length codes of ISO/IEC 13818-2 Annex B,
// in lookup form: each table is indexed by a shifted or offset form of the
// bits shown by Show_Bits, and each entry gives the decoded value and the
// length of the code itself (sign bits and fixed-length fields excluded).
// Entries that no lookup can reach hold value 255 (run 255) and length 0.
#pragma once

namespace dec {

struct VLCtab {
  unsigned char val, len;
};

struct DCTtab {
  unsigned char run, level, len;
};

// Coefficient runs with special meaning.
constexpr int DCT_EOB = 64, DCT_ESCAPE = 65;

// Table B-1: increments 2..7 by the top 5 of 11 bits; 8..33 by 11 bits - 24.
extern const VLCtab MBAtab1[16];
extern const VLCtab MBAtab2[104];

// Table B-3 (P): by 6 bits >> 3, and by 6 bits 1..7.
extern const VLCtab PMBtab0[8];
extern const VLCtab PMBtab1[8];
// Table B-4 (B): by 6 bits >> 2, and by 6 bits 1..7.
extern const VLCtab BMBtab0[16];
extern const VLCtab BMBtab1[8];
// Table B-5 (I, spatial scalability): by 4 bits.
extern const VLCtab spIMBtab[16];
// Table B-6 (P, spatial): by 7 bits >> 3, and by 7 bits 2..15.
extern const VLCtab spPMBtab0[16];
extern const VLCtab spPMBtab1[16];
// Table B-7 (B, spatial): by 9 bits (>> 5) - 2, (>> 2) - 4 and - 8.
extern const VLCtab spBMBtab0[14];
extern const VLCtab spBMBtab1[12];
extern const VLCtab spBMBtab2[8];
// Table B-8 (SNR scalability): by 3 bits.
extern const VLCtab SNRMBtab[8];

// Table B-9: by 9 bits >> 4, 9 bits >> 1, and 9 bits 1..7.
extern const VLCtab CBPtab0[32];
extern const VLCtab CBPtab1[64];
extern const VLCtab CBPtab2[8];

// Table B-10 without its leading 0 and without the sign bit, by 9 bits:
// >> 6 (codes 1..3), >> 3 (4..7), - 12 (8..16).
extern const VLCtab MVtab0[8];
extern const VLCtab MVtab1[8];
extern const VLCtab MVtab2[12];

// Table B-12 (dct_dc_size_luminance): by 5 bits, then 9 bits - 496.
extern const VLCtab DClumtab0[32];
extern const VLCtab DClumtab1[16];
// Table B-13 (dct_dc_size_chrominance): by 5 bits, then 10 bits - 992.
extern const VLCtab DCchromtab0[32];
extern const VLCtab DCchromtab1[32];

// Tables B-14 and B-15 by 16 bits shown (see getblk.cpp for the ladder).
extern const DCTtab DCTtabfirst[12];
extern const DCTtab DCTtabnext[12];
extern const DCTtab DCTtab0[60];
extern const DCTtab DCTtab0a[252];
extern const DCTtab DCTtab1[8];
extern const DCTtab DCTtab1a[8];
extern const DCTtab DCTtab2[16];
extern const DCTtab DCTtab3[16];
extern const DCTtab DCTtab4[16];
extern const DCTtab DCTtab5[16];
extern const DCTtab DCTtab6[16];

}  // namespace dec
