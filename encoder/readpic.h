// Source frame reader: separate Y/U/V files, one YUV file or a PPM image
// (RGB converted by matrix_coefficients and downsampled to the chroma
// format), extended to the macroblock-aligned frame store.  PPM input waits
// on the host link for each frame and deletes it after reading.
#pragma once

#include <cstdio>

namespace enc {

// Fills frame (three planes) with the source frame called name (the
// expanded tplorg); the extension is appended here.
void readframe(const char *name, unsigned char *frame[]);

void read_y_u_v(const char *name, unsigned char *frame[]);
void read_yuv(const char *name, unsigned char *frame[]);
void read_ppm(const char *name, unsigned char *frame[]);

// Pads a pic_width x pic_height picture stored with line stride store_width
// to store_width x store_height by repeating its last column and line.
void border_extend(unsigned char *plane, int pic_width, int pic_height, int store_width,
                   int store_height);

// PPM header readers: one character (a '#' comment is skipped up to and
// including the line end, which is returned), one decimal number.
int pbm_getc(std::FILE *file);
int pbm_getint(std::FILE *file);

// Chroma downsampling: width x height -> width/2 x height (filter chosen by
// mpeg1), and width/2 x height -> width/2 x height/2 (by prog_frame).
void conv444to422(unsigned char *src, unsigned char *dst);
void conv422to420(unsigned char *src, unsigned char *dst);

}  // namespace enc
