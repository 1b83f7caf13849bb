#include "decoder/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fname.h"
#include "decoder/dsp.h"
#include "decoder/decoder.h"

namespace dec {

const int Inverse_Table_6_9[8][4] = {
    {117504, 138453, 13954, 34903}, {117504, 138453, 13954, 34903},
    {104597, 132201, 25675, 53279}, {104597, 132201, 25675, 53279},
    {104448, 132798, 24759, 53109}, {104597, 132201, 25675, 53279},
    {104597, 132201, 25675, 53279}, {117579, 136230, 16907, 35559}};

namespace {

const unsigned char tga24[14] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 32};

}  // namespace

void Decoder::grow_line(size_t n) {
  if (n <= rgb_size) return;
  std::free(rgb_buffer);
  rgb_buffer = static_cast<unsigned char *>(std::malloc(n));
  if (!rgb_buffer) Error("malloc failed");
  rgb_size = n;
}

// One write of the output file, after the break check.  (Write errors are
// not reported.)
void Decoder::write_output(const unsigned char *p, size_t n) {
  env->check_break();
  outfile->write(p, n);
}

void Decoder::putbyte(int c) {
  *optr++ = (unsigned char)c;
  if (optr == obfr + sizeof obfr) {
    write_output(obfr, sizeof obfr);
    optr = obfr;
  }
}

// n bytes at once: the same bytes and the same writes as n putbyte calls.
void Decoder::putbytes(const unsigned char *p, size_t n) {
  while (n > 0) {
    size_t k = (size_t)(obfr + sizeof obfr - optr);
    if (k > n) k = n;
    std::memcpy(optr, p, k);
    optr += k;
    p += k;
    n -= k;
    if (optr == obfr + sizeof obfr) {
      write_output(obfr, sizeof obfr);
      optr = obfr;
    }
  }
}

void Decoder::putword(int w) {
  putbyte(w);
  putbyte(w >> 8);
}

void Decoder::open_output(const char *name) {
  env->check_break();
  outfile = env->files().open_write(name);
  if (!outfile) {
    std::snprintf(Error_Text, sizeof Error_Text, "Couldn't create %s\n", name);
    Error(Error_Text);
  }
  optr = obfr;
}

void Decoder::close_output() {
  if (optr != obfr) write_output(obfr, (size_t)(optr - obfr));
  optr = obfr;
  outfile.reset();
}

// Makes sure a work plane pair holds at least size bytes each.
void Decoder::grow_pair(unsigned char *&a, unsigned char *&b, size_t &have, size_t size) {
  if (have >= size && a && b) return;
  std::free(a);
  std::free(b);
  a = static_cast<unsigned char *>(std::calloc(size, 1));
  b = static_cast<unsigned char *>(std::calloc(size, 1));
  if (!a || !b) Error("malloc failed");
  have = size;
}

// name + suffix, never longer than 255 characters.
void Decoder::with_suffix(char *dst, const char *name, const char *suffix) {
  const size_t n = std::strlen(name), k = std::strlen(suffix);
  if (n + k > 255) {
    std::snprintf(Error_Text, sizeof Error_Text, "Output file name too long: %.200s%s\n", name,
                  suffix);
    Error(Error_Text);
  }
  std::memcpy(dst, name, n);
  std::memcpy(dst + n, suffix, k + 1);
}

int Decoder::row_of_matrix() {
  // Codes above 7 have no row of their own: use the ITU-R BT.601 row that
  // the unspecified code 2 also uses.
  return (matrix_coefficients >= 0 && matrix_coefficients <= 7) ? matrix_coefficients : 2;
}

void Decoder::Check_Output_Pattern() {
  if (Output_Type < 0 || Output_Type > 3) return;
  const char *why = nullptr;
  if (!qv_pattern_ok(Output_Picture_Filename, -1, true, &why)) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "Unusable output file name pattern \"%.100s\": %.90s\n",
                  Output_Picture_Filename, why);
    Error(Error_Text);
  }
}

void Decoder::Write_Frame(unsigned char *src[], int frame) {
  char outname[256];
  Check_Output_Pattern();
  // Room for the longest suffix the writers append.
  const size_t room = 256 - 4;
  if (progressive_sequence || progressive_frame || Frame_Store_Flag) {
    if (!qv_format_name(outname, room, Output_Picture_Filename, frame, 'f'))
      Error("Output file name too long\n");
    store_one(outname, src, 0, Coded_Picture_Width, vertical_size);
  } else {
    if (!qv_format_name(outname, room, Output_Picture_Filename, frame, 'a'))
      Error("Output file name too long\n");
    store_one(outname, src, 0, Coded_Picture_Width << 1, vertical_size >> 1);
    if (!qv_format_name(outname, room, Output_Picture_Filename, frame, 'b'))
      Error("Output file name too long\n");
    store_one(outname, src, Coded_Picture_Width, Coded_Picture_Width << 1, vertical_size >> 1);
  }
}

void Decoder::store_one(const char *outname, unsigned char *src[], int offset, int incr, int height) {
  hooks->count_picture();
  switch (Output_Type) {
    case 0:
      store_yuv(outname, src, offset, incr, height);
      break;
    case 1:
      store_sif(outname, src, offset, incr, height);
      break;
    case 2:
      store_ppm_tga(outname, src, offset, incr, height, 1);
      break;
    case 3:
      // With the host link: wait until the host is ready for the picture,
      // give up (break) when it asked to stop, flag the finished file.
      hooks->wait_ready();
      if (hooks->abort_requested()) {
        // The stop comes now, not at some later read or write.
        env->check_break();
        return;
      }
      store_ppm_tga(outname, src, offset, incr, height, 0);
      hooks->picture_written();
      break;
    default:
      break;
  }
}

void Decoder::store_yuv(const char *outname, unsigned char *src[], int offset, int incr, int height) {
  char name[256];
  int hsize = horizontal_size;
  with_suffix(name, outname, ".Y");
  store_yuv1(name, src[0], offset, incr, hsize, height);
  if (chroma_format != CHROMA444) {
    offset >>= 1;
    incr >>= 1;
    hsize >>= 1;
  }
  if (chroma_format == CHROMA420) height >>= 1;
  with_suffix(name, outname, ".U");
  store_yuv1(name, src[1], offset, incr, hsize, height);
  with_suffix(name, outname, ".V");
  store_yuv1(name, src[2], offset, incr, hsize, height);
}

void Decoder::store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width,
                int height) {
  open_output(name);
  for (int i = 0; i < height; i++) {
    const unsigned char *p = src + offset + (size_t)i * incr;
    if (width > 0) putbytes(p, (size_t)width);
  }
  close_output();
}

void Decoder::store_sif(const char *outname, unsigned char *src[], int offset, int incr, int height) {
  char name[256];
  unsigned char *uplane, *vplane;
  if (chroma_format == CHROMA444) Error("4:4:4 not supported for SIF format");
  if (chroma_format == CHROMA422) {
    uplane = src[1];
    vplane = src[2];
  } else {
    grow_pair(u422, v422, size422, (size_t)(Coded_Picture_Width >> 1) * Coded_Picture_Height);
    conv420to422(src[1], u422);
    conv420to422(src[2], v422);
    uplane = u422;
    vplane = v422;
  }
  with_suffix(name, outname, ".SIF");
  open_output(name);
  for (int i = 0; i < height; i++) {
    const unsigned char *py = src[0] + offset + (size_t)i * incr;
    const unsigned char *pu = uplane + (offset >> 1) + (size_t)i * (incr >> 1);
    const unsigned char *pv = vplane + (offset >> 1) + (size_t)i * (incr >> 1);
    for (int j = 0; j < horizontal_size; j += 2) {
      putbyte(*pu++);
      putbyte(py[j]);
      putbyte(*pv++);
      putbyte(py[j + 1]);
    }
  }
  close_output();
}

void Decoder::store_ppm_tga(const char *outname, unsigned char *src[], int offset, int incr, int height,
                   int tgaflag) {
  char name[256];
  unsigned char *uplane, *vplane;
  const size_t full = (size_t)Coded_Picture_Width * Coded_Picture_Height;
  if (chroma_format == CHROMA444) {
    uplane = src[1];
    vplane = src[2];
  } else {
    grow_pair(u444, v444, size444, full);
    if (chroma_format == CHROMA420) {
      grow_pair(u422, v422, size422, (size_t)(Coded_Picture_Width >> 1) * Coded_Picture_Height);
      conv420to422(src[1], u422);
      conv420to422(src[2], v422);
      conv422to444(u422, u444);
      conv422to444(v422, v444);
    } else {
      conv422to444(src[1], u444);
      conv422to444(src[2], v444);
    }
    uplane = u444;
    vplane = v444;
  }

  with_suffix(name, outname, tgaflag ? ".tga" : ".ppm");
  open_output(name);
  if (tgaflag) {
    for (int i = 0; i < 12; i++) putbyte(tga24[i]);
    putword(horizontal_size);
    putword(height);
    putbyte(tga24[12]);
    putbyte(tga24[13]);
  } else {
    char header[64];
    int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", horizontal_size, height);
    for (int i = 0; i < n; i++) putbyte(header[i]);
  }

  const int *coef = Inverse_Table_6_9[row_of_matrix()];
  grow_line(3 * (size_t)horizontal_size);
  for (int i = 0; i < height; i++) {
    const size_t row = (size_t)offset + (size_t)i * incr;
    dsp->rgb_line(src[0] + row, uplane + row, vplane + row, rgb_buffer, horizontal_size, coef,
                 tgaflag != 0);
    putbytes(rgb_buffer, 3 * (size_t)horizontal_size);
  }
  close_output();
}

void rgb_line_c(const unsigned char *py, const unsigned char *pu, const unsigned char *pv,
                unsigned char *out, int n, const int coef[4], bool tga) {
  const int crv = coef[0], cbu = coef[1], cgu = coef[2], cgv = coef[3];
  for (int j = 0; j < n; j++) {
    int u = pu[j] - 128, v = pv[j] - 128;
    int y = 76309 * (py[j] - 16);
    int r = Clip[(y + crv * v + 32768) >> 16];
    int g = Clip[(y - cgu * u - cgv * v + 32768) >> 16];
    int b = Clip[(y + cbu * u + 32768) >> 16];
    out[3 * j] = (unsigned char)(tga ? b : r);
    out[3 * j + 1] = (unsigned char)g;
    out[3 * j + 2] = (unsigned char)(tga ? r : b);
  }
}

void Decoder::conv422to444(const unsigned char *src, unsigned char *dst) {
  dsp->upsample_h(src, dst, Coded_Picture_Width >> 1, Coded_Picture_Height, base.is_mpeg2 != 0);
}

void upsample_h_c(const unsigned char *src, unsigned char *dst, int w, int H, bool mpeg2) {
  const int W = 2 * w;
  auto at = [w](const unsigned char *s, int i) { return (int)s[i < 0 ? 0 : (i > w - 1 ? w - 1 : i)]; };
  for (int line = 0; line < H; line++) {
    const unsigned char *s = src + (size_t)line * w;
    unsigned char *d = dst + (size_t)line * W;
    if (mpeg2) {
      for (int i = 0; i < w; i++) {
        d[2 * i] = s[i];
        d[2 * i + 1] = Clip[(21 * (at(s, i - 2) + at(s, i + 3)) - 52 * (at(s, i - 1) + at(s, i + 2)) +
                             159 * (at(s, i) + at(s, i + 1)) + 128) >>
                            8];
      }
    } else {
      for (int i = 0; i < w; i++) {
        d[2 * i] = Clip[(5 * at(s, i - 3) - 21 * at(s, i - 2) + 70 * at(s, i - 1) + 228 * at(s, i) -
                         37 * at(s, i + 1) + 11 * at(s, i + 2) + 128) >>
                        8];
        d[2 * i + 1] = Clip[(5 * at(s, i + 3) - 21 * at(s, i + 2) + 70 * at(s, i + 1) +
                             228 * at(s, i) - 37 * at(s, i - 1) + 11 * at(s, i - 2) + 128) >>
                            8];
      }
    }
  }
}

void Decoder::conv420to422(const unsigned char *src, unsigned char *dst) {
  dsp->upsample_v(src, dst, Coded_Picture_Width >> 1, Coded_Picture_Height >> 1,
                 progressive_frame != 0);
}

void upsample_v_c(const unsigned char *src, unsigned char *dst, int w, int h, bool progressive) {
  for (int x = 0; x < w; x++) {
    const unsigned char *s = src + x;
    unsigned char *d = dst + x;
    auto S = [s, w](int j) { return (int)s[(size_t)j * w]; };
    auto out = [d, w](int r, int v) { d[(size_t)r * w] = (unsigned char)v; };
    if (progressive) {
      auto c = [h](int j) { return j < 0 ? 0 : (j > h - 1 ? h - 1 : j); };
      for (int j = 0; j < h; j++) {
        out(2 * j, Clip[(3 * S(c(j - 3)) - 16 * S(c(j - 2)) + 67 * S(c(j - 1)) + 227 * S(j) -
                         32 * S(c(j + 1)) + 7 * S(c(j + 2)) + 128) >>
                        8]);
        out(2 * j + 1, Clip[(3 * S(c(j + 3)) - 16 * S(c(j + 2)) + 67 * S(c(j + 1)) + 227 * S(j) -
                             32 * S(c(j - 1)) + 7 * S(c(j - 2)) + 128) >>
                            8]);
      }
    } else {
      // Each field from its own lines: even lines clamp to 0 .. h-2, odd
      // lines to 1 .. h-1.
      auto te = [h](int j) { return j < 0 ? 0 : (j > h - 2 ? h - 2 : j); };
      auto bo = [h](int j) { return j < 1 ? 1 : (j > h - 1 ? h - 1 : j); };
      for (int j = 0; j < h; j += 2) {
        out(2 * j, Clip[(S(te(j - 6)) - 7 * S(te(j - 4)) + 30 * S(te(j - 2)) + 248 * S(te(j)) -
                         21 * S(te(j + 2)) + 5 * S(te(j + 4)) + 128) >>
                        8]);
        out(2 * j + 2, Clip[(7 * S(te(j - 4)) - 35 * S(te(j - 2)) + 194 * S(te(j)) +
                             110 * S(te(j + 2)) - 24 * S(te(j + 4)) + 4 * S(te(j + 6)) + 128) >>
                            8]);
        out(2 * j + 1, Clip[(4 * S(bo(j - 5)) - 24 * S(bo(j - 3)) + 110 * S(bo(j - 1)) +
                             194 * S(bo(j + 1)) - 35 * S(bo(j + 3)) + 7 * S(bo(j + 5)) + 128) >>
                            8]);
        out(2 * j + 3, Clip[(5 * S(bo(j - 3)) - 21 * S(bo(j - 1)) + 248 * S(bo(j + 1)) +
                             30 * S(bo(j + 3)) - 7 * S(bo(j + 5)) + S(bo(j + 7)) + 128) >>
                            8]);
      }
    }
  }
}

void Decoder::Release_Store_Buffers() {
  std::free(rgb_buffer);
  rgb_buffer = nullptr;
  rgb_size = 0;
  std::free(u422);
  std::free(v422);
  std::free(u444);
  std::free(v444);
  u422 = v422 = u444 = v444 = nullptr;
  size422 = size444 = 0;
}

}  // namespace dec
