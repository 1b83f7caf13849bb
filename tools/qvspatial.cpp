// qvspatial: writes test streams of a spatially scalable enhancement layer
// (ISO/IEC 13818-2 spatial scalability) together with the lower-layer
// pictures they are predicted from, and the pictures a decoder must
// reconstruct from them.
//
// The lower layer is not coded: its decoded pictures are given as files
// (what qv_vidunpack reads with -l).  The enhancement layer is one
// sequence of I then P frames (optionally with B frames in between, or
// coded as field pictures), whose macroblocks are drawn from the
// macroblock types of Tables B-5 to B-7 according to the mode:
//   intra    only intra macroblocks: the lower layer does not matter;
//   spatial  only spatial prediction without residual (class 4, and
//            skipped macroblocks in I pictures);
//   mixed    every type of the tables: motion compensated, with and without
//            spatial-temporal weight codes, class 4, intra, skipped,
//            with residual and quantiser changes.
// Macroblocks not wholly inside the upsampled lower-layer picture are only
// given types that do not use the spatial prediction.
//
// The expected reconstruction is computed here with our own model of the
// enhancement decoding: upsampling of the lower layer (deinterlacing,
// vertical and horizontal linear interpolation in 1/16 steps), temporal
// prediction with half-sample interpolation, the spatial-temporal weights
// per field, residual through the encoder's inverse quantiser and the
// shared inverse DCT.  It is written framewise, horizontal_size x
// vertical_size, 4:2:0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fname.h"
#include "common/idct.h"
#include "common/tables.h"
#include "encoder/fdctref.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/putmpg.h"
#include "encoder/putvlc.h"
#include "encoder/quantize.h"

namespace {

// The encoder whose bit writer and block coder the tool drives.
enc::Encoder &enc_obj() {
  static qv::Env env;
  static enc::Encoder e(env);
  return e;
}

}  // namespace

namespace {

void usage(std::FILE *f) {
  std::fputs(
      "usage: qvspatial [options] STREAM LOWER RECON\n"
      "Writes a spatially scalable enhancement-layer stream to STREAM, the\n"
      "lower-layer pictures to LOWER (pattern: frame number, then for field-wise\n"
      "files a %c for the letter f, a or b; .Y/.U/.V appended) and the expected\n"
      "decoded pictures to RECON (pattern with the frame number; .Y/.U/.V).\n"
      "  -w N        enhancement width (default 64)\n"
      "  -h N        enhancement height (default 48)\n"
      "  -r HM/HN,VM/VN  subsampling factors m/n (default 1/2,1/2)\n"
      "  -l WxH      lower-layer size (default from the size and the factors)\n"
      "  -o X,Y      lower_layer_horizontal_offset, _vertical_offset (default 0,0)\n"
      "  -i          interlaced lower layer (lower_layer_progressive_frame 0)\n"
      "  -d N        lower_layer_deinterlaced_field_select (default 0)\n"
      "  -e          interlaced enhancement (progressive_frame 0, field/frame\n"
      "              motion and DCT)\n"
      "  -F          framewise lower-layer files (default fieldwise)\n"
      "  -m MODE     intra, spatial or mixed (default mixed)\n"
      "  -n N        number of frames (default 4)\n"
      "  -t N        spatial_temporal_weight_code_table_index 0..3 of every picture\n"
      "              (default: 1, 2, 3, 0, 1, ... by coding position)\n"
      "  -B          B pictures between the references\n"
      "  -P N        field pictures, 1 top field first, 2 bottom field first\n"
      "              (implies -e; P fields predict from either field)\n"
      "  -s N        seed (default 1)\n"
      "  -v          print the macroblock types used (counts per type)\n"
      "  -X LW,LH,HM,HN,VM,VN  write these values into the sequence scalable\n"
      "              extension instead of the real ones (streams a decoder must\n"
      "              refuse; the pictures written are those of the real values)\n",
      f);
}

[[noreturn]] void fail(const std::string &msg) {
  std::fprintf(stderr, "qvspatial: %s\n", msg.c_str());
  std::exit(1);
}

// Macroblock type bits, as in the standard's columns.
constexpr int IN = 1, PA = 2, BW = 4, FW = 8, QU = 16, WC = 32, SP = 64;

struct TypeCode {
  int type;
  const char *bits;
};

// Table B-5: I pictures of a spatial enhancement layer.
const TypeCode kTypesI[] = {
    {PA | SP, "1"}, {QU | PA | SP, "01"}, {IN, "0011"}, {QU | IN, "0010"}, {SP, "0001"},
};
// Table B-6: P pictures.
const TypeCode kTypesP[] = {
    {FW | PA, "10"},           {FW | PA | WC, "011"},      {PA, "0000100"},
    {PA | WC, "000111"},       {FW, "0010"},               {IN, "0000111"},
    {FW | WC, "0011"},         {QU | FW | PA, "010"},      {QU | PA, "000100"},
    {QU | IN, "0000110"},      {QU | FW | PA | WC, "11"},  {QU | PA | WC, "000101"},
    {WC, "000110"},            {PA | SP, "0000101"},       {QU | PA | SP, "0000010"},
    {SP, "0000011"},
};
// Table B-7: B pictures.
const TypeCode kTypesB[] = {
    {FW | BW, "10"},           {FW | BW | PA, "11"},       {BW, "010"},
    {BW | PA, "011"},          {FW, "0010"},               {FW | PA, "0011"},
    {BW | WC, "000110"},       {BW | PA | WC, "000111"},   {FW | WC, "000100"},
    {FW | PA | WC, "000101"},  {IN, "0000110"},            {QU | FW | BW | PA, "0000111"},
    {QU | FW | PA, "0000100"}, {QU | BW | PA, "0000101"},  {QU | IN, "00000100"},
    {QU | FW | PA | WC, "00000101"}, {QU | BW | PA | WC, "000001100"},
    {SP, "000001110"},         {QU | PA | SP, "000001101"}, {PA | SP, "000001111"},
};

// Macroblocks written, by picture type and macroblock type (skipped: 128).
int type_count[4][129];

void put_type(int pict_type, int type) {
  type_count[pict_type][type]++;
  const TypeCode *t = pict_type == 1 ? kTypesI : pict_type == 2 ? kTypesP : kTypesB;
  size_t n = pict_type == 1 ? std::size(kTypesI) : pict_type == 2 ? std::size(kTypesP)
                                                                   : std::size(kTypesB);
  for (size_t i = 0; i < n; i++) {
    if (t[i].type != type) continue;
    for (const char *p = t[i].bits; *p; p++) enc_obj().putbits(*p - '0', 1);
    return;
  }
  fail("internal: macroblock type without a code");
}

// Spatial weights (0 temporal only, 1 half and half, 2 spatial only) of the
// top and bottom field by spatial_temporal_weight_code_table_index 1..3 and
// the 2-bit code (ISO/IEC 13818-2 Table 7-21, weights doubled).
const int kWeights[3][4][2] = {
    {{0, 2}, {0, 1}, {1, 2}, {1, 1}},
    {{2, 0}, {1, 0}, {2, 1}, {1, 1}},
    {{2, 0}, {2, 1}, {1, 2}, {1, 1}},
};

struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (std::uint32_t)((z ^ (z >> 31)) >> 32);
  }
  int range(int lo, int hi) { return lo + (int)(next() % (std::uint32_t)(hi - lo + 1)); }
};

struct Options {
  int width = 64, height = 48;
  int hm = 1, hn = 2, vm = 1, vn = 2;
  int lw = -1, lh = -1;
  int ox = 0, oy = 0;
  bool ll_interlaced = false, enh_interlaced = false, framewise = false, bpics = false;
  int field_pictures = 0;  // 0 frame pictures, 1 top field first, 2 bottom first
  int field_select = 0;
  std::string mode = "mixed";
  int frames = 4;
  int table_index = -1;
  std::uint64_t seed = 1;
  std::string stream, lower, recon;
  bool verbose = false;
  bool raw = false;
  int raw_values[6] = {0, 0, 0, 0, 0, 0};
};

Options opt;

// Geometry of the enhancement layer.
int W0, H0;           // horizontal_size, vertical_size
int W, H, C, CH;      // coded luminance and chroma sizes
int mb_w, mb_h;

using Plane = std::vector<std::uint8_t>;
struct Picture {
  Plane p[3];
};

int clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// ---------------------------------------------------------------------------
// Lower layer

// Lower-layer picture k: lw x lh luminance, (lw/2) x (lh/2) chroma.
Picture lower_picture(int k) {
  Picture pic;
  Rng rng{opt.seed * 7919 + (std::uint64_t)k * 104729};
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? opt.lw >> 1 : opt.lw, h = cc ? opt.lh >> 1 : opt.lh;
    pic.p[cc].resize((size_t)w * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        // A gradient that moves with k, with texture and noise, so that
        // every sample and every field line differs.
        int v = 40 + (x * 160) / (w > 1 ? w : 1) + ((y * 7 + k * 11 + cc * 30) % 40) +
                (((x + 2 * y) & 4) ? 12 : -12) + rng.range(-10, 10);
        pic.p[cc][(size_t)y * w + x] = (std::uint8_t)clip255(v);
      }
  }
  return pic;
}

void write_bytes(const std::string &name, const std::uint8_t *data, size_t n) {
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f || std::fwrite(data, 1, n, f) != n || std::fclose(f) != 0) fail("cannot write " + name);
}

std::string pattern_name(const std::string &pattern, int k, char letter, const char *suffix) {
  char buf[256];
  if (!qv_format_name(buf, sizeof buf - 3, pattern.c_str(), k, letter))
    fail("unusable file name pattern " + pattern);
  return std::string(buf) + suffix;
}

void write_lower(int k, const Picture &pic) {
  static const char *suffix[3] = {".Y", ".U", ".V"};
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? opt.lw >> 1 : opt.lw, h = cc ? opt.lh >> 1 : opt.lh;
    const Plane &p = pic.p[cc];
    if (opt.framewise || !opt.ll_interlaced) {
      write_bytes(pattern_name(opt.lower, k, 'f', suffix[cc]), p.data(), p.size());
      continue;
    }
    // Fieldwise, interlaced: the top field (even lines) as letter a, the
    // bottom field (odd lines) as letter b, h/2 lines each.
    for (int parity = 0; parity < 2; parity++) {
      Plane field;
      for (int i = 0; i < h / 2; i++) {
        size_t y = 2 * (size_t)i + parity;
        field.insert(field.end(), p.begin() + y * w, p.begin() + (y + 1) * w);
      }
      write_bytes(pattern_name(opt.lower, k, parity ? 'b' : 'a', suffix[cc]), field.data(),
                  field.size());
    }
  }
}

// The upsampled lower layer as placed in the enhancement picture: for
// every destination sample its value and whether the upsampled picture
// covers it.
struct Spatial {
  Plane v[3];
  std::vector<std::uint8_t> covered[3];
};

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Fills the missing lines (parity `missing`) of a field of the lower layer:
// from its own neighbours (aperture 1) or with the frame filter that also
// uses the other field (aperture 0).
void complete_field(std::vector<int> &f, const std::vector<int> &other, int w, int h,
                    int missing, bool aperture) {
  auto at = [&](const std::vector<int> &a, int y, int x) { return a[(size_t)y * w + x]; };
  std::vector<int> out = f;
  for (int y = missing; y < h; y += 2)
    for (int x = 0; x < w; x++) {
      int ya = y == 0 ? 1 : y - 1, yb = y == h - 1 ? y - 1 : y + 1;
      ya = std::clamp(ya, 0, h - 1);
      yb = std::clamp(yb, 0, h - 1);
      int a = at(f, ya, x), b = at(f, yb, x);
      if (aperture) {
        out[(size_t)y * w + x] = (a + b + 1) / 2;
      } else {
        int c0 = at(other, y, x);
        int cm = at(other, y < 2 ? y : y - 2, x);
        int cp = at(other, y >= h - 2 ? y : y + 2, x);
        int v = 8 * (a + b) + 2 * c0 - cm - cp;
        // Division by 16 rounding to nearest: halves go up for positive
        // sums and down for negative ones.
        out[(size_t)y * w + x] = clip255(floor_div(v >= 0 ? v + 8 : v + 7, 16));
      }
    }
  f = out;
}

// Linear interpolation weight (in 1/16) and integer position of output
// sample j for the factor m/n.
void position(int j, int m, int n, int *k, int *frac) {
  int y = j * m;
  *k = y / n;
  *frac = (16 * (y - *k * n) + n / 2) / n;
}

Spatial upsample(const Picture &low) {
  Spatial s;
  for (int cc = 0; cc < 3; cc++) {
    const int lw = cc ? opt.lw >> 1 : opt.lw, lh = cc ? opt.lh >> 1 : opt.lh;
    const int dw = cc ? W0 >> 1 : W0, dh = cc ? H0 >> 1 : H0;
    const int ox = cc ? opt.ox / 2 : opt.ox, oy = cc ? opt.oy / 2 : opt.oy;
    const int uw = lw * opt.hn / opt.hm, uh = lh * opt.vn / opt.vm;
    // Field pictures interpolate within the field; frame pictures use the
    // frame filter for luminance.
    const bool aperture = cc != 0 || opt.field_pictures != 0;

    std::vector<int> frame(low.p[cc].begin(), low.p[cc].end());
    // The lower-layer frame(s) each vertical output line is taken from.
    std::vector<int> top = frame, bottom = frame;
    if (opt.ll_interlaced) {
      complete_field(top, frame, lw, lh, 1, aperture);     // top field to a frame
      complete_field(bottom, frame, lw, lh, 0, aperture);  // bottom field to a frame
    }
    // Vertical stage: uh lines of lw values in 1/16.
    std::vector<int> vert((size_t)uh * lw);
    for (int j = 0; j < uh; j++) {
      const std::vector<int> *src = &frame;
      if (opt.ll_interlaced) {
        if (!opt.enh_interlaced)
          src = opt.field_select ? &bottom : &top;
        else
          src = (j & 1) ? &bottom : &top;
      }
      int k, f;
      position(j, opt.vm, opt.vn, &k, &f);
      int k2 = k >= lh - 1 ? k : k + 1;
      for (int x = 0; x < lw; x++)
        vert[(size_t)j * lw + x] = (16 - f) * (*src)[(size_t)k * lw + x] +
                                   f * (*src)[(size_t)k2 * lw + x];
    }
    s.v[cc].assign((size_t)dw * dh, 0);
    s.covered[cc].assign((size_t)dw * dh, 0);
    for (int y = 0; y < dh; y++)
      for (int x = 0; x < dw; x++) {
        int uy = y - oy, ux = x - ox;
        if (uy < 0 || uy >= uh || ux < 0 || ux >= uw) continue;
        int k, f;
        position(ux, opt.hm, opt.hn, &k, &f);
        int k2 = k >= lw - 1 ? k : k + 1;
        int v = (16 - f) * vert[(size_t)uy * lw + k] + f * vert[(size_t)uy * lw + k2];
        s.v[cc][(size_t)y * dw + x] = (std::uint8_t)((v + 128) >> 8);
        s.covered[cc][(size_t)y * dw + x] = 1;
      }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Enhancement source pictures (for the intra and residual content)

Picture source_picture(int k) {
  Picture pic;
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? C : W, h = cc ? CH : H;
    pic.p[cc].resize((size_t)w * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        int v = 128 + ((x * 5 + y * 3 + k * 9 + cc * 50) % 90) - 45 + (((x ^ y) & 8) ? 30 : -30);
        pic.p[cc][(size_t)y * w + x] = (std::uint8_t)clip255(v);
      }
  }
  return pic;
}

// ---------------------------------------------------------------------------
// Stream writing helpers

void startcode(unsigned code) {
  enc_obj().alignbits();
  enc_obj().putbits((int)code, 32);
}

void put_sequence_headers() {
  startcode(0x1B3);
  enc_obj().putbits(W0 & 0xFFF, 12);
  enc_obj().putbits(H0 & 0xFFF, 12);
  enc_obj().putbits(1, 4);     // aspect ratio: square samples
  enc_obj().putbits(3, 4);     // 25 frames/s
  enc_obj().putbits(2500, 18);  // bit rate in 400 bit/s
  enc_obj().putbits(1, 1);
  enc_obj().putbits(112, 10);  // vbv buffer size
  enc_obj().putbits(0, 1);     // constrained parameters
  enc_obj().putbits(0, 1);     // default intra matrix
  enc_obj().putbits(0, 1);     // default non-intra matrix

  startcode(0x1B5);  // sequence extension
  enc_obj().putbits(1, 4);
  enc_obj().putbits(0x26, 8);  // Spatial profile, High-1440 level
  enc_obj().putbits(opt.enh_interlaced ? 0 : 1, 1);
  enc_obj().putbits(1, 2);  // 4:2:0
  enc_obj().putbits(W0 >> 12, 2);
  enc_obj().putbits(H0 >> 12, 2);
  enc_obj().putbits(0, 12);
  enc_obj().putbits(1, 1);
  enc_obj().putbits(0, 8);
  enc_obj().putbits(0, 1);  // low_delay
  enc_obj().putbits(0, 2);
  enc_obj().putbits(0, 5);

  startcode(0x1B5);  // sequence scalable extension
  enc_obj().putbits(5, 4);
  enc_obj().putbits(1, 2);  // spatial scalability
  enc_obj().putbits(1, 4);  // layer_id
  const int *v = opt.raw_values;
  const int real[6] = {opt.lw, opt.lh, opt.hm, opt.hn, opt.vm, opt.vn};
  if (!opt.raw) v = real;
  enc_obj().putbits(v[0], 14);
  enc_obj().putbits(1, 1);
  enc_obj().putbits(v[1], 14);
  enc_obj().putbits(v[2], 5);
  enc_obj().putbits(v[3], 5);
  enc_obj().putbits(v[4], 5);
  enc_obj().putbits(v[5], 5);

  startcode(0x1B8);  // group of pictures, closed, time code 0
  enc_obj().putbits(0, 1);
  enc_obj().putbits(0, 5);
  enc_obj().putbits(0, 6);
  enc_obj().putbits(1, 1);
  enc_obj().putbits(0, 6);
  enc_obj().putbits(0, 6);
  enc_obj().putbits(1, 1);
  enc_obj().putbits(0, 1);
}

constexpr int FCODE = 2;  // f_code of every motion vector (range -32..31)

void put_picture_headers(int tref, int type, int table_index, int display, int structure) {
  startcode(0x100);
  enc_obj().putbits(tref, 10);
  enc_obj().putbits(type, 3);
  enc_obj().putbits(0xFFFF, 16);
  if (type >= 2) {
    enc_obj().putbits(0, 1);
    enc_obj().putbits(7, 3);
  }
  if (type == 3) {
    enc_obj().putbits(0, 1);
    enc_obj().putbits(7, 3);
  }
  enc_obj().putbits(0, 1);  // extra_bit_picture

  startcode(0x1B5);  // picture coding extension
  enc_obj().putbits(8, 4);
  int ff = type >= 2 ? FCODE : 15, bf = type == 3 ? FCODE : 15;
  enc_obj().putbits(ff, 4);
  enc_obj().putbits(ff, 4);
  enc_obj().putbits(bf, 4);
  enc_obj().putbits(bf, 4);
  enc_obj().putbits(0, 2);  // intra_dc_precision 8 bits
  enc_obj().putbits(structure, 2);
  enc_obj().putbits(opt.enh_interlaced && structure == 3 ? 1 : 0, 1);  // top_field_first
  enc_obj().putbits(opt.enh_interlaced ? 0 : 1, 1);  // frame_pred_frame_dct
  enc_obj().putbits(0, 1);                           // concealment vectors
  enc_obj().putbits(0, 1);                           // q_scale_type
  enc_obj().putbits(0, 1);                           // intra_vlc_format
  enc_obj().putbits(0, 1);                           // alternate_scan
  enc_obj().putbits(0, 1);                           // repeat_first_field
  enc_obj().putbits(opt.enh_interlaced ? 0 : 1, 1);  // chroma_420_type
  enc_obj().putbits(opt.enh_interlaced ? 0 : 1, 1);  // progressive_frame
  enc_obj().putbits(0, 1);                           // composite_display_flag

  startcode(0x1B5);  // picture spatial scalable extension
  enc_obj().putbits(9, 4);
  enc_obj().putbits(display & 1023, 10);
  enc_obj().putbits(1, 1);
  enc_obj().putbits(opt.ox & 0x7FFF, 15);
  enc_obj().putbits(1, 1);
  enc_obj().putbits(opt.oy & 0x7FFF, 15);
  enc_obj().putbits(table_index, 2);
  enc_obj().putbits(opt.ll_interlaced ? 0 : 1, 1);
  enc_obj().putbits(opt.field_select, 1);
}

// One motion vector component as a difference to its predictor.
void put_mv_component(int delta) {
  const int r_size = FCODE - 1;
  if (delta == 0) {
    enc_obj().putmotioncode(0);
    return;
  }
  int a = (delta < 0 ? -delta : delta) - 1;
  int code = (a >> r_size) + 1;
  enc_obj().putmotioncode(delta < 0 ? -code : code);
  enc_obj().putbits(a & ((1 << r_size) - 1), r_size);
}

// ---------------------------------------------------------------------------
// Reconstruction model

const unsigned char kNonIntraMatrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Half-sample prediction of a w x h block from a reference plane seen with
// line distance lx from `base`, at integer position (x, y) plus the vector
// (dx, dy) in half samples; written with row step `ostep` into out.
void predict_block(const Plane &ref, size_t base, int lx, int w, int h, int x, int y, int dx,
                   int dy, int *out, int ostep) {
  int xi = x + (dx >> 1), yi = y + (dy >> 1), xh = dx & 1, yh = dy & 1;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) {
      auto s = [&](int a, int b) { return (int)ref[base + (size_t)(yi + j + b) * lx + xi + i + a]; };
      int p;
      if (!xh && !yh)
        p = s(0, 0);
      else if (!xh)
        p = (s(0, 0) + s(0, 1) + 1) >> 1;
      else if (!yh)
        p = (s(0, 0) + s(1, 0) + 1) >> 1;
      else
        p = (s(0, 0) + s(1, 0) + s(0, 1) + s(1, 1) + 2) >> 2;
      out[j * ostep + i] = p;
    }
}

// A vector component is kept only when the block it points at, with its
// interpolation neighbour, lies inside the reference.
bool inside(int pos, int d, int size, int limit) {
  int start = pos + (d >> 1);
  return start >= 0 && start + size + (d & 1) <= limit;
}

int half_toward_zero(int v) { return v / 2; }

struct Motion {
  bool field = false;  // field prediction (frame pictures of an interlaced layer)
  bool half = false;   // 16x8 prediction (field pictures)
  // [field, or 16x8 half, or 0][x, y]; field vectors in field units
  int mv[2][2] = {{0, 0}, {0, 0}};
  int sel[2] = {0, 1};
};

// Temporal prediction of macroblock (mbx, mby) into luma[16*16], chroma
// cb/cr[8*8], frame line order.
void temporal_prediction(const Picture &ref, int mbx, int mby, const Motion &m, int luma[256],
                         int cb[64], int cr[64]) {
  int bx = 16 * mbx, by = 16 * mby;
  int *chroma[2] = {cb, cr};
  if (!m.field) {
    predict_block(ref.p[0], 0, W, 16, 16, bx, by, m.mv[0][0], m.mv[0][1], luma, 16);
    int cdx = half_toward_zero(m.mv[0][0]), cdy = half_toward_zero(m.mv[0][1]);
    for (int c = 0; c < 2; c++)
      predict_block(ref.p[c + 1], 0, C, 8, 8, bx / 2, by / 2, cdx, cdy, chroma[c], 8);
    return;
  }
  for (int f = 0; f < 2; f++) {
    predict_block(ref.p[0], (size_t)m.sel[f] * W, 2 * W, 16, 8, bx, by / 2, m.mv[f][0],
                  m.mv[f][1], luma + 16 * f, 32);
    int cdx = half_toward_zero(m.mv[f][0]), cdy = half_toward_zero(m.mv[f][1]);
    for (int c = 0; c < 2; c++)
      predict_block(ref.p[c + 1], (size_t)m.sel[f] * C, 2 * C, 8, 4, bx / 2, by / 4, cdx, cdy,
                    chroma[c] + 8 * f, 16);
  }
}

bool motion_ok(const Motion &m, int mbx, int mby) {
  int bx = 16 * mbx, by = 16 * mby;
  for (int f = 0; f < (m.field ? 2 : 1); f++) {
    int dx = m.mv[f][0], dy = m.mv[f][1];
    int cdx = half_toward_zero(dx), cdy = half_toward_zero(dy);
    if (!m.field) {
      if (!inside(bx, dx, 16, W) || !inside(by, dy, 16, H)) return false;
      if (!inside(bx / 2, cdx, 8, C) || !inside(by / 2, cdy, 8, CH)) return false;
    } else {
      if (!inside(bx, dx, 16, W) || !inside(by / 2, dy, 8, H / 2)) return false;
      if (!inside(bx / 2, cdx, 8, C) || !inside(by / 4, cdy, 4, CH / 2)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Picture coder

struct Coder {
  Rng rng;
  Picture cur;          // reconstruction of the picture being coded (coded size)
  const Picture *fwd = nullptr, *bwd = nullptr;
  const Spatial *sp = nullptr;
  const Picture *src = nullptr;
  int pict_type = 1, table_index = 0;
  int structure = 3;    // 1 top field, 2 bottom field, 3 frame picture
  bool second = false;  // second field of a frame
  int qcode = 8;        // current quantiser_scale_code
  int pmv[2][2][2];     // [r][s][t]
  int prev_type = 0;    // type of the previous coded macroblock of the slice

  // Frame prediction of a skipped macroblock in a B picture: the previous
  // macroblock's directions with the first vectors of each.
  // (Field pictures: from the field of the same parity.)
  bool b_skip_ok(int mbx, int mby) const {
    if ((prev_type & IN) || !(prev_type & (FW | BW))) return false;
    for (int s = 0; s < 2; s++) {
      if (!(prev_type & (s ? BW : FW))) continue;
      Motion m;
      m.mv[0][0] = pmv[0][s][0];
      m.mv[0][1] = pmv[0][s][1];
      if (field_picture() ? !field_motion_ok(mbx, mby, m.mv[0][0], m.mv[0][1])
                          : !motion_ok(m, mbx, mby))
        return false;
    }
    return true;
  }

  int pick(const std::vector<int> &v) { return v[rng.next() % v.size()]; }

  int parity() const { return structure == 2 ? 1 : 0; }
  bool field_picture() const { return structure != 3; }
  int mb_rows() const { return field_picture() ? mb_h / 2 : mb_h; }
  // Frame line of line j of macroblock row mby (block height bs).
  int frame_row(int bs, int mby, int j) const {
    return field_picture() ? 2 * (bs * mby + j) + parity() : bs * mby + j;
  }

  // Block n (0..5) of the macroblock: position of its first sample in the
  // plane and its row step.
  void block_place(int n, int mbx, int mby, int dct_type, int *cc, size_t *off, int *step) {
    if (field_picture()) {
      *cc = n < 4 ? 0 : n - 3;
      int w = n < 4 ? W : C;
      int x = n < 4 ? 16 * mbx + 8 * (n & 1) : 8 * mbx;
      int row = n < 4 ? frame_row(16, mby, 8 * (n >> 1)) : frame_row(8, mby, 0);
      *off = (size_t)row * w + x;
      *step = 2 * w;
      return;
    }
    if (n < 4) {
      *cc = 0;
      int x = 16 * mbx + 8 * (n & 1);
      if (dct_type) {
        *off = (size_t)(16 * mby + (n >> 1)) * W + x;
        *step = 2 * W;
      } else {
        *off = (size_t)(16 * mby + 8 * (n >> 1)) * W + x;
        *step = W;
      }
    } else {
      *cc = n == 4 ? 1 : 2;
      *off = (size_t)(8 * mby) * C + 8 * mbx;
      *step = C;
    }
  }

  void code_intra_mb(int mbx, int mby, int dct_type) {
    int mquant = 2 * qcode;
    for (int n = 0; n < 6; n++) {
      int cc, step;
      size_t off;
      block_place(n, mbx, mby, dct_type, &cc, &off, &step);
      short blk[64], q[64];
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) blk[8 * j + i] = (short)(src->p[cc][off + (size_t)j * step + i] - 128);
      enc::fdct(blk);
      enc_obj().quant_intra(blk, q, 0, default_intra_quantizer_matrix, mquant);
      enc_obj().putintrablk(q, cc);
      enc_obj().iquant_intra(q, blk, 0, default_intra_quantizer_matrix, mquant);
      idct(blk);
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++)
          cur.p[cc][off + (size_t)j * step + i] = (std::uint8_t)clip255(blk[8 * j + i] + 128);
    }
  }

  // Random residual levels for the blocks of cbp; writes them when `put`.
  void residual_levels(int cbp, short levels[6][64]) {
    std::memset(levels, 0, sizeof(short) * 6 * 64);
    for (int n = 0; n < 6; n++) {
      if (!(cbp & (32 >> n))) continue;
      int count = rng.range(1, 4);
      for (int c = 0; c < count; c++) {
        int pos = zig_zag_scan[rng.range(0, 20)];
        int level = rng.range(1, 3) * (rng.next() & 1 ? 1 : -1);
        levels[n][pos] = (short)level;
      }
    }
  }

  // Prediction plus residual into cur.  pred: luma 16x16 and chroma 8x8 in
  // frame line order.
  void reconstruct(int mbx, int mby, int dct_type, const int luma[256], const int cb[64],
                   const int cr[64], short levels[6][64]) {
    // Prediction first, then the residual block by block.
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++)
        cur.p[0][(size_t)frame_row(16, mby, j) * W + 16 * mbx + i] = (std::uint8_t)luma[16 * j + i];
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        cur.p[1][(size_t)frame_row(8, mby, j) * C + 8 * mbx + i] = (std::uint8_t)cb[8 * j + i];
        cur.p[2][(size_t)frame_row(8, mby, j) * C + 8 * mbx + i] = (std::uint8_t)cr[8 * j + i];
      }
    int mquant = 2 * qcode;
    for (int n = 0; n < 6; n++) {
      int cc, step;
      size_t off;
      block_place(n, mbx, mby, dct_type, &cc, &off, &step);
      short blk[64];
      // Every block goes through dequantisation (mismatch control
      // included) and the inverse transform, also an empty one.
      enc_obj().iquant_non_intra(levels[n], blk, kNonIntraMatrix, mquant);
      idct(blk);
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
          std::uint8_t &d = cur.p[cc][off + (size_t)j * step + i];
          d = (std::uint8_t)clip255(d + blk[8 * j + i]);
        }
    }
  }

  Motion random_motion(int mbx, int mby, bool field) {
    Motion m;
    m.field = field;
    for (int f = 0; f < (m.field ? 2 : 1); f++) {
      m.mv[f][0] = rng.range(-9, 9);
      m.mv[f][1] = rng.range(-9, 9);
      if (m.field) m.sel[f] = (int)(rng.next() & 1);
    }
    if (!motion_ok(m, mbx, mby)) {
      // Fall back component by component, then to the zero vector.
      for (int f = 0; f < 2; f++) m.mv[f][1] = 0;
      if (!motion_ok(m, mbx, mby))
        for (int f = 0; f < 2; f++) m.mv[f][0] = 0;
    }
    return m;
  }

  void put_vectors(const Motion &m, int s, int count) {
    if (!m.field) {
      put_mv_component(m.mv[0][0] - pmv[0][s][0]);
      put_mv_component(m.mv[0][1] - pmv[0][s][1]);
      for (int r = 0; r < 2; r++) {
        pmv[r][s][0] = m.mv[0][0];
        pmv[r][s][1] = m.mv[0][1];
      }
      return;
    }
    if (count == 1) {
      // One vector for the one field that is predicted temporally.
      enc_obj().putbits(m.sel[0], 1);
      put_mv_component(m.mv[0][0] - pmv[0][s][0]);
      put_mv_component(m.mv[0][1] - (pmv[0][s][1] >> 1));
      for (int r = 0; r < 2; r++) {
        pmv[r][s][0] = m.mv[0][0];
        pmv[r][s][1] = m.mv[0][1] * 2;
      }
      return;
    }
    for (int r = 0; r < 2; r++) {
      enc_obj().putbits(m.sel[r], 1);
      put_mv_component(m.mv[r][0] - pmv[r][s][0]);
      put_mv_component(m.mv[r][1] - (pmv[r][s][1] >> 1));
      pmv[r][s][0] = m.mv[r][0];
      pmv[r][s][1] = m.mv[r][1] * 2;
    }
  }

  // Types allowed for a macroblock of the current picture.
  std::vector<int> candidates(bool covered) {
    std::vector<int> v;
    if (opt.mode == "intra") {
      v = {IN, QU | IN};
    } else if (opt.mode == "spatial") {
      v = {SP};
      if (pict_type == 1) v.push_back(-1);  // skipped: spatial prediction only
    } else if (pict_type == 1) {
      v = covered ? std::vector<int>{PA | SP, QU | PA | SP, IN, QU | IN, SP, -1}
                  : std::vector<int>{IN, QU | IN};
    } else {
      const TypeCode *t = pict_type == 2 ? kTypesP : kTypesB;
      size_t n = pict_type == 2 ? std::size(kTypesP) : std::size(kTypesB);
      for (size_t i = 0; i < n; i++)
        if (covered || !(t[i].type & (WC | SP))) v.push_back(t[i].type);
      v.push_back(-1);
    }
    return v;
  }

  void code_picture(int display) {
    if (!second)
      for (int cc = 0; cc < 3; cc++) cur.p[cc].assign(cc ? (size_t)C * CH : (size_t)W * H, 0);
    for (int mby = 0; mby < mb_rows(); mby++) {
      startcode(0x101 + (unsigned)mby);
      qcode = 8;
      enc_obj().putbits(qcode, 5);
      enc_obj().putbits(0, 1);  // extra_bit_slice
      std::memset(pmv, 0, sizeof pmv);
      prev_type = 0;
      enc_obj().dc_dct_pred[0] = enc_obj().dc_dct_pred[1] = enc_obj().dc_dct_pred[2] = 0;
      int last_coded = -1;
      for (int mbx = 0; mbx < mb_w; mbx++) {
        bool covered = sp && covered_mb(mbx, mby);
        std::vector<int> types = candidates(covered);
        int type = pick(types);
        // The first and the last macroblock of a slice are coded; in B
        // pictures a skipped macroblock repeats the previous one's frame
        // prediction, which must have motion and stay inside the pictures.
        while (type < 0 && (mbx == 0 || mbx == mb_w - 1 || (pict_type == 3 && !b_skip_ok(mbx, mby))))
          type = pick(types);
        if (type < 0) {
          skipped_mb(mbx, mby);
          continue;
        }
        enc_obj().putaddrinc(mbx - last_coded);
        last_coded = mbx;
        coded_mb(mbx, mby, type);
        prev_type = type;
      }
    }
    (void)display;
  }

  // True when the spatial prediction is defined for the whole macroblock.
  bool covered_mb(int mbx, int mby) const {
    for (int cc = 0; cc < 3; cc++) {
      int bs = cc ? 8 : 16, dw = cc ? W0 >> 1 : W0, dh = cc ? H0 >> 1 : H0;
      for (int j = 0; j < bs; j++)
        for (int i = 0; i < bs; i++) {
          int x = bs * mbx + i, y = frame_row(bs, mby, j);
          if (x >= dw || y >= dh || !sp->covered[cc][(size_t)y * dw + x]) return false;
        }
    }
    return true;
  }

  // Field picture prediction of macroblock (mbx, mby) from field `sel` of
  // ref with vector (dx, dy) in field half samples.
  static void field_picture_prediction(const Picture &ref, int sel, int mbx, int mby, int dx,
                                       int dy, int luma[256], int cb[64], int cr[64]) {
    predict_block(ref.p[0], (size_t)sel * W, 2 * W, 16, 16, 16 * mbx, 16 * mby, dx, dy, luma, 16);
    int cdx = half_toward_zero(dx), cdy = half_toward_zero(dy);
    predict_block(ref.p[1], (size_t)sel * C, 2 * C, 8, 8, 8 * mbx, 8 * mby, cdx, cdy, cb, 8);
    predict_block(ref.p[2], (size_t)sel * C, 2 * C, 8, 8, 8 * mbx, 8 * mby, cdx, cdy, cr, 8);
  }

  static bool field_motion_ok(int mbx, int mby, int dx, int dy) {
    return inside(16 * mbx, dx, 16, W) && inside(16 * mby, dy, 16, H / 2) &&
           inside(8 * mbx, half_toward_zero(dx), 8, C) &&
           inside(8 * mby, half_toward_zero(dy), 8, CH / 2);
  }

  // The reference of field select sel: the first field of this frame for
  // the second field of a P frame when sel names the other parity, else the
  // forward reference.
  const Picture &field_reference(int sel) const {
    return (pict_type == 2 && second && sel != parity()) ? cur : *fwd;
  }

  // Spatial prediction (where covered) of a macroblock in frame line order.
  void spatial_mb(int mbx, int mby, int luma[256], int cb[64], int cr[64]) {
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        int x = 16 * mbx + i, y = frame_row(16, mby, j);
        luma[16 * j + i] = (sp && x < W0 && y < H0) ? sp->v[0][(size_t)y * W0 + x] : 0;
      }
    int *ch[2] = {cb, cr};
    for (int c = 0; c < 2; c++)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
          int x = 8 * mbx + i, y = frame_row(8, mby, j);
          ch[c][8 * j + i] =
              (sp && x < (W0 >> 1) && y < (H0 >> 1)) ? sp->v[c + 1][(size_t)y * (W0 >> 1) + x] : 0;
        }
  }

  // Combination of temporal prediction t with the spatial one s by the
  // weight of each line's field.
  static void combine(int *t, const int *s, int w, int rows, const int weight[2]) {
    for (int j = 0; j < rows; j++)
      for (int i = 0; i < w; i++) {
        int &p = t[w * j + i];
        int wt = weight[j & 1];
        if (wt == 1)
          p = (s[w * j + i] + p + 1) >> 1;
        else if (wt == 2)
          p = s[w * j + i];
      }
  }

  void skipped_mb(int mbx, int mby) {
    type_count[pict_type][128]++;
    enc_obj().dc_dct_pred[0] = enc_obj().dc_dct_pred[1] = enc_obj().dc_dct_pred[2] = 0;
    int luma[256], cb[64], cr[64];
    short levels[6][64] = {};
    if (pict_type == 1) {
      spatial_mb(mbx, mby, luma, cb, cr);
    } else if (pict_type == 3) {
      Motion mf, mb;
      mf.sel[0] = mb.sel[0] = parity();
      mf.mv[0][0] = pmv[0][0][0];
      mf.mv[0][1] = pmv[0][0][1];
      mb.mv[0][0] = pmv[0][1][0];
      mb.mv[0][1] = pmv[0][1][1];
      int zero[2] = {0, 0};
      bidirectional(prev_type, mf, mb, luma, cb, cr, mbx, mby, zero);
    } else {
      // P: zero vector from the reference.
      std::memset(pmv, 0, sizeof pmv);
      if (field_picture())
        field_picture_prediction(*fwd, parity(), mbx, mby, 0, 0, luma, cb, cr);
      else
        temporal_prediction(*fwd, mbx, mby, Motion{}, luma, cb, cr);
    }
    reconstruct(mbx, mby, 0, luma, cb, cr, levels);
  }

  // Temporal prediction of direction s (0 forward, 1 backward): frame
  // pictures by m (frame or field motion); field pictures from field
  // m.sel[0] with vector m.mv[0], or per 16x8 half from m.sel[h], m.mv[h].
  void direction(int s, const Motion &m, int mbx, int mby, int luma[256], int cb[64],
                 int cr[64]) const {
    auto ref = [&](int sel) -> const Picture & {
      if (s) return *bwd;
      return pict_type == 2 && field_picture() ? field_reference(sel) : *fwd;
    };
    if (!field_picture()) {
      temporal_prediction(ref(0), mbx, mby, m, luma, cb, cr);
      return;
    }
    if (!m.half) {
      field_picture_prediction(ref(m.sel[0]), m.sel[0], mbx, mby, m.mv[0][0], m.mv[0][1], luma,
                               cb, cr);
      return;
    }
    for (int h = 0; h < 2; h++) {
      const Picture &r = ref(m.sel[h]);
      int dx = m.mv[h][0], dy = m.mv[h][1];
      predict_block(r.p[0], (size_t)m.sel[h] * W, 2 * W, 16, 8, 16 * mbx, 16 * mby + 8 * h, dx, dy,
                    luma + 16 * 8 * h, 16);
      int cdx = half_toward_zero(dx), cdy = half_toward_zero(dy);
      predict_block(r.p[1], (size_t)m.sel[h] * C, 2 * C, 8, 4, 8 * mbx, 8 * mby + 4 * h, cdx, cdy,
                    cb + 8 * 4 * h, 8);
      predict_block(r.p[2], (size_t)m.sel[h] * C, 2 * C, 8, 4, 8 * mbx, 8 * mby + 4 * h, cdx, cdy,
                    cr + 8 * 4 * h, 8);
    }
  }

  // B picture prediction: forward and/or backward, the first combined with
  // the spatial prediction by the weights, a second averaged with it.
  void bidirectional(int type, const Motion &mf, const Motion &mb, int luma[256], int cb[64],
                     int cr[64], int mbx, int mby, const int weight[2]) {
    int sl[256], scb[64], scr[64];
    spatial_mb(mbx, mby, sl, scb, scr);
    if ((type & FW) && (type & BW)) {
      int bl[256], bcb[64], bcr[64];
      direction(0, mf, mbx, mby, luma, cb, cr);
      direction(1, mb, mbx, mby, bl, bcb, bcr);
      for (int i = 0; i < 256; i++) luma[i] = (luma[i] + bl[i] + 1) >> 1;
      for (int i = 0; i < 64; i++) {
        cb[i] = (cb[i] + bcb[i] + 1) >> 1;
        cr[i] = (cr[i] + bcr[i] + 1) >> 1;
      }
      if (weight[0] || weight[1]) fail("internal: weighted bidirectional macroblock");
      return;
    }
    direction((type & FW) ? 0 : 1, (type & FW) ? mf : mb, mbx, mby, luma, cb, cr);
    combine(luma, sl, 16, 16, weight);
    combine(cb, scb, 8, 8, weight);
    combine(cr, scr, 8, 8, weight);
  }

  void coded_mb(int mbx, int mby, int type) {
    put_type(pict_type, type);
    int weight[2] = {0, 0};
    if (type & WC) {
      if (table_index == 0) {
        weight[0] = weight[1] = 1;
      } else {
        int code = (int)(rng.next() & 3);
        enc_obj().putbits(code, 2);
        weight[0] = kWeights[table_index - 1][code][0];
        weight[1] = kWeights[table_index - 1][code][1];
      }
    } else if (type & SP) {
      weight[0] = weight[1] = 2;
    }
    // A field picture has one weight: the first of the pair.
    if (field_picture()) weight[1] = weight[0];
    const bool intra = type & IN;
    // Class 2 and 3 (one field spatial only) take a single field vector.
    const bool one_field = (weight[0] == 2) != (weight[1] == 2);

    Motion m, mb;  // forward, backward
    if (field_picture() && (type & (FW | BW))) {
      // Field pictures: field prediction (one field vector with its field
      // select per direction) or 16x8 prediction (one per half).
      bool half = rng.next() & 1;
      for (Motion *d : {&m, &mb}) {
        d->half = half;
        for (int h = 0; h < (half ? 2 : 1); h++) {
          d->sel[h] = (int)(rng.next() & 1);
          d->mv[h][0] = rng.range(-9, 9);
          d->mv[h][1] = rng.range(-9, 9);
          if (!field_motion_ok(mbx, mby, d->mv[h][0], d->mv[h][1])) d->mv[h][1] = 0;
          if (!field_motion_ok(mbx, mby, d->mv[h][0], d->mv[h][1])) d->mv[h][0] = 0;
        }
      }
      enc_obj().putbits(half ? 2 : 1, 2);
    } else if (type & (FW | BW)) {
      // One motion type for both directions.
      bool field = opt.enh_interlaced && (rng.next() & 1);
      if (type & FW) m = random_motion(mbx, mby, field);
      if (type & BW) mb = random_motion(mbx, mby, field);
      if (opt.enh_interlaced) enc_obj().putbits(field ? 1 : 2, 2);  // motion type
    }
    for (Motion *d : {&m, &mb}) {
      if (!(one_field && d->field)) continue;
      // The vector applies to the field that is predicted temporally.
      int f = weight[0] == 2 ? 1 : 0;
      d->mv[0][0] = d->mv[1][0] = d->mv[f][0];
      d->mv[0][1] = d->mv[1][1] = d->mv[f][1];
      d->sel[0] = d->sel[1] = d->sel[f];
    }
    int dct_type = 0;
    if (opt.enh_interlaced && !field_picture() && (type & (IN | PA))) {
      dct_type = (int)(rng.next() & 1);
      enc_obj().putbits(dct_type, 1);
    }
    if (type & QU) {
      qcode = rng.range(3, 14);
      enc_obj().putbits(qcode, 5);
    }
    if (field_picture()) {
      for (int s = 0; s < 2; s++) {
        if (!(type & (s ? BW : FW))) continue;
        const Motion &d = s ? mb : m;
        for (int r = 0; r < (d.half ? 2 : 1); r++) {
          enc_obj().putbits(d.sel[r], 1);
          put_mv_component(d.mv[r][0] - pmv[r][s][0]);
          put_mv_component(d.mv[r][1] - pmv[r][s][1]);
        }
        // One vector is also the predictor of the second.
        for (int r = 0; r < 2; r++) {
          pmv[r][s][0] = d.mv[d.half ? r : 0][0];
          pmv[r][s][1] = d.mv[d.half ? r : 0][1];
        }
      }
    } else {
      if (type & FW) put_vectors(m, 0, one_field ? 1 : 2);
      if (type & BW) put_vectors(mb, 1, one_field ? 1 : 2);
    }

    if (intra) {
      code_intra_mb(mbx, mby, dct_type);
      std::memset(pmv, 0, sizeof pmv);
      return;
    }
    enc_obj().dc_dct_pred[0] = enc_obj().dc_dct_pred[1] = enc_obj().dc_dct_pred[2] = 0;

    short levels[6][64];
    int cbp = 0;
    if (type & PA) {
      cbp = rng.range(1, 63);
      enc_obj().putcbp(cbp);
      residual_levels(cbp, levels);
      for (int n = 0; n < 6; n++)
        if (cbp & (32 >> n)) enc_obj().putnonintrablk(levels[n]);
    } else {
      std::memset(levels, 0, sizeof levels);
    }

    // A P macroblock without vectors is predicted with the zero vector
    // (frame prediction, or from the field of the same parity), whatever
    // its weights, and resets the forward predictors.
    if (pict_type == 2 && !(type & FW)) {
      m = Motion{};
      m.sel[0] = parity();
      for (int r = 0; r < 2; r++) pmv[r][0][0] = pmv[r][0][1] = 0;
    }

    int luma[256], cb[64], cr[64], sl[256], scb[64], scr[64];
    spatial_mb(mbx, mby, sl, scb, scr);
    if (pict_type == 1 || (weight[0] == 2 && weight[1] == 2)) {
      std::memcpy(luma, sl, sizeof luma);
      std::memcpy(cb, scb, sizeof cb);
      std::memcpy(cr, scr, sizeof cr);
    } else if (pict_type == 3) {
      bidirectional(type, m, mb, luma, cb, cr, mbx, mby, weight);
    } else {
      direction(0, m, mbx, mby, luma, cb, cr);
      combine(luma, sl, 16, 16, weight);
      combine(cb, scb, 8, 8, weight);
      combine(cr, scr, 8, 8, weight);
    }
    if (type & SP) std::memset(pmv, 0, sizeof pmv);
    reconstruct(mbx, mby, dct_type, luma, cb, cr, levels);
  }
};

void write_recon(const Picture &pic, int k) {
  static const char *suffix[3] = {".Y", ".U", ".V"};
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? W0 >> 1 : W0, h = cc ? H0 >> 1 : H0, stride = cc ? C : W;
    Plane out;
    for (int y = 0; y < h; y++)
      out.insert(out.end(), pic.p[cc].begin() + (size_t)y * stride,
                 pic.p[cc].begin() + (size_t)y * stride + w);
    write_bytes(pattern_name(opt.recon, k, 'f', suffix[cc]), out.data(), out.size());
  }
}

bool parse_pair(const char *s, char sep, int *a, int *b) {
  char *end;
  long x = std::strtol(s, &end, 10);
  if (*end != sep) return false;
  long y = std::strtol(end + 1, &end, 10);
  if (*end) return false;
  *a = (int)x;
  *b = (int)y;
  return true;
}

void parse_options(int argc, char **argv) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) fail("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (a == "-w") {
      opt.width = std::atoi(value());
    } else if (a == "-h") {
      opt.height = std::atoi(value());
    } else if (a == "-r") {
      const char *v = value();
      if (std::sscanf(v, "%d/%d,%d/%d", &opt.hm, &opt.hn, &opt.vm, &opt.vn) != 4)
        fail("bad -r value");
    } else if (a == "-l") {
      if (!parse_pair(value(), 'x', &opt.lw, &opt.lh)) fail("bad -l value");
    } else if (a == "-o") {
      if (!parse_pair(value(), ',', &opt.ox, &opt.oy)) fail("bad -o value");
    } else if (a == "-i") {
      opt.ll_interlaced = true;
    } else if (a == "-e") {
      opt.enh_interlaced = true;
    } else if (a == "-d") {
      opt.field_select = std::atoi(value()) ? 1 : 0;
    } else if (a == "-F") {
      opt.framewise = true;
    } else if (a == "-P") {
      opt.field_pictures = std::atoi(value());
      if (opt.field_pictures < 1 || opt.field_pictures > 2) fail("bad -P value");
      opt.enh_interlaced = true;
    } else if (a == "-B") {
      opt.bpics = true;
    } else if (a == "-m") {
      opt.mode = value();
    } else if (a == "-n") {
      opt.frames = std::atoi(value());
    } else if (a == "-t") {
      opt.table_index = std::atoi(value());
    } else if (a == "-v") {
      opt.verbose = true;
    } else if (a == "-X") {
      int *r = opt.raw_values;
      if (std::sscanf(value(), "%d,%d,%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3], &r[4], &r[5]) != 6)
        fail("bad -X value");
      opt.raw = true;
    } else if (a == "-s") {
      opt.seed = std::strtoull(value(), nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      usage(stderr);
      fail("unknown option " + a);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 3) {
    usage(stderr);
    std::exit(1);
  }
  opt.stream = pos[0];
  opt.lower = pos[1];
  opt.recon = pos[2];
  if (opt.mode != "intra" && opt.mode != "spatial" && opt.mode != "mixed") fail("bad mode");
  if (opt.width < 16 || opt.width > 1024 || opt.height < 16 || opt.height > 1024)
    fail("size out of range (16..1024)");
  for (int f : {opt.hm, opt.hn, opt.vm, opt.vn})
    if (f < 1 || f > 31) fail("subsampling factors must be 1..31");
  if (opt.lw < 0) opt.lw = opt.width * opt.hm / opt.hn;
  if (opt.lh < 0) opt.lh = opt.height * opt.vm / opt.vn;
  if (opt.lw < 2 || opt.lh < 2 || opt.lw > 4096 || opt.lh > 4096) fail("lower-layer size out of range");
  if (opt.ox < -16384 || opt.ox > 16383 || opt.oy < -16384 || opt.oy > 16383)
    fail("offsets out of range");
  if (opt.table_index > 3) fail("bad -t value");
  if (opt.frames < 1 || opt.frames > 1000) fail("bad -n value");
  if (opt.ll_interlaced && !opt.framewise && (opt.lh & 3))
    fail("fieldwise interlaced lower layers need a height that is a multiple of 4");
}

}  // namespace

int main(int argc, char **argv) {
  parse_options(argc, argv);
  W0 = opt.width;
  H0 = opt.height;
  mb_w = (W0 + 15) / 16;
  mb_h = opt.enh_interlaced ? 2 * ((H0 + 31) / 32) : (H0 + 15) / 16;
  W = 16 * mb_w;
  H = 16 * mb_h;
  C = W / 2;
  CH = H / 2;

  std::FILE *stream = std::fopen(opt.stream.c_str(), "wb");
  if (!stream) fail("cannot create " + opt.stream);
  qv::StdioSink stream_sink(stream, false);
  enc_obj().outsink = &stream_sink;
  enc_obj().mpeg1 = 0;
  enc_obj().altscan = 0;
  enc_obj().intravlc = 0;
  enc_obj().initbits();
  init_idct();

  for (int k = 0; k < opt.frames; k++) write_lower(k, lower_picture(k));

  put_sequence_headers();

  // Coding order: I0 P1 P2 ..., or with B pictures I0 P2 B1 P4 B3 ...
  struct Entry {
    int display, type;
  };
  std::vector<Entry> order;
  order.push_back({0, 1});
  if (!opt.bpics) {
    for (int k = 1; k < opt.frames; k++) order.push_back({k, 2});
  } else {
    int k = 2;
    for (; k < opt.frames; k += 2) {
      order.push_back({k, 2});
      order.push_back({k - 1, 3});
    }
    if (k - 1 < opt.frames) order.push_back({k - 1, 2});
  }

  Coder coder;
  coder.rng.s = opt.seed * 1315423911ULL + 17;
  Picture ref_old, ref_new;  // previous and latest reference reconstruction
  int position_in_order = 0;
  for (const Entry &e : order) {
    Picture low = lower_picture(e.display);
    Spatial sp = upsample(low);
    Picture src = source_picture(e.display);
    coder.sp = &sp;
    coder.src = &src;
    coder.pict_type = e.type;
    coder.table_index =
        opt.table_index >= 0 ? opt.table_index : (position_in_order % 4 + 1) % 4;
    coder.fwd = e.type == 3 ? &ref_old : &ref_new;
    coder.bwd = &ref_new;
    if (!opt.field_pictures) {
      coder.structure = 3;
      coder.second = false;
      put_picture_headers(e.display, e.type, coder.table_index, e.display, 3);
      coder.code_picture(e.display);
    } else {
      for (int f = 0; f < 2; f++) {
        coder.structure = (f == 0) == (opt.field_pictures == 1) ? 1 : 2;
        coder.second = f == 1;
        put_picture_headers(e.display, e.type, coder.table_index, e.display, coder.structure);
        coder.code_picture(e.display);
      }
    }
    write_recon(coder.cur, e.display);
    if (e.type != 3) {
      ref_old = ref_new;
      ref_new = coder.cur;
    }
    position_in_order++;
  }
  startcode(0x1B7);
  enc_obj().alignbits();
  if (opt.verbose) {
    static const char *names[7] = {"intra", "pattern", "backward", "forward", "quant", "weight-code", "spatial-only"};
    for (int t = 1; t <= 3; t++)
      for (int m = 0; m <= 128; m++) {
        if (!type_count[t][m]) continue;
        std::fprintf(stderr, "%c %4d ", " IPB"[t], type_count[t][m]);
        if (m == 128) std::fprintf(stderr, " skipped");
        for (int b = 0; b < 7; b++)
          if (m != 128 && (m >> b & 1)) std::fprintf(stderr, " %s", names[b]);
        if (m == 0) std::fprintf(stderr, " (not coded, no motion)");
        std::fprintf(stderr, "\n");
      }
  }
  enc_obj().flush_stream();
  enc_obj().outsink = nullptr;
  if (std::fclose(stream) != 0) fail("cannot write " + opt.stream);
  return 0;
}
