/*
 * Builds a prediction for the current picture by enlarging a lower-layer picture read from one or
 * two files per component. Spatial_Prediction checks the sizes first, reads all three components
 * into llframe0 and llframe1, then resamples each into current_frame. Interlaced input keeps its
 * even lines in one buffer and its odd lines in the other, both at frame positions, and
 * Deinterlace fills the gaps before resampling. The vertical pass leaves samples scaled by 16 in
 * lltmp, which each component reuses, and the horizontal pass removes the scale.
 */
#include "decoder/spatscal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "common/fname.h"
#include "decoder/decoder.h"

namespace dec {

[[noreturn]] void Decoder::open_failed(const char *name) {
  throw qv::Exit(255, std::string("Couldn't open lower layer picture file ") + name + "\n");
}

namespace {

// A lower-layer file read byte by byte, each byte after the break check.
// A file that cannot be read (a directory) or ends before the picture does
// is reported as a missing one is.
class lower_layer_file {
 public:
  lower_layer_file(Decoder &d, const char *name) : env_(*d.env), name_(name) {
    env_.check_break();
    source_ = env_.files().open_read(name);
    // open_failed throws, so past this line source_ is never null and get() need not test it.
    if (!source_) d.open_failed(name);
  }
  unsigned char get() {
    env_.check_break();
    // Both counters start at 0, so the first call already refills. A negative length is a read
    // error and zero is the end of the file; either one throws, so buf_ is never indexed without
    // data.
    if (pos_ == len_) {
      len_ = source_->read(buf_, sizeof buf_);
      pos_ = 0;
      if (len_ < 0)
        throw qv::Exit(255, "Couldn't read lower layer picture file " + name_ + "\n");
      if (len_ == 0)
        throw qv::Exit(255, "Lower layer picture file " + name_ + " is shorter than its picture\n");
    }
    return buf_[pos_++];
  }
  void get_row(unsigned char *row, int n) {
    for (int x = 0; x < n; x++) row[x] = get();
  }

 private:
  qv::Env &env_;
  std::string name_;
  std::unique_ptr<qv::ByteSource> source_;
  unsigned char buf_[4096];
  long pos_ = 0, len_ = 0;
};

}  // namespace

// Lower-layer file name for a component: pattern with the frame number and
// (field-wise) a letter, then the component suffix.
void Decoder::lower_layer_name(char *name, int comp, char letter) {
  static const char *const suffix[3] = {".Y", ".U", ".V"};
  char base_name[256];
  const char *why = nullptr;
  if (!qv_pattern_ok(Lower_Layer_Picture_Filename, -1, true, &why)) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "Unusable lower layer file name pattern \"%.100s\": %.90s\n",
                  Lower_Layer_Picture_Filename, why);
    Error(Error_Text);
  }
  // Two bytes are held back so that the two-character suffix still fits into the 256 bytes that
  // name must provide.
  if (!qv_format_name(base_name, sizeof base_name - 2, Lower_Layer_Picture_Filename,
                      True_Framenum, letter))
    Error("Lower layer file name too long\n");
  std::snprintf(name, 256, "%s%s", base_name, suffix[comp]);
}

// Reads `lines` lines of lw samples, placing line i at row first + i * step
// of the plane.  Missing samples read as 255, the end-of-file byte.
void Decoder::read_lines(const char *name, unsigned char *plane, int lw, int lines, int first, int step) {
  lower_layer_file f(*this, name);
  for (int i = 0; i < lines; i++) f.get_row(plane + (size_t)(first + i * step) * lw, lw);
}

// Stream values that would make the resampling leave its buffers are
// refused rather than followed.
void Decoder::check_lower_layer_geometry() {
  const int lw = lower_layer_prediction_horizontal_size;
  const int lh = lower_layer_prediction_vertical_size;
  const int hm = horizontal_subsampling_factor_m, hn = horizontal_subsampling_factor_n;
  const int vm = vertical_subsampling_factor_m, vn = vertical_subsampling_factor_n;
  // Sizes of at least 2 keep the halved chroma sizes at 1 or more, and positive factors keep the
  // divisions below valid.
  bool ok = lw >= 2 && lh >= 2 && hm > 0 && hn > 0 && vm > 0 && vn > 0 && llframe0[0] &&
            llframe1[0] && lltmp;
  if (ok) {
    // Only luminance is measured, as chroma has half the width and height and needs less. A
    // 360x288 picture with vn/vm = 2/1 needs 360 * 576 = 207360 entries of lltmp. The casts make
    // the products size_t, not int.
    const size_t need_frame = (size_t)lw * lh;
    const size_t need_tmp = (size_t)lw * ((size_t)lh * vn / vm);
    ok = need_frame <= llframe_size && need_tmp <= lltmp_size;
  }
  if (!ok) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "unusable lower layer geometry (%dx%d, factors %d/%d %d/%d)\n", lw, lh, hm, hn,
                  vm, vn);
    Error(Error_Text);
  }
}

void Decoder::Read_Lower_Layer_Component_Framewise(int comp, int lw, int lh) {
  char name[256];
  lower_layer_name(name, comp, 'f');
  if (lower_layer_progressive_frame) {
    read_lines(name, llframe0[comp], lw, lh, 0, 1);
    return;
  }
  // Interlaced: even file lines to the even lines of llframe0, odd lines to
  // the odd lines of llframe1.
  lower_layer_file f(*this, name);
  // j is both the file line and the buffer row, so each buffer has gaps at the other parity until
  // Deinterlace fills them.
  for (int j = 0; j < lh; j++)
    f.get_row(((j & 1) ? llframe1[comp] : llframe0[comp]) + (size_t)j * lw, lw);
}

void Decoder::Read_Lower_Layer_Component_Fieldwise(int comp, int lw, int lh) {
  char name[256];
  if (lower_layer_progressive_frame) {
    lower_layer_name(name, comp, 'f');
    read_lines(name, llframe0[comp], lw, lh, 0, 1);
    return;
  }
  // Each field file holds half the lines. With lh = 288, the 144 lines of the first go to rows 0,
  // 2, 4 and so on, those of the second to rows 1, 3, 5.
  lower_layer_name(name, comp, 'a');
  read_lines(name, llframe0[comp], lw, lh >> 1, 0, 2);
  lower_layer_name(name, comp, 'b');
  read_lines(name, llframe1[comp], lw, lh >> 1, 1, 2);
}

void Decoder::Spatial_Prediction() {
  // Must come before the reads, which write lw * lh samples into the buffers without a test of
  // their own.
  check_lower_layer_geometry();
  const int lw = lower_layer_prediction_horizontal_size;
  const int lh = lower_layer_prediction_vertical_size;
  for (int comp = 0; comp < 3; comp++) {
    int cw = comp ? lw >> 1 : lw, ch = comp ? lh >> 1 : lh;
    if (Frame_Store_Flag)
      Read_Lower_Layer_Component_Framewise(comp, cw, ch);
    else
      Read_Lower_Layer_Component_Fieldwise(comp, cw, ch);
  }

  // The prediction covers the whole frame, so it is placed from the frame's
  // first line even when the picture being decoded is a bottom field.
  const int aperture_luma = picture_structure != FRAME_PICTURE;
  // The smaller of display and coded size bounds each plane, so the prediction stays inside the
  // coded picture.
  for (int comp = 0; comp < 3; comp++) {
    unsigned char *dst = current_frame[comp];
    int stride = comp ? Chroma_Width : Coded_Picture_Width;
    if (picture_structure == BOTTOM_FIELD) dst -= stride;
    if (comp == 0) {
      Make_Spatial_Prediction_Frame(
          progressive_frame, lower_layer_progressive_frame, llframe0[0], llframe1[0], lltmp, dst,
          lower_layer_horizontal_offset, lower_layer_vertical_offset, lw, lh,
          std::min(horizontal_size, Coded_Picture_Width),
          std::min(vertical_size, Coded_Picture_Height), vertical_subsampling_factor_m,
          vertical_subsampling_factor_n, horizontal_subsampling_factor_m,
          horizontal_subsampling_factor_n, aperture_luma, stride);
    } else {
      // Chroma takes half the offsets, rounded toward zero, and always the two-line average in
      // Deinterlace, whatever the picture structure.
      Make_Spatial_Prediction_Frame(
          progressive_frame, lower_layer_progressive_frame, llframe0[comp], llframe1[comp], lltmp,
          dst, lower_layer_horizontal_offset / 2, lower_layer_vertical_offset / 2, lw >> 1,
          lh >> 1, std::min(horizontal_size >> 1, Chroma_Width),
          std::min(vertical_size >> 1, Chroma_Height), vertical_subsampling_factor_m,
          vertical_subsampling_factor_n, horizontal_subsampling_factor_m,
          horizontal_subsampling_factor_n, 1, stride);
    }
  }
}

// Fills tmp with the vertically resampled picture, then copies the part overlapping the w x h
// destination through the horizontal pass. Progressive input uses fld0 alone, a progressive target
// one completed field, and an interlaced target both.
void Decoder::Make_Spatial_Prediction_Frame(int progressive_frame, int llprogressive_frame,
                                   unsigned char *fld0, unsigned char *fld1, short *tmp,
                                   unsigned char *dst, int ll_h_offset, int ll_v_offset, int lw,
                                   int lh, int w, int h, int vm, int vn, int hm, int hn,
                                   int aperture, int dst_stride) {
  // Upsampled size of the lower-layer picture.
  const int uw = (int)((long)lw * hn / hm);
  const int uh = (int)((long)lh * vn / vm);

  if (llprogressive_frame) {
    Subsample_Vertical(fld0, tmp, lw, lh, uh, vm, vn, 0, 1);
  } else if (progressive_frame) {
    // The selected field keeps its own lines and gets the missing ones interpolated: the even rows
    // of fld1 here, the odd rows of fld0 otherwise.
    if (lower_layer_deinterlaced_field_select) {
      Deinterlace(fld1, fld0, 0, lw, lh, aperture);
      Subsample_Vertical(fld1, tmp, lw, lh, uh, vm, vn, 0, 1);
    } else {
      Deinterlace(fld0, fld1, 1, lw, lh, aperture);
      Subsample_Vertical(fld0, tmp, lw, lh, uh, vm, vn, 0, 1);
    }
  } else {
    // Each call reads only original lines of the other buffer, never those just interpolated, so
    // the two calls do not influence each other.
    Deinterlace(fld0, fld1, 1, lw, lh, aperture);
    Deinterlace(fld1, fld0, 0, lw, lh, aperture);
    // Even rows of tmp come from fld0 and odd rows from fld1; together the two calls fill every
    // row.
    Subsample_Vertical(fld0, tmp, lw, lh, uh, vm, vn, 0, 2);
    Subsample_Vertical(fld1, tmp, lw, lh, uh, vm, vn, 1, 2);
  }

  // Placement of the upsampled picture in the destination.
  int rows, skip_rows = 0;
  // A positive offset moves the destination down and shortens the copy: uh = 576, h = 480 and
  // offset 100 leave 380 rows.
  if (ll_v_offset >= 0) {
    dst += (size_t)std::min(ll_v_offset, h) * dst_stride;
    rows = std::min(uh, h - ll_v_offset);
  } else {
    // A negative offset drops upsampled rows from the top instead: with offset -96, rows 96 to 575
    // fill a height of 480.
    skip_rows = -ll_v_offset;
    rows = std::min(std::max(uh + ll_v_offset, 0), h);
  }
  int cols, x0 = 0;
  if (ll_h_offset >= 0) {
    dst += std::min(ll_h_offset, w);
    cols = std::min(uw, w - ll_h_offset);
  } else {
    // The skipped columns are passed on as x0 and not added to the pointer, because source
    // position and weights depend on the absolute upsampled column.
    x0 = -ll_h_offset;
    cols = std::min(std::max(uw + ll_h_offset, 0), w);
  }
  // An offset that leaves no overlap ends here, before a source address beyond the filled rows is
  // formed.
  if (rows <= 0 || cols <= 0) return;
  Subsample_Horizontal(tmp + (size_t)skip_rows * lw, dst, x0, cols, lw, dst_stride, rows, hm, hn);
}

// Interpolates rows j0, j0 + 2 and so on of fld_x in place from its rows of the other parity,
// which stay unchanged. With aperture set, fld_y is not read.
void Deinterlace(unsigned char *fld_x, const unsigned char *fld_y, int j0, int lx, int ly,
                 int aperture) {
  auto line = [ly](int j) { return j < 0 ? 0 : (j > ly - 1 ? ly - 1 : j); };
  for (int j = j0; j < ly; j += 2) {
    unsigned char *p = fld_x + (size_t)j * lx;
    // At the top and bottom edge the single neighbour serves as both a and b; the clamp in line()
    // matters only for a one-line picture.
    const unsigned char *a = fld_x + (size_t)line(j == 0 ? j + 1 : j - 1) * lx;
    const unsigned char *b = fld_x + (size_t)line(j == ly - 1 ? j - 1 : j + 1) * lx;
    if (aperture) {
      for (int i = 0; i < lx; i++) p[i] = (unsigned char)((a[i] + b[i] + 1) >> 1);
    } else {
      const unsigned char *c0 = fld_y + (size_t)j * lx;
      const unsigned char *cm = fld_y + (size_t)(j < 2 ? j : j - 2) * lx;
      const unsigned char *cp = fld_y + (size_t)(j >= ly - 2 ? j : j + 2) * lx;
      for (int i = 0; i < lx; i++) {
        // The weights 8, 8, 2, -1, -1 add up to 16. The fld_y part cancels where that field is
        // flat and otherwise adds its vertical detail: a = b = 100, c0 = 110 and cm = cp = 90 give
        // 1640, hence 103. The result can leave 0..255, so it goes through Clip.
        int v = 8 * (a[i] + b[i]) + 2 * c0[i] - cm[i] - cp[i];
        p[i] = Clip[v >= 0 ? (v + 8) >> 4 : (v + 7) >> 4];
      }
    }
  }
}

// Output row j lies at source position j * m / n, split into row k and a fraction f in sixteenths.
// For m/n = 2/3, row 2 gives y = 4, k = 1, f = 5, so the weights are 11 and 5. Results are 16
// times the sample, at most 4080, and fit a short.
void Subsample_Vertical(const unsigned char *s, short *d, int lx, int lys, int lyd, int m, int n,
                        int j0, int dj) {
  for (int j = j0; j < lyd; j += dj) {
    int y = j * m;
    int k = y / n;
    int f = (16 * (y - k * n) + n / 2) / n;
    const unsigned char *s1 = s + (size_t)k * lx;
    // The last source row has no successor and is blended with itself. As lyd is lys * n / m
    // rounded down, k stays below lys.
    const unsigned char *s2 = k >= lys - 1 ? s1 : s1 + lx;
    short *row = d + (size_t)j * lx;
    for (int i = 0; i < lx; i++) row[i] = (short)((16 - f) * s1[i] + f * s2[i]);
  }
}

void Subsample_Horizontal(const short *s, unsigned char *d, int x0, int lx, int lxs, int lxd,
                          int ly, int m, int n) {
  // Works column by column, since k and f are the same for all rows of a column; lxs and lxd step
  // the pointers down.
  for (int i = 0; i < lx; i++) {
    int xs = (x0 + i) * m;
    int k = xs / n;
    int f = (16 * (xs - k * n) + n / 2) / n;
    const short *p1 = s + k;
    const short *p2 = k >= lxs - 1 ? p1 : p1 + 1;
    unsigned char *q = d + i;
    for (int j = 0; j < ly; j++) {
      // Both passes together scale by 256, which the shift by 8 removes with rounding: a flat 100
      // arrives as 1600, becomes 25600 and returns as 100.
      int v = (16 - f) * p1[0] + f * p2[0];
      *q = (unsigned char)(v >= 0 ? (v + 128) >> 8 : (v + 127) >> 8);
      p1 += lxs;
      p2 += lxs;
      q += lxd;
    }
  }
}

}  // namespace dec
