// qvframes: generates synthetic test sequences for the encoder and decoder
// tests.  The pictures are computed from formulas (sums of sines, zone-plate
// rings, a checkerboard, hard edges and stroke "text"), so any window
// position, also a fractional one, can be sampled exactly; a pan moves the
// window over that image, "objects" moves textured shapes over it, "noise"
// draws every sample from our own pseudo-random generator.  Output is
// deterministic for given options.
//
// Written forms: 0 = name.Y, name.U, name.V per frame; 1 = name.yuv per
// frame (Y, then U, then V plane); 2 = name.ppm (P6, RGB) per frame.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fname.h"

namespace {

void usage(std::FILE *f) {
  std::fputs(
      "usage: qvframes [options] TEMPLATE\n"
      "Writes a synthetic test sequence.  TEMPLATE holds one integer conversion\n"
      "for the frame number (e.g. \"dir/seq%03d\"); the extension is appended.\n"
      "  -w N        width (default 352)\n"
      "  -h N        height (default 288)\n"
      "  -n N        number of frames (default 13)\n"
      "  -f N        number of the first frame (default 0)\n"
      "  -c FMT      chroma format of the output: 420, 422 or 444 (default 420)\n"
      "  -t FORM     0 = .Y/.U/.V files, 1 = .yuv file, 2 = .ppm (RGB) (default 1)\n"
      "  -m KIND     motion: pan, objects, noise, still, zoom (default pan)\n"
      "  -p DX,DY    pan speed in samples per frame (default 1.5,0.5)\n"
      "  -s N        seed of the pseudo-random parts (default 1)\n"
      "  -i          interlaced: the bottom field is sampled half a frame later\n"
      "  --help      this text\n",
      f);
}

// splitmix64: hashing and the noise generator.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s += 0x9e3779b97f4a7c15ULL;
    return (std::uint32_t)(mix(s) >> 32);
  }
};

struct Rgb {
  double r, g, b;
};

std::uint64_t g_seed = 1;

double clamp255(double v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Stroke glyphs: a cell of 10 x 14 samples holds up to seven segments of a
// 2 x 3 grid (like a seven-segment digit, plus a diagonal), chosen by hash.
bool glyph_ink(double x, double y) {
  const double cw = 10.0, ch = 14.0;
  double cx = std::floor(x / cw), cy = std::floor(y / ch);
  double lx = x - cx * cw, ly = y - cy * ch;
  std::uint64_t h = mix(g_seed * 1000003ULL ^ ((std::uint64_t)(std::int64_t)cx * 73856093ULL) ^
                        ((std::uint64_t)(std::int64_t)cy * 19349663ULL));
  if ((h & 7) == 0) return false;  // blank cell (word gap)
  const double t = 1.6;           // stroke half width
  unsigned m = (unsigned)(h >> 8);
  bool in = false;
  // horizontal bars at 2, 7, 12; vertical bars at 2 and 8
  if ((m & 1) && std::fabs(ly - 2) < t && lx > 2 && lx < 8) in = true;
  if ((m & 2) && std::fabs(ly - 7) < t && lx > 2 && lx < 8) in = true;
  if ((m & 4) && std::fabs(ly - 12) < t && lx > 2 && lx < 8) in = true;
  if ((m & 8) && std::fabs(lx - 2) < t && ly > 2 && ly < 7) in = true;
  if ((m & 16) && std::fabs(lx - 8) < t && ly > 2 && ly < 7) in = true;
  if ((m & 32) && std::fabs(lx - 2) < t && ly > 7 && ly < 12) in = true;
  if ((m & 64) && std::fabs(lx - 8) < t && ly > 7 && ly < 12) in = true;
  if ((m & 128) && std::fabs((lx - 2) * 10.0 / 6.0 - (ly - 2)) < 2 * t && lx > 2 && lx < 8)
    in = true;
  return in;
}

// The detailed background image at any real position.  Regions of
// 128 x 96 tiles alternate between content kinds so that every window of
// a test picture holds several of them.
Rgb scene(double x, double y) {
  const double pi = 3.14159265358979323846;
  double tx = std::floor(x / 128.0), ty = std::floor(y / 96.0);
  long long kk = (long long)tx + 3 * (long long)ty + (long long)(g_seed % 4);
  int kind = (int)(((kk % 4) + 4) % 4);
  double lx = x - tx * 128.0, ly = y - ty * 96.0;
  // smooth colour gradient underneath everything
  double base = 110 + 50 * std::sin(x * 0.013 + 0.7) * std::cos(y * 0.017 - 0.3);
  double v = base;
  double cr = 0, cb = 0;
  switch (kind) {
    case 0: {  // sum of sines
      v += 35 * std::sin(x * 0.21 + y * 0.07) + 25 * std::sin(x * 0.05 - y * 0.33) +
           15 * std::sin((x + y) * 0.9);
      cr = 40 * std::sin(y * 0.04);
      cb = 40 * std::cos(x * 0.03);
      break;
    }
    case 1: {  // zone-plate rings around the tile centre
      double dx = lx - 64, dy = ly - 48;
      double r2 = dx * dx + dy * dy;
      v = 128 + 90 * std::cos(pi * r2 / 500.0);
      cr = 30 * std::sin(std::sqrt(r2) * 0.1);
      break;
    }
    case 2: {  // checkerboard with a hard-edged disc
      int c = ((int)std::floor(x / 12.0) + (int)std::floor(y / 12.0)) & 1;
      v = c ? 200 : 50;
      double dx = lx - 60, dy = ly - 50;
      if (dx * dx + dy * dy < 32 * 32) {
        v = 240 - v * 0.3;
        cb = -60;
        cr = 50;
      }
      break;
    }
    default: {  // text-like strokes on a light page with ruled lines
      v = glyph_ink(x, y) ? 30 : 220;
      if (std::fmod(ly, 28.0) < 1.0) v = 120;
      cb = 15;
      break;
    }
  }
  // a few long diagonal edges crossing tiles
  if (std::fmod(x + 2 * y + 1000000.0, 301.0) < 3.0) {
    v = 255 - v;
    cr += 20;
  }
  Rgb o;
  o.r = clamp255(v + 1.4 * cr);
  o.g = clamp255(v - 0.34 * cb - 0.71 * cr);
  o.b = clamp255(v + 1.77 * cb);
  return o;
}

struct Options {
  int width = 352, height = 288, frames = 13, first = 0, chroma = 420, form = 1;
  std::string kind = "pan";
  double pdx = 1.5, pdy = 0.5;
  bool interlaced = false;
  std::string tpl;
};

// Colour of output sample (x, y) at time t (in frames).
Rgb sample(const Options &o, double x, double y, double t) {
  if (o.kind == "still") return scene(x, y);
  if (o.kind == "pan") return scene(x + o.pdx * t, y + o.pdy * t);
  if (o.kind == "zoom") {
    double s = 1.0 + 0.02 * t;
    double cx = o.width / 2.0, cy = o.height / 2.0;
    return scene(cx + (x - cx) / s, cy + (y - cy) / s);
  }
  // objects: the background pans slowly; a ring-textured disc, a checkered
  // square and a bar move across with different speeds, wrapping around
  Rgb c = scene(x + 0.25 * t, y);
  double W = o.width, H = o.height;
  double d1x = std::fmod(30 + 3.5 * t, W + 80) - 40, d1y = H * 0.35 + 1.25 * t;
  d1y = std::fmod(d1y, H);
  double dx = x - d1x, dy = y - d1y;
  if (dx * dx + dy * dy < 30 * 30) {
    double r = std::sqrt(dx * dx + dy * dy);
    double v = 128 + 100 * std::cos(r * 0.8);
    c = {clamp255(v + 60), clamp255(v - 20), clamp255(v - 50)};
  }
  double sx = W - std::fmod(20 + 2.25 * t, W + 60), sy = H * 0.6 - 0.75 * t;
  sy = std::fmod(sy + 10 * H, H);
  if (x >= sx && x < sx + 40 && y >= sy && y < sy + 40) {
    int k = ((int)std::floor((x - sx) / 5) + (int)std::floor((y - sy) / 5)) & 1;
    c = k ? Rgb{30, 60, 220} : Rgb{240, 240, 40};
  }
  double bx = std::fmod(5 * t, W + 20) - 10;
  if (x >= bx && x < bx + 8) c = {250, 250, 250};
  return c;
}

bool parse_int(const char *s, int &v, int lo, int hi) {
  char *end;
  long l = std::strtol(s, &end, 10);
  if (end == s || *end || l < lo || l > hi) return false;
  v = (int)l;
  return true;
}

bool write_all(const std::string &name, const std::vector<const std::vector<unsigned char> *> &parts,
               const char *header) {
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "qvframes: cannot create %s\n", name.c_str());
    return false;
  }
  bool ok = true;
  if (header) ok = std::fputs(header, f) >= 0;
  for (auto *p : parts)
    if (ok && !p->empty()) ok = std::fwrite(p->data(), 1, p->size(), f) == p->size();
  if (std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "qvframes: cannot write %s\n", name.c_str());
  return ok;
}

unsigned char to8(double v) { return (unsigned char)clamp255(std::floor(v + 0.5)); }

}  // namespace

int main(int argc, char **argv) {
  Options o;
  int seed = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto need = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qvframes: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    bool ok = true;
    if (a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "-w") {
      ok = parse_int(need("-w"), o.width, 2, 16384) && o.width % 2 == 0;
    } else if (a == "-h") {
      ok = parse_int(need("-h"), o.height, 2, 16384) && o.height % 2 == 0;
    } else if (a == "-n") {
      ok = parse_int(need("-n"), o.frames, 1, 100000);
    } else if (a == "-f") {
      ok = parse_int(need("-f"), o.first, 0, 1000000);
    } else if (a == "-c") {
      ok = parse_int(need("-c"), o.chroma, 420, 444) &&
           (o.chroma == 420 || o.chroma == 422 || o.chroma == 444);
    } else if (a == "-t") {
      ok = parse_int(need("-t"), o.form, 0, 2);
    } else if (a == "-m") {
      o.kind = need("-m");
      ok = o.kind == "pan" || o.kind == "objects" || o.kind == "noise" || o.kind == "still" ||
           o.kind == "zoom";
    } else if (a == "-p") {
      const char *v = need("-p");
      char *end;
      o.pdx = std::strtod(v, &end);
      ok = *end == ',';
      if (ok) {
        const char *v2 = end + 1;
        o.pdy = std::strtod(v2, &end);
        ok = end != v2 && !*end && std::fabs(o.pdx) < 1000 && std::fabs(o.pdy) < 1000;
      }
    } else if (a == "-s") {
      ok = parse_int(need("-s"), seed, 0, 2147483647);
    } else if (a == "-i") {
      o.interlaced = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "qvframes: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else if (o.tpl.empty()) {
      o.tpl = a;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "qvframes: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.tpl.empty()) {
    usage(stderr);
    return 2;
  }
  const char *why = nullptr;
  if (!qv_pattern_ok(o.tpl.c_str(), 1, false, &why)) {
    std::fprintf(stderr, "qvframes: bad template %s: %s\n", o.tpl.c_str(), why);
    return 2;
  }
  g_seed = (std::uint64_t)seed;
  Rng rng{mix((std::uint64_t)seed * 7919ULL)};

  const int W = o.width, H = o.height;
  const int cw = o.chroma == 444 ? W : W / 2;
  const int ch = o.chroma == 420 ? H / 2 : H;
  std::vector<unsigned char> rgb, Y, U, V;
  std::vector<double> cb444((std::size_t)W * H), cr444((std::size_t)W * H);

  for (int fr = 0; fr < o.frames; fr++) {
    const int num = o.first + fr;
    rgb.assign((std::size_t)W * H * 3, 0);
    for (int y = 0; y < H; y++) {
      double t = fr + ((o.interlaced && (y & 1)) ? 0.5 : 0.0);
      for (int x = 0; x < W; x++) {
        Rgb c;
        if (o.kind == "noise") {
          std::uint32_t r = rng.next();
          c = {(double)(r & 255), (double)((r >> 8) & 255), (double)((r >> 16) & 255)};
        } else {
          c = sample(o, x, y, t);
        }
        unsigned char *p = &rgb[((std::size_t)y * W + x) * 3];
        p[0] = to8(c.r);
        p[1] = to8(c.g);
        p[2] = to8(c.b);
      }
    }

    char base[256];
    if (!qv_format_name(base, sizeof base, o.tpl.c_str(), num)) {
      std::fprintf(stderr, "qvframes: file name too long\n");
      return 1;
    }
    std::string name = base;

    if (o.form == 2) {
      std::string hdr = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
      if (!write_all(name + ".ppm", {&rgb}, hdr.c_str())) return 1;
      continue;
    }

    // ITU-R BT.601 studio-range Y'CbCr, chroma averaged down to the format
    Y.resize((std::size_t)W * H);
    for (std::size_t k = 0; k < (std::size_t)W * H; k++) {
      double R = rgb[3 * k], G = rgb[3 * k + 1], B = rgb[3 * k + 2];
      double yy = 0.299 * R + 0.587 * G + 0.114 * B;
      Y[k] = to8(yy * 219.0 / 255.0 + 16.0);
      cb444[k] = (B - yy) / 1.772 * 224.0 / 255.0 + 128.0;
      cr444[k] = (R - yy) / 1.402 * 224.0 / 255.0 + 128.0;
    }
    U.resize((std::size_t)cw * ch);
    V.resize((std::size_t)cw * ch);
    const int sx = W / cw, sy = H / ch;
    for (int y = 0; y < ch; y++)
      for (int x = 0; x < cw; x++) {
        double su = 0, sv = 0;
        for (int j = 0; j < sy; j++)
          for (int i = 0; i < sx; i++) {
            // interlaced 4:2:0: chroma line y belongs to field y & 1 and
            // is averaged from two luma lines of that field
            int line = y * sy + j;
            if (o.interlaced && sy == 2) {
              line = (y >> 1) * 4 + (y & 1) + 2 * j;
              if (line >= H) line = H - 2 + (y & 1);
            }
            std::size_t k = (std::size_t)line * W + x * sx + i;
            su += cb444[k];
            sv += cr444[k];
          }
        U[(std::size_t)y * cw + x] = to8(su / (sx * sy));
        V[(std::size_t)y * cw + x] = to8(sv / (sx * sy));
      }
    if (o.form == 1) {
      if (!write_all(name + ".yuv", {&Y, &U, &V}, nullptr)) return 1;
    } else {
      if (!write_all(name + ".Y", {&Y}, nullptr) || !write_all(name + ".U", {&U}, nullptr) ||
          !write_all(name + ".V", {&V}, nullptr))
        return 1;
    }
  }
  return 0;
}
