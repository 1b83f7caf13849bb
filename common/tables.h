// Standard tables of ISO/IEC 13818-2 shared by the encoder and the decoder.
#pragma once

// Scan orders, scan position -> raster index: row 0 zig-zag, row 1 alternate.
extern const unsigned char scan[2][64];
// Aliases of the two rows under the encoder's names.
extern const unsigned char (&zig_zag_scan)[64];
extern const unsigned char (&alternate_scan)[64];

// Default intra quantiser matrix, raster order.
extern const unsigned char default_intra_quantizer_matrix[64];

// Non-linear quantiser scale (Table 7-6), indexed by quantiser_scale_code.
extern const unsigned char non_linear_mquant_table[32];

// Frame rates by frame_rate_code as exact fractions (code 0 and 9..15: 0/1).
struct qv_frame_rate {
  int num, den;
};
extern const qv_frame_rate frame_rate_fractions[16];
