/*
 * Turns decoded pictures into output files. Write_Frame splits a picture into one whole part or
 * two fields, and store_one passes each part to a planar, interleaved or RGB writer, which sends
 * its bytes out through obfr and write_output; output type 6 appends frames to a single stream
 * instead. ThreadedFileWriter moves this work off the decoding thread: it takes over the decoder's
 * env, out and sink, queues copied frames and text in order, and replays them on a thread that
 * owns a second Decoder. Large plane files can go on to a pool, with buffers, names and errors
 * tracked under m_. finish() drains the queue and reports the first failure.
 */
#include "decoder/store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fname.h"
#include "common/tables.h"
#include "decoder/dsp.h"
#include "decoder/decoder.h"

namespace dec {

// Indexed by row_of_matrix(). Each row holds the V factor for red, the U factor for blue, then the
// U and V factors subtracted for green, scaled by 65536: 104597 stands for about 1.596.
const int Inverse_Table_6_9[8][4] = {
    {117504, 138453, 13954, 34903}, {117504, 138453, 13954, 34903},
    {104597, 132201, 25675, 53279}, {104597, 132201, 25675, 53279},
    {104448, 132798, 24759, 53109}, {104597, 132201, 25675, 53279},
    {104597, 132201, 25675, 53279}, {117579, 136230, 16907, 35559}};

namespace {

// store_ppm_tga writes the first twelve bytes, then width and height, then the last two, so the
// split at index 12 is part of the layout.
const unsigned char tga24[14] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 32};

// Files of at least this size go to the file jobs (FileHandoff).
constexpr std::size_t kHandoffBytes = std::size_t(512) << 10;

}  // namespace

// Old contents are dropped rather than copied, since each line is rebuilt in full. rgb_size
// changes only after the allocation succeeded.
void Decoder::grow_line(size_t n) {
  if (n <= rgb_size) return;
  std::free(rgb_buffer);
  rgb_buffer = static_cast<unsigned char *>(std::malloc(n));
  if (!rgb_buffer) Error("malloc failed");
  rgb_size = n;
}

// One write of the output file, after the break check; a failed write
// ends the run.
void Decoder::write_output(const unsigned char *p, size_t n) {
  env->check_break();
  if (!outfile->write(p, n)) output_write_error();
}

// Takes the name from outfile_name, so whoever opens a file must set that before the first write.
void Decoder::output_write_error() {
  std::snprintf(Error_Text, sizeof Error_Text, "Couldn't write %s\n", outfile_name.c_str());
  Error(Error_Text);
}

void Decoder::putbyte(int c) {
  *optr++ = (unsigned char)c;
  // Flushing as soon as the buffer is full keeps one rule for all writers: on entry optr points at
  // a free byte.
  if (optr == obfr + sizeof obfr) {
    write_output(obfr, sizeof obfr);
    optr = obfr;
  }
}

// n bytes at once: the same bytes and the same writes as n putbyte calls.
void Decoder::putbytes(const unsigned char *p, size_t n) {
  while (n > 0) {
    // The free space is at least one byte here, because a full buffer is flushed at once, so each
    // pass makes progress. With 10 bytes free and n = 25, the first pass copies 10, flushes, and
    // leaves 15.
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

// Low byte first, whatever the byte order of the host: 720 (0x02D0) goes out as 0xD0, 0x02. Bits
// above the sixteenth are lost.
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
  // Set only once the file is open, so later write errors name the right file. Resetting optr
  // starts the file with an empty buffer.
  outfile_name = name;
  optr = obfr;
}

void Decoder::close_output() {
  // Only full buffers have been written so far; this sends the remaining tail, if there is one.
  if (optr != obfr) write_output(obfr, (size_t)(optr - obfr));
  optr = obfr;
  // The result is kept and the file object released before the error is raised. A failed close
  // counts as a failed write, as data may reach the disk only then.
  const bool ok = outfile->close();
  outfile.reset();
  if (!ok) output_write_error();
}

// Makes sure a work plane pair holds at least size bytes each.
void Decoder::grow_pair(unsigned char *&a, unsigned char *&b, size_t &have, size_t size) {
  // Testing the pointers as well as the size covers an earlier call in which one allocation failed
  // and the old size stayed. When the planes are large enough they keep the samples of the
  // previous picture.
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
  // 255 characters and the terminator just fill the 256-byte name arrays of the callers.
  if (n + k > 255) {
    std::snprintf(Error_Text, sizeof Error_Text, "Output file name too long: %.200s%s\n", name,
                  suffix);
    Error(Error_Text);
  }
  std::memcpy(dst, name, n);
  // k + 1 takes the terminating zero of the suffix along.
  std::memcpy(dst + n, suffix, k + 1);
}

int Decoder::row_of_matrix() {
  // Codes above 7 have no row of their own: use the ITU-R BT.601 row that
  // the unspecified code 2 also uses.
  return (matrix_coefficients >= 0 && matrix_coefficients <= 7) ? matrix_coefficients : 2;
}

void Decoder::Check_Output_Pattern() {
  // Only types 0 to 3 build a name per picture from the pattern; type 6 uses the string as a plain
  // file name.
  if (Output_Type < 0 || Output_Type > 3) return;
  const char *why = nullptr;
  if (!qv_pattern_ok(Output_Picture_Filename, -1, true, &why)) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "Unusable output file name pattern \"%.100s\": %.90s\n",
                  Output_Picture_Filename, why);
    Error(Error_Text);
  }
}

// Describes a picture as parts that the writers walk with offset and incr, so no writer needs to
// know about fields. For 720x576 interlaced, part a starts at 0 and part b at 720, both stepping
// 1440 samples over 288 lines. Returns the number of parts filled.
int Decoder::stored_parts(stored_part parts[2]) const {
  if (progressive_sequence || progressive_frame || Frame_Store_Flag) {
    parts[0] = {'f', 0, Coded_Picture_Width, vertical_size};
    return 1;
  }
  parts[0] = {'a', 0, Coded_Picture_Width << 1, vertical_size >> 1};
  parts[1] = {'b', Coded_Picture_Width, Coded_Picture_Width << 1, vertical_size >> 1};
  return 2;
}

// Derives the chroma geometry from that of luma. For the bottom field of a 720x576 4:2:0 picture,
// luma has offset 720, step 1440 and 720x288 samples; chroma gets offset 360, step 720 and
// 360x144. The letter of the part is not read.
void Decoder::yuv_planes(const stored_part &part, plane_part planes[3]) const {
  int offset = part.offset, incr = part.incr, hsize = horizontal_size, height = part.height;
  planes[0] = {0, offset, incr, hsize, height};
  if (chroma_format != CHROMA444) {
    offset >>= 1;
    incr >>= 1;
    hsize >>= 1;
  }
  if (chroma_format == CHROMA420) height >>= 1;
  planes[1] = {1, offset, incr, hsize, height};
  planes[2] = {2, offset, incr, hsize, height};
}

namespace {

// Each field of an output_format with the decoder member it copies.
template <class D, class F, class Pair>
void each_format_field(D &d, F &f, Pair pair) {
  // One list serves both directions: the callback decides which side is written. A member added
  // here is captured and restored together, while one missing here would leave the writer's
  // Decoder with a stale value.
  pair(d.horizontal_size, f.horizontal_size), pair(d.vertical_size, f.vertical_size);
  pair(d.chroma_format, f.chroma_format), pair(d.matrix_coefficients, f.matrix_coefficients);
  pair(d.progressive_sequence, f.progressive_sequence);
  pair(d.progressive_frame, f.progressive_frame), pair(d.base.is_mpeg2, f.is_mpeg2);
  pair(d.Coded_Picture_Width, f.Coded_Picture_Width);
  pair(d.Coded_Picture_Height, f.Coded_Picture_Height);
  pair(d.Chroma_Width, f.Chroma_Width), pair(d.Chroma_Height, f.Chroma_Height);
}

}  // namespace

// Takes the snapshot that travels with a queued frame, because the decoder may have moved on to
// another format by the time the frame is written.
output_format Decoder::current_output_format() const {
  output_format f{};
  each_format_field(*this, f, [](const int &from, int &to) { to = from; });
  return f;
}

// Must run on the writer's Decoder before Write_Frame, which reads picture sizes and flags from
// members and not from arguments.
void Decoder::set_output_format(const output_format &f) {
  each_format_field(*this, f, [](int &to, const int &from) { to = from; });
}

void Decoder::Write_Frame(unsigned char *src[], int frame) {
  if (Output_Type == 6) {
    store_y4m(src);
    return;
  }
  char outname[256];
  Check_Output_Pattern();
  // Room for the longest suffix the writers append.
  const size_t room = 256 - 4;
  stored_part parts[2];
  const int n = stored_parts(parts);
  for (int k = 0; k < n; k++) {
    if (!qv_format_name(outname, room, Output_Picture_Filename, frame, parts[k].letter))
      Error("Output file name too long\n");
    // A second part exists only when fields are stored separately, so whole frames never reach
    // this warning. The flag keeps it to one message per Decoder.
    if (k == 1 && !warned_one_name_for_fields && Output_Type >= 0 && Output_Type <= 3 &&
        !std::strstr(Output_Picture_Filename, "%c")) {
      // Both fields go to one name: the second replaces the first.
      warned_one_name_for_fields = true;
      env->check_break();
      env->logf("Warning: output pattern %.200s has no %%c: the bottom field of each interlaced "
                "frame replaces its top field (use %%c, or -f for frames)\n",
                Output_Picture_Filename);
    }
    store_one(outname, src, parts[k].offset, parts[k].incr, parts[k].height);
  }
}

void Decoder::store_one(const char *outname, unsigned char *src[], int offset, int incr, int height) {
  // Runs once per part, so twice for a picture stored as two fields.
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
        // Reached only if the break check returns; the part is then skipped and not flagged as
        // written.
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
  static const char *const suffix[3] = {".Y", ".U", ".V"};
  char name[256];
  plane_part planes[3];
  // The letter is a filler: the part's name is already in outname and yuv_planes does not look at
  // it.
  yuv_planes({'f', offset, incr, height}, planes);
  for (const plane_part &p : planes) {
    with_suffix(name, outname, suffix[p.plane]);
    store_yuv1(name, src[p.plane], p.offset, p.incr, p.width, p.height);
  }
}

// Lines one after another in the store (a whole frame as wide as the coded
// picture), or the file already laid out, go out in one write.
void Decoder::store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width,
                int height) {
  // An empty plane gives n = 0; its file is still created and closed, just without data.
  const size_t n = width > 0 && height > 0 ? (size_t)width * (size_t)height : 0;
  // Small files are written here: handing them over costs about as much.
  const bool hand_over = laid_out && handoff && n >= kHandoffBytes;
  // Must precede the open: it waits until a pending file of the same name is filled, raises an
  // earlier job's failure, and numbers the new file.
  if (laid_out && handoff) handoff->before_open(name);
  open_output(name);
  if (hand_over) {
    // This path bypasses write_output, so it makes its own break check.
    env->check_break();
    handoff->write_and_close(std::move(outfile), laid_out, n);
    // Moves on to the next plane. This relies on frame() having packed the planes in the order in
    // which store_yuv visits them.
    laid_out += n;
    // No close_output here: outfile has been moved away, and the job closes it.
    return;
  }
  if (laid_out) {
    if (n) write_output(laid_out, n);
    laid_out += n;
  } else if (incr == width) {
    // Going around obfr keeps the byte order, as the buffer is empty right after open_output.
    if (n) write_output(src + offset, n);
  } else {
    // With a gap between lines, as for fields or cropped pictures, only the visible samples of
    // each line are gathered through obfr.
    for (int i = 0; i < height; i++) {
      const unsigned char *p = src + offset + (size_t)i * incr;
      if (width > 0) putbytes(p, (size_t)width);
    }
  }
  close_output();
}

// Writes U, Y, V, Y for each pair of luma samples, so a line of 720 samples takes 1440 bytes. The
// chroma must therefore have as many lines as the luma.
void Decoder::store_sif(const char *outname, unsigned char *src[], int offset, int incr, int height) {
  char name[256];
  unsigned char *uplane, *vplane;
  if (chroma_format == CHROMA444) Error("4:4:4 not supported for SIF format");
  if (chroma_format == CHROMA422) {
    uplane = src[1];
    vplane = src[2];
  } else {
    // Sized for the whole coded frame, not the part: the conversion fills all lines and the loop
    // below then picks those of the part.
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

// Brings the chroma to full luma size first, vertically for 4:2:0 and then horizontally, so that
// one offset addresses all three planes. The conversions work on the whole coded frame; cropping
// and field selection happen in the line loop.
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
      // 4:2:0 goes through a 4:2:2 stage in u422 and v422. These planes are shared with store_sif,
      // hence the same size formula.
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
    // The height is that of the part, so the header of a separate field gives half the picture
    // height.
    putword(height);
    putbyte(tga24[12]);
    putbyte(tga24[13]);
  } else {
    char header[64];
    int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", horizontal_size, height);
    for (int i = 0; i < n; i++) putbyte(header[i]);
  }

  const int *coef = Inverse_Table_6_9[row_of_matrix()];
  // Three bytes per pixel; this has to come before the loop, which writes straight into
  // rgb_buffer.
  grow_line(3 * (size_t)horizontal_size);
  for (int i = 0; i < height; i++) {
    const size_t row = (size_t)offset + (size_t)i * incr;
    dsp->rgb_line(src[0] + row, uplane + row, vplane + row, rgb_buffer, horizontal_size, coef,
                 tgaflag != 0);
    putbytes(rgb_buffer, 3 * (size_t)horizontal_size);
  }
  close_output();
}

// Integer conversion with 16 fraction bits, where adding 32768 rounds. Y = 235 with neutral chroma
// gives (76309 * 219 + 32768) >> 16 = 255, and Y = 16 gives 0. Y = 0 yields index -19, so Clip
// must accept indexes on both sides of 0..255.
void rgb_line_c(const unsigned char *py, const unsigned char *pu, const unsigned char *pv,
                unsigned char *out, int n, const int coef[4], bool tga) {
  const int crv = coef[0], cbu = coef[1], cgu = coef[2], cgv = coef[3];
  for (int j = 0; j < n; j++) {
    int u = pu[j] - 128, v = pv[j] - 128;
    int y = 76309 * (py[j] - 16);
    int r = Clip[(y + crv * v + 32768) >> 16];
    int g = Clip[(y - cgu * u - cgv * v + 32768) >> 16];
    int b = Clip[(y + cbu * u + 32768) >> 16];
    // The two formats differ only in the order of red and blue; green stays in the middle.
    out[3 * j] = (unsigned char)(tga ? b : r);
    out[3 * j + 1] = (unsigned char)g;
    out[3 * j + 2] = (unsigned char)(tga ? r : b);
  }
}

// The source lines are half the coded width and already at full height, so 4:2:0 chroma must pass
// through conv420to422 first.
void Decoder::conv422to444(const unsigned char *src, unsigned char *dst) {
  dsp->upsample_h(src, dst, Coded_Picture_Width >> 1, Coded_Picture_Height, base.is_mpeg2 != 0);
}

// Doubles each line from w to 2 * w samples. The weights of each filter add up to 256, so the
// rounded shift by 8 leaves flat areas unchanged: a run of 100 stays 100. The filters can
// overshoot, hence Clip.
void upsample_h_c(const unsigned char *src, unsigned char *dst, int w, int H, bool mpeg2) {
  const int W = 2 * w;
  // Repeats the edge sample for taps outside the line: with w = 360, index 362 reads sample 359
  // and index -2 reads sample 0.
  auto at = [w](const unsigned char *s, int i) { return (int)s[i < 0 ? 0 : (i > w - 1 ? w - 1 : i)]; };
  for (int line = 0; line < H; line++) {
    const unsigned char *s = src + (size_t)line * w;
    unsigned char *d = dst + (size_t)line * W;
    if (mpeg2) {
      for (int i = 0; i < w; i++) {
        // For MPEG-2, even outputs lie on the source samples and are copied; odd ones lie midway,
        // so their filter is symmetric.
        d[2 * i] = s[i];
        d[2 * i + 1] = Clip[(21 * (at(s, i - 2) + at(s, i + 3)) - 52 * (at(s, i - 1) + at(s, i + 2)) +
                             159 * (at(s, i) + at(s, i + 1)) + 128) >>
                            8];
      }
    } else {
      for (int i = 0; i < w; i++) {
        // Otherwise both outputs lie beside the source sample, one on each side, so neither is a
        // copy. The second filter is the first one mirrored around i.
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

// Passes the size of the 4:2:0 plane; the result has twice as many lines. progressive_frame
// decides whether neighbouring lines may be mixed or each field is filtered by itself.
void Decoder::conv420to422(const unsigned char *src, unsigned char *dst) {
  dsp->upsample_v(src, dst, Coded_Picture_Width >> 1, Coded_Picture_Height >> 1,
                 progressive_frame != 0);
}

// Works down one column at a time, turning h lines into 2 * h. As in upsample_h_c, the weights of
// each filter add up to 256, which keeps flat areas unchanged.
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
        // The bottom field uses the top field's weights in reverse order, since its lines sit at
        // the mirrored distances from the chroma samples.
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
  // The sizes must go back to zero with the pointers: grow_line looks only at rgb_size and would
  // otherwise hand out a null buffer.
  rgb_size = 0;
  std::free(u422);
  std::free(v422);
  std::free(u444);
  std::free(v444);
  u422 = v422 = u444 = v444 = nullptr;
  size422 = size444 = 0;
}

// ---------------------------------------------------------------------------
// The threaded writer

ThreadedFileWriter::ThreadedFileWriter(Decoder &d, int file_jobs, int buffers)
    : d_(d),
      base_env_(d.env),
      base_out_(d.out),
      base_sink_(d.sink),
      writer_(std::make_unique<Decoder>()),
      pool_(file_jobs > 0 ? file_jobs + 1 : 1),
      buffers_(static_cast<std::size_t>(buffers < 1 ? 1 : buffers)),
      holds_(buffers_.size(), 0) {
  // The writer thread gets a Decoder of its own, so writing never touches the state of the one
  // that decodes. Only the output settings are copied here; picture formats arrive with each
  // frame.
  Decoder &w = *writer_;
  w.env = &writer_env_;
  // Without file jobs handoff is left as it is, and store_yuv1 writes the files on the writer
  // thread.
  if (file_jobs > 0) w.handoff = &file_jobs_;
  w.out = base_out_;
  w.hooks = d.hooks;
  w.dsp = d.dsp;
  w.Output_Type = d.Output_Type;
  w.Frame_Store_Flag = d.Frame_Store_Flag;
  std::memcpy(w.Output_Picture_Filename, d.Output_Picture_Filename,
              sizeof w.Output_Picture_Filename);
  // Pushed in descending order so that back() hands out buffer 0 first.
  for (int i = static_cast<int>(buffers_.size()) - 1; i >= 0; i--) free_.push_back(i);
  // Started only after the writer's Decoder is set up, because run() uses it without a lock.
  thread_ = std::thread([this] { run(); });
  // From here on the decoder's break checks, text and frames come to this object. stop_thread puts
  // the old pointers back, so the Decoder must outlive this object.
  d.env = &decode_env_;
  d.out = &queued_out_;
  d.sink = this;
}

// Cancelling drops what is still queued. After finish() the thread is already joined and this has
// nothing left to write.
ThreadedFileWriter::~ThreadedFileWriter() { stop_thread(true); }

// A break is remembered once seen, so all threads agree on it afterwards. The lock keeps the
// decoding, writer and pool threads from querying base_env_ at the same time.
bool ThreadedFileWriter::break_seen() {
  if (stopped_) return true;
  std::lock_guard<std::mutex> lk(env_mutex_);
  if (!stopped_ && base_env_->stop_requested()) stopped_ = true;
  return stopped_;
}

bool ThreadedFileWriter::SideEnv::stop_requested() {
  // Each side has its own reason to stop besides a break: the decoding when the writer has failed,
  // the writer when it is cancelled.
  if (decoding_ ? w_.failed_.load() : w_.cancel_.load()) return true;
  return w_.break_seen();
}

void ThreadedFileWriter::SideEnv::log(const char *text) {
  // Messages of the decoding are queued to keep their place among the frames; those of the writer
  // are already in order and go out directly.
  if (decoding_)
    w_.text(text, std::strlen(text), true);
  else
    w_.base_env_->log(text);
}

bool ThreadedFileWriter::QueuedOut::write(const void *buf, std::size_t n) {
  w_.text(static_cast<const char *>(buf), n, false);
  // Reports success at once, as the real write happens later on the writer thread.
  return true;
}

// Text of the decoding, given out after the frames queued before it (and
// dropped once the writer has failed: one thread would never have printed
// it).
void ThreadedFileWriter::text(const char *p, std::size_t n, bool log) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (failed_ || cancel_) return;
    // Joins neighbouring text of the same kind into one item. A frame or the other kind of text in
    // between starts a new item, so the order is kept.
    if (!queue_.empty() && queue_.back().buffer < 0 && queue_.back().log == log) {
      queue_.back().text.append(p, n);
    } else {
      Item it;
      it.log = log;
      it.text.assign(p, n);
      queue_.push_back(std::move(it));
    }
  }
  work_.notify_one();
}

// Copies the picture into a free buffer and queues it, so the decoder may reuse its planes on
// return. When all buffers are in use it waits, which bounds both memory and the lead of the
// decoding.
void ThreadedFileWriter::frame(const DecodedFrame &f) {
  int b;
  {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      // The writer's error comes out of finish(); the decoding stops here.
      if (failed_) throw qv::break_exit();
      if (!free_.empty()) break;
      // The short timeout lets a break be noticed while no buffer comes free. The lock is dropped
      // for the check so that other threads can release buffers meanwhile.
      if (room_.wait_for(lk, std::chrono::milliseconds(20)) == std::cv_status::timeout) {
        lk.unlock();
        decode_env_.check_break();
        lk.lock();
      }
    }
    // Once taken off the list the buffer belongs to this thread until it is queued, so the copying
    // below needs no lock.
    b = free_.back();
    free_.pop_back();
  }

  Item it;
  it.buffer = b;
  it.frame_number = f.frame_number;
  it.format = d_.current_output_format();
  std::vector<unsigned char> &buf = buffers_[static_cast<std::size_t>(b)];
  if (d_.Output_Type == 0) {
    // The bytes of the .Y, .U and .V files of each part, one after another.
    stored_part parts[2];
    plane_part planes[2][3];
    const int n = d_.stored_parts(parts);
    // Adds up the visible samples only: a 720x576 4:2:0 frame needs 414720 + 2 * 103680 = 622080
    // bytes.
    std::size_t total = 0;
    for (int k = 0; k < n; k++) {
      d_.yuv_planes(parts[k], planes[k]);
      for (const plane_part &p : planes[k])
        if (p.width > 0 && p.height > 0) total += (std::size_t)p.width * (std::size_t)p.height;
    }
    // Buffers only grow, so after the largest picture no more allocation is needed.
    if (buf.size() < total) buf.resize(total);
    unsigned char *o = buf.data();
    for (int k = 0; k < n; k++)
      for (const plane_part &p : planes[k]) {
        if (p.width <= 0 || p.height <= 0) continue;
        const unsigned char *src = f.planes[p.plane] + p.offset;
        const std::size_t w = (std::size_t)p.width;
        if (p.incr == p.width) {
          std::memcpy(o, src, w * (std::size_t)p.height);
          o += w * (std::size_t)p.height;
        } else {
          for (int i = 0; i < p.height; i++, o += w) std::memcpy(o, src + (std::size_t)i * p.incr, w);
        }
      }
  } else {
    // The other writers convert and crop by themselves, so they get the complete coded planes,
    // packed in the order write_item expects.
    const std::size_t luma = (std::size_t)d_.Coded_Picture_Width * d_.Coded_Picture_Height,
                      chroma = (std::size_t)d_.Chroma_Width * d_.Chroma_Height;
    if (buf.size() < luma + 2 * chroma) buf.resize(luma + 2 * chroma);
    std::memcpy(buf.data(), f.planes[0], luma);
    std::memcpy(buf.data() + luma, f.planes[1], chroma);
    std::memcpy(buf.data() + luma + chroma, f.planes[2], chroma);
  }
  {
    std::lock_guard<std::mutex> lk(m_);
    queue_.push_back(std::move(it));
  }
  work_.notify_one();
}

// The file is filled on a pool thread; its frame buffer is held until then.
// A file handed over is filled even when the writer thread fails or is
// stopped later (one thread would have filled it before going on), except
// after a break.
void ThreadedFileWriter::FileJobs::write_and_close(std::unique_ptr<qv::ByteSink> file,
                                                   const unsigned char *p, std::size_t n) {
  const int b = w_.current_;
  auto name = w_.pending_names_.end();
  long number = 0;
  {
    std::lock_guard<std::mutex> lk(w_.m_);
    // Taken before the job is submitted, while the writer still has its own hold, so the buffer
    // cannot come free too early. With three planes handed over the count goes from 1 to 4, and
    // the last of four releases frees it.
    w_.holds_[static_cast<std::size_t>(b)]++;
    name = w_.pending_names_.insert(w_.opening_);
    number = w_.files_opened_;
    w_.pending_files_.insert(number);
  }
  // A unique_ptr capture would make the lambda move-only; shared ownership keeps it copyable.
  std::shared_ptr<qv::ByteSink> f(std::move(file));
  w_.pool_.submit([this, f, p, n, b, name, number](int) mutable {
    // After a break the data is skipped without counting as an error, but the file is still
    // closed.
    bool ok = !n || w_.break_seen() || f->write(p, n);
    // close() stands first so that it runs even when the write failed.
    ok = f->close() && ok;
    // The file object goes before the name leaves pending_names_, so a waiting before_open finds
    // the file finished.
    f.reset();
    {
      std::lock_guard<std::mutex> lk(w_.m_);
      // A failed write ends the run at the writer's next file, or at its
      // end; the first failed file in the order of opening is the one one
      // thread would have stopped at.
      if (!ok && (!w_.job_error_ || number < w_.job_error_file_)) {
        w_.job_error_ = std::make_exception_ptr(qv::Exit(1, "Couldn't write " + *name + "\n"));
        w_.job_error_file_ = number;
      }
      w_.pending_names_.erase(name);
      w_.pending_files_.erase(w_.pending_files_.find(number));
    }
    w_.written_.notify_all();
    // Must stay outside the block above, since release() locks m_ itself.
    w_.release(b);
  });
}

void ThreadedFileWriter::FileJobs::before_open(const char *name) {
  std::unique_lock<std::mutex> lk(w_.m_);
  w_.opening_ = name;
  // Two parts or frames can share a name; the later one must not open the file while a job is
  // still filling it.
  w_.written_.wait(lk, [&] { return w_.pending_names_.count(w_.opening_) == 0; });
  if (w_.job_error_) std::rethrow_exception(w_.job_error_);
  const long number = ++w_.files_opened_;
  // Only a pending file can still fail, so names older than the oldest pending one will not be
  // needed for removal. With files 5 and 7 pending and 9 being opened, names before 5 are dropped
  // and 5 to 9 remain.
  const long oldest = w_.pending_files_.empty() ? number : *w_.pending_files_.begin();
  while (!w_.opened_names_.empty() && w_.opened_names_.front().first < oldest)
    w_.opened_names_.pop_front();
  w_.opened_names_.emplace_back(number, w_.opening_);
}

// Text goes out only when the files before it are filled: after a failed
// file one thread would not have printed it.
void ThreadedFileWriter::wait_for_file_jobs() {
  std::unique_lock<std::mutex> lk(m_);
  written_.wait(lk, [&] { return pending_files_.empty(); });
  if (job_error_) std::rethrow_exception(job_error_);
}

// The failed file itself is kept, as the comparison is strict. opened_names_ is read without the
// lock, so the threads must have ended first.
void ThreadedFileWriter::remove_files_after(long file) {
  for (const auto &[number, name] : opened_names_)
    if (number > file) base_env_->files().remove(name);
}

void ThreadedFileWriter::release(int buffer) {
  {
    std::lock_guard<std::mutex> lk(m_);
    // Other holders remain, such as file jobs still reading from the buffer.
    if (--holds_[static_cast<std::size_t>(buffer)] > 0) return;
    free_.push_back(buffer);
  }
  room_.notify_one();
}

void ThreadedFileWriter::write_item(const Item &it) {
  if (it.buffer < 0) {
    // Also raises a job's failure, in which case the text below is not printed.
    wait_for_file_jobs();
    if (it.log)
      base_env_->log(it.text.c_str());
    else
      base_out_->write(it.text.data(), it.text.size());
    return;
  }
  Decoder &w = *writer_;
  w.set_output_format(it.format);
  // Tells write_and_close which buffer the file's bytes lie in, so that it can take a hold on it.
  current_ = it.buffer;
  unsigned char *b = buffers_[static_cast<std::size_t>(it.buffer)].data();
  if (w.Output_Type == 0) {
    // With laid_out set, store_yuv1 reads from that pointer instead, so these three serve only as
    // arguments.
    unsigned char *planes[3] = {b, b, b};
    w.laid_out = b;
    w.Write_Frame(planes, it.frame_number);
    w.laid_out = nullptr;
  } else {
    const std::size_t luma = (std::size_t)w.Coded_Picture_Width * w.Coded_Picture_Height,
                      chroma = (std::size_t)w.Chroma_Width * w.Chroma_Height;
    unsigned char *planes[3] = {b, b + luma, b + luma + chroma};
    w.Write_Frame(planes, it.frame_number);
  }
}

void ThreadedFileWriter::run() {
  for (;;) {
    Item it;
    {
      std::unique_lock<std::mutex> lk(m_);
      work_.wait(lk, [this] { return cancel_ || ending_ || !queue_.empty(); });
      // Cancelling leaves at once, even with items queued; ending alone leaves only when the queue
      // is empty, so finish() can drain it.
      if (cancel_ || queue_.empty()) return;
      it = std::move(queue_.front());
      queue_.pop_front();
      // The writer's own hold, set before write_item so that file jobs add to it.
      if (it.buffer >= 0) holds_[static_cast<std::size_t>(it.buffer)] = 1;
    }
    // An exception leaving a thread function would terminate the program, so it is stored for
    // finish() to rethrow.
    try {
      write_item(it);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lk(m_);
        error_ = std::current_exception();
        // Lets finish() tell whether the writer or a file job failed on the earlier file.
        error_file_ = files_opened_;
        failed_ = true;
      }
      // Wakes a frame() call waiting for a buffer, which then sees failed_ and stops the decoding.
      room_.notify_all();
      return;
    }
    if (it.buffer >= 0) release(it.buffer);
  }
}

// The order matters: the writer thread is joined first because it may submit jobs until its end,
// then the pool is drained, and only then are the decoder's pointers restored. A repeated call
// finds no thread to join.
void ThreadedFileWriter::stop_thread(bool cancel) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (cancel) cancel_ = true;
    ending_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The file jobs catch nothing that could come out here.
  pool_.wait();
  d_.env = base_env_;
  d_.out = base_out_;
  d_.sink = base_sink_;
}

void ThreadedFileWriter::finish(std::exception_ptr failure) {
  // After a break nothing more is written; after any other end the frames
  // and text before it are.
  bool stop = false;
  if (failure) {
    try {
      // Rethrowing is the way to look at the type of an exception held by an exception_ptr.
      std::rethrow_exception(failure);
    } catch (const qv::Exit &e) {
      stop = e.status() == qv::break_exit().status();
    } catch (...) {
    }
  }
  stop_thread(stop);
  // A file job's failure comes first unless the writer thread failed on
  // an earlier file.  The files made after the failed one go again.
  if (job_error_ && !stopped_ && (!error_ || job_error_file_ < error_file_ ||
                              error_ == job_error_)) {
    // If file 12 failed while 13 to 15 were already opened, those three are removed, leaving what
    // a single thread would have left.
    remove_files_after(job_error_file_);
    std::rethrow_exception(job_error_);
  }
  // The writer's error comes before the decoding's, because frame() throws a break exit merely as
  // a consequence of the writer's failure.
  if (error_) std::rethrow_exception(error_);
  if (job_error_) std::rethrow_exception(job_error_);
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// YUV4MPEG2 (-o6): the stream header, then "FRAME" and the three planes of
// each frame, cropped to the picture (chroma planes rounded up for odd
// sizes).

namespace {

// Euclid's algorithm; a zero b returns a unchanged.
long long gcd_of(long long a, long long b) {
  while (b) {
    long long t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Sample (pixel) aspect ratio of MPEG-1 pel aspect ratio codes 1..14, as
// height/width of a sample times 10000 (ISO/IEC 11172-2 Table 2-D.2.1).
const int mpeg1_pel_aspect[15] = {0,    10000, 6735, 7031, 7615, 8055, 8437, 8935,
                                  9157, 9815,  10255, 10695, 10950, 11575, 12015};

}  // namespace

// The interlacing of the stream header: progressive, or the field order
// of the first frame (tools reading YUV4MPEG2 refuse the "mixed" header).
char Decoder::y4m_interlacing() const {
  // Asked for the stream header and again for each frame, so that store_y4m can mark frames that
  // differ from the header.
  if (progressive_sequence || progressive_frame) return 'p';
  return frame_top_field_first ? 't' : 'b';
}

std::string Decoder::y4m_stream_header() const {
  // Frame rate: frame_rate_code, times (n + 1) / (d + 1) of the MPEG-2
  // frame rate extension.
  long long num = 0, den = 0;
  // Any other code leaves the rate at 0:0 in the header.
  if (frame_rate_code >= 1 && frame_rate_code <= 8) {
    num = frame_rate_fractions[frame_rate_code].num;
    den = frame_rate_fractions[frame_rate_code].den;
    if (base.is_mpeg2) {
      // The extension fields are stored less one: n = 1 and d = 0 double the rate, while zeros
      // leave it as it is.
      num *= frame_rate_extension_n + 1;
      den *= frame_rate_extension_d + 1;
    }
    const long long g = gcd_of(num, den);
    num /= g, den /= g;
  }
  // Sample aspect ratio: from the display aspect and the display size in
  // MPEG-2, from the pel aspect code in MPEG-1; 0:0 when unknown.
  long long an = 0, ad = 0;
  if (base.is_mpeg2) {
    static const int dar[5][2] = {{0, 0}, {1, 1}, {4, 3}, {16, 9}, {221, 100}};
    // The display size is optional; without it the picture size is used.
    const int dw = display_horizontal_size > 0 ? display_horizontal_size : horizontal_size;
    const int dh = display_vertical_size > 0 ? display_vertical_size : vertical_size;
    if (aspect_ratio_information == 1) {
      an = ad = 1;
    } else if (aspect_ratio_information >= 2 && aspect_ratio_information <= 4) {
      // Sample aspect is display aspect times height over width. For 4:3 at 720x576 this gives 4 *
      // 576 : 3 * 720 = 2304:2160, reduced below to 16:15.
      an = (long long)dar[aspect_ratio_information][0] * dh;
      ad = (long long)dar[aspect_ratio_information][1] * dw;
    }
  } else if (aspect_ratio_information >= 1 && aspect_ratio_information <= 14) {
    // The table holds height over width, so the ratio is turned around: code 2 gives 10000:6735,
    // reduced to 2000:1347.
    an = 10000;
    ad = mpeg1_pel_aspect[aspect_ratio_information];
  }
  if (an && ad) {
    const long long g = gcd_of(an, ad);
    an /= g, ad /= g;
  }
  const char *chroma = chroma_format == CHROMA444 ? "444" : chroma_format == CHROMA422 ? "422"
                                                                                     : "420mpeg2";
  char h[160];
  std::snprintf(h, sizeof h, "YUV4MPEG2 W%d H%d F%lld:%lld I%c A%lld:%lld C%s\n", horizontal_size,
                vertical_size, num, den, y4m_interlacing(), an, ad, chroma);
  return h;
}

// The first call opens the output and writes the stream header; later calls append to the same
// open sink. It writes straight to that sink and does not use obfr.
void Decoder::store_y4m(unsigned char *src[]) {
  env->check_break();
  if (!y4m_out) {
    if (std::strcmp(Output_Picture_Filename, "-") == 0) {
      y4m_out = std::make_unique<qv::FdSink>(1, false);
      outfile_name = "(standard output)";
    } else {
      y4m_out = env->files().open_write(Output_Picture_Filename);
      if (!y4m_out) {
        std::snprintf(Error_Text, sizeof Error_Text, "Couldn't create %.200s\n",
                      Output_Picture_Filename);
        Error(Error_Text);
      }
      outfile_name = Output_Picture_Filename;
    }
    // Kept for the later frames: the size must not change, and the interlacing decides whether a
    // frame needs its own tag.
    y4m_width = horizontal_size;
    y4m_height = vertical_size;
    y4m_header = y4m_stream_header();
    y4m_header_interlacing = y4m_interlacing();
    if (!y4m_out->write(y4m_header.data(), y4m_header.size())) output_write_error();
  } else if (horizontal_size != y4m_width || vertical_size != y4m_height) {
    // Pushes out the frames already accepted before the error ends the run.
    y4m_out->flush();
    std::snprintf(Error_Text, sizeof Error_Text,
                  "picture size changes from %dx%d to %dx%d: a YUV4MPEG2 file keeps one size\n",
                  y4m_width, y4m_height, horizontal_size, vertical_size);
    Error(Error_Text);
  }
  // A frame coded otherwise than the header says carries its own
  // interlacing: presentation (1 progressive, t or b first), temporal and
  // chroma sampling.
  const char mine = y4m_interlacing();
  const char *tag = mine == y4m_header_interlacing ? "FRAME\n"
                    : mine == 'p'                  ? "FRAME I1pp\n"
                    : mine == 't'                  ? "FRAME Itii\n"
                                                   : "FRAME Ibii\n";
  bool ok = y4m_out->write(tag, std::strlen(tag));
  // Rounds up so that an odd last column or line keeps its chroma: a width of 719 gives 360 chroma
  // samples.
  const int cw = chroma_format == CHROMA444 ? horizontal_size : (horizontal_size + 1) >> 1;
  const int ch = chroma_format == CHROMA420 ? (vertical_size + 1) >> 1 : vertical_size;
  for (int cc = 0; cc < 3 && ok; cc++) {
    const int w = cc ? cw : horizontal_size, hgt = cc ? ch : vertical_size;
    // Lines are stored at the coded width but written at the visible one, which does the cropping.
    const int stride = cc ? Chroma_Width : Coded_Picture_Width;
    for (int y = 0; y < hgt && ok; y++)
      ok = y4m_out->write(src[cc] + (std::size_t)y * stride, (std::size_t)w);
  }
  // Flushing after each frame lets a reader on a pipe get whole frames promptly, and shows a write
  // failure at the frame it belongs to.
  if (!ok || !y4m_out->flush()) output_write_error();
}


}  // namespace dec
