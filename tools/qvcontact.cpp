// qvcontact: a contact sheet of a YUV4MPEG2 stream (as qv_vidunpack -o6
// writes it) as a PNG image, for looking at a run's pictures without a
// video player.
//
// A few frames spread evenly over the stream are converted to RGB (ITU-R
// BT.601 studio range, the colours of MPEG video), scaled down by an
// integer factor (the mean of each block of samples) and laid out in rows
// on a dark grey ground.  The PNG is written by this program: 8-bit RGB,
// no filtering, and a zlib stream of stored (uncompressed) deflate blocks,
// which every PNG reader accepts.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/mpeg.h"
#include "encoder/y4m.h"

namespace {

void usage(std::FILE *f) {
  std::fputs(
      "usage: qvcontact [options] IN.y4m OUT.png\n"
      "Writes a contact sheet of a YUV4MPEG2 stream (IN - : standard input).\n"
      "  -c N        tiles per row (default 3)\n"
      "  -r N        rows of tiles (default 2)\n"
      "  -s N        scale the frames down by N (default: the least factor that\n"
      "              makes a tile at most 360 samples wide)\n"
      "  --ppm FILE  also write the sheet as a PPM (P6) image\n"
      "  --help      this text\n",
      f);
}

[[noreturn]] void fail(const std::string &text) {
  std::fprintf(stderr, "qvcontact: %s\n", text.c_str());
  std::exit(1);
}

// ---- PNG ---------------------------------------------------------------------

class Crc32 {
 public:
  Crc32() {
    for (std::uint32_t n = 0; n < 256; n++) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table_[n] = c;
    }
  }
  std::uint32_t update(std::uint32_t crc, const unsigned char *p, std::size_t n) const {
    crc = ~crc;
    while (n--) crc = table_[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
  }

 private:
  std::uint32_t table_[256];
};

void put32(std::string &out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back((char)(v >> s & 0xff));
}

void put_chunk(std::string &out, const Crc32 &crc, const char type[4], const std::string &data) {
  put32(out, (std::uint32_t)data.size());
  std::string body(type, 4);
  body += data;
  out += body;
  put32(out, crc.update(0, reinterpret_cast<const unsigned char *>(body.data()), body.size()));
}

// An RGB image (3 bytes per pixel, rows top down) as a PNG file.
std::string encode_png(const std::vector<unsigned char> &rgb, int width, int height) {
  // The scan lines, each after its filter type byte 0 (none).
  std::string raw;
  raw.reserve((std::size_t)height * (3 * width + 1));
  for (int y = 0; y < height; y++) {
    raw.push_back(0);
    raw.append(reinterpret_cast<const char *>(rgb.data()) + (std::size_t)y * 3 * width,
               (std::size_t)3 * width);
  }
  // zlib: header (deflate, 32 KiB window, no dictionary, check bits), the
  // data in stored blocks of at most 65535 bytes, then the Adler-32 sum.
  std::string z = "\x78\x01";
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back((char)(n & 0xff));
    z.push_back((char)(n >> 8));
    z.push_back((char)(~n & 0xff));
    z.push_back((char)((~n >> 8) & 0xff));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, b << 16 | a);

  const Crc32 crc;
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, (std::uint32_t)width);
  put32(ihdr, (std::uint32_t)height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  put_chunk(png, crc, "IHDR", ihdr);
  put_chunk(png, crc, "IDAT", z);
  put_chunk(png, crc, "IEND", "");
  return png;
}

// ---- YUV4MPEG2 input -----------------------------------------------------------

struct Stream {
  std::FILE *f = nullptr;
  std::string name;
  int width = 0, height = 0;
  int cw = 0, ch = 0;  // chroma plane size
};

bool read_line(std::FILE *f, std::string &line) {
  line.clear();
  int c;
  while ((c = std::getc(f)) != EOF && c != '\n') {
    line.push_back((char)c);
    if (line.size() > 4096) return false;
  }
  return c == '\n';
}

void read_header(Stream &s) {
  std::string line;
  if (!read_line(s.f, line)) fail(s.name + ": not a YUV4MPEG2 stream");
  enc::Y4mHeader h;
  const std::string wrong = enc::parse_y4m_header(line, h);
  if (!wrong.empty()) fail(s.name + ": " + wrong);
  if (h.width > 16384 || h.height > 16384)
    fail(s.name + ": no usable picture size in the stream header");
  if (!h.chroma)
    fail(s.name + ": chroma format " + h.chroma_tag + " is not supported (420, 422 or 444)");
  s.width = h.width;
  s.height = h.height;
  s.cw = h.chroma == qv::CHROMA444 ? s.width : (s.width + 1) / 2;
  s.ch = h.chroma == qv::CHROMA420 ? (s.height + 1) / 2 : s.height;
}

// The next frame's planes (Y, then Cb, then Cr); false at the end of the
// stream.
bool read_frame(Stream &s, std::vector<unsigned char> &planes) {
  std::string line;
  if (!read_line(s.f, line)) {
    if (line.empty() && std::feof(s.f)) return false;
    fail(s.name + ": cut or damaged frame header");
  }
  if (line.compare(0, 5, "FRAME") != 0) fail(s.name + ": frame header expected");
  planes.resize((std::size_t)s.width * s.height + 2 * (std::size_t)s.cw * s.ch);
  if (std::fread(planes.data(), 1, planes.size(), s.f) != planes.size())
    fail(s.name + ": the stream ends inside a frame");
  return true;
}

// ---- Conversion and layout -------------------------------------------------------

unsigned char clip(int v) { return (unsigned char)std::clamp(v, 0, 255); }

// A frame in RGB (BT.601 studio range; each chroma sample serves the luma
// samples it covers), scaled down by the mean of scale x scale blocks (the
// blocks of the last column and line hold what is left).
std::vector<unsigned char> to_rgb(const Stream &s, const std::vector<unsigned char> &planes,
                                  int scale, int tw, int th) {
  const unsigned char *py = planes.data();
  const unsigned char *pu = py + (std::size_t)s.width * s.height;
  const unsigned char *pv = pu + (std::size_t)s.cw * s.ch;
  const int sx = s.cw < s.width ? 2 : 1, sy = s.ch < s.height ? 2 : 1;
  std::vector<unsigned char> out((std::size_t)3 * tw * th);
  for (int ty = 0; ty < th; ty++) {
    for (int tx = 0; tx < tw; tx++) {
      int sum[3] = {}, count = 0;
      for (int y = ty * scale; y < std::min(s.height, (ty + 1) * scale); y++) {
        for (int x = tx * scale; x < std::min(s.width, (tx + 1) * scale); x++) {
          const int c = (y / sy) * s.cw + x / sx;
          // Fixed point with 16 fractional bits.
          const int yy = 76309 * (py[(std::size_t)y * s.width + x] - 16);
          const int u = pu[c] - 128, v = pv[c] - 128;
          sum[0] += clip((yy + 104597 * v + 32768) >> 16);
          sum[1] += clip((yy - 25675 * u - 53279 * v + 32768) >> 16);
          sum[2] += clip((yy + 132201 * u + 32768) >> 16);
          count++;
        }
      }
      for (int k = 0; k < 3; k++)
        out[((std::size_t)ty * tw + tx) * 3 + k] = (unsigned char)((sum[k] + count / 2) / count);
    }
  }
  return out;
}

bool write_file(const std::string &name, const std::string &data) {
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

int positive(const char *opt, const char *text) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < 1 || v > 64)
    fail(std::string(opt) + " must be followed by a number from 1 to 64");
  return (int)v;
}

}  // namespace

int main(int argc, char **argv) {
  int cols = 3, rows = 2, scale = 0;
  std::string ppm_name;
  std::vector<std::string> names;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help") {
      usage(stdout);
      return 0;
    } else if ((a == "-c" || a == "-r" || a == "-s" || a == "--ppm") && !has_value) {
      usage(stderr);
      return 1;
    } else if (a == "-c") {
      cols = positive("-c", argv[++i]);
    } else if (a == "-r") {
      rows = positive("-r", argv[++i]);
    } else if (a == "-s") {
      scale = positive("-s", argv[++i]);
    } else if (a == "--ppm") {
      ppm_name = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      usage(stderr);
      return 1;
    } else {
      names.push_back(a);
    }
  }
  if (names.size() != 2) {
    usage(stderr);
    return 1;
  }

  Stream s;
  s.name = names[0] == "-" ? "(standard input)" : names[0];
  s.f = names[0] == "-" ? stdin : std::fopen(names[0].c_str(), "rb");
  if (!s.f) fail("cannot open " + names[0]);
  read_header(s);
  if (scale == 0) scale = (s.width + 359) / 360;
  const int tw = (s.width + scale - 1) / scale, th = (s.height + scale - 1) / scale;

  // Every frame is scaled down as it comes (the stream may be a pipe whose
  // length is known only at its end); the chosen ones are laid out after.
  std::vector<std::vector<unsigned char>> tiles;
  std::vector<unsigned char> planes;
  while (read_frame(s, planes)) tiles.push_back(to_rgb(s, planes, scale, tw, th));
  if (s.f != stdin) std::fclose(s.f);
  if (tiles.empty()) fail(s.name + ": no frames");

  const int want = cols * rows, n = (int)tiles.size();
  const int shown = std::min(want, n);
  if (shown < cols) cols = shown;
  rows = (shown + cols - 1) / cols;
  const int gap = 4;
  const int width = cols * tw + (cols + 1) * gap, height = rows * th + (rows + 1) * gap;
  std::vector<unsigned char> sheet((std::size_t)3 * width * height, 48);
  for (int t = 0; t < shown; t++) {
    // Frames 0 .. n - 1 evenly, the first and the last included.
    const int f = shown == 1 ? 0 : (int)((long long)t * (n - 1) / (shown - 1));
    const int x0 = gap + (t % cols) * (tw + gap), y0 = gap + (t / cols) * (th + gap);
    for (int y = 0; y < th; y++)
      std::memcpy(&sheet[((std::size_t)(y0 + y) * width + x0) * 3],
                  &tiles[f][(std::size_t)y * tw * 3], (std::size_t)3 * tw);
  }

  if (!write_file(names[1], encode_png(sheet, width, height))) fail("cannot write " + names[1]);
  if (!ppm_name.empty()) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ppm.append(reinterpret_cast<const char *>(sheet.data()), sheet.size());
    if (!write_file(ppm_name, ppm)) fail("cannot write " + ppm_name);
  }
  return 0;
}
