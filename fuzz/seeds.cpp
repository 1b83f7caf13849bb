// qv_fuzz_seeds: builds seed inputs of the fuzz targets from streams made
// at fuzz time.
//
//   qv_fuzz_seeds pack MODE FIRST SECOND OUT
//       an input of fuzz_layers: mode byte, 2-byte length of FIRST, FIRST,
//       SECOND
//   qv_fuzz_seeds scalable IN OUT KIND
//       IN with a sequence scalable extension after each sequence
//       extension; KIND dp, snr or spatial (spatial also adds a picture
//       spatial scalable extension to every picture: lower layer of half
//       the size, factors 1/2, offsets 0)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_all(const char *name) {
  Bytes b;
  std::FILE *f = std::fopen(name, "rb");
  if (!f) {
    std::perror(name);
    std::exit(1);
  }
  int c;
  while ((c = std::fgetc(f)) != EOF) b.push_back((unsigned char)c);
  std::fclose(f);
  return b;
}

void write_all(const char *name, const Bytes &b) {
  std::FILE *f = std::fopen(name, "wb");
  if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size()) {
    std::perror(name);
    std::exit(1);
  }
  std::fclose(f);
}

struct BitWriter {
  Bytes out;
  int used = 0;
  void put(unsigned v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (used == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= (unsigned char)(0x80 >> used);
      used = (used + 1) & 7;
    }
  }
};

Bytes start_code(unsigned char c) { return {0, 0, 1, c}; }

// Sequence scalable extension: scalable_mode code, layer 1, and for
// spatial scalability the lower-layer size and factors.
Bytes sequence_scalable(int code, int lw, int lh) {
  Bytes b = start_code(0xB5);
  BitWriter w;
  w.put(5, 4);
  w.put((unsigned)code, 2);
  w.put(1, 4);
  if (code == 1) {
    w.put((unsigned)lw, 14);
    w.put(1, 1);
    w.put((unsigned)lh, 14);
    w.put(1, 5);
    w.put(2, 5);
    w.put(1, 5);
    w.put(2, 5);
  }
  b.insert(b.end(), w.out.begin(), w.out.end());
  return b;
}

Bytes picture_spatial_scalable() {
  Bytes b = start_code(0xB5);
  BitWriter w;
  w.put(9, 4);
  w.put(0, 10);  // lower_layer_temporal_reference
  w.put(1, 1);
  w.put(0, 15);  // horizontal offset
  w.put(1, 1);
  w.put(0, 15);  // vertical offset
  w.put(1, 2);   // spatial_temporal_weight_code_table_index
  w.put(1, 1);   // lower_layer_progressive_frame
  w.put(0, 1);
  b.insert(b.end(), w.out.begin(), w.out.end());
  return b;
}

std::size_t next_start(const Bytes &b, std::size_t from) {
  for (std::size_t i = from; i + 3 <= b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
  return b.size();
}

int scalable(const char *in, const char *out, const std::string &kind) {
  Bytes s = read_all(in), r;
  int code = kind == "dp" ? 0 : kind == "spatial" ? 1 : kind == "snr" ? 2 : -1;
  if (code < 0) return 2;
  int hsize = 0, vsize = 0;
  std::size_t i = next_start(s, 0);
  r.insert(r.end(), s.begin(), s.begin() + (long)i);
  while (i < s.size()) {
    std::size_t j = next_start(s, i + 3);
    unsigned char c = s[i + 3];
    r.insert(r.end(), s.begin() + (long)i, s.begin() + (long)j);
    if (c == 0xB3 && i + 7 <= s.size()) {
      hsize = s[i + 4] << 4 | s[i + 5] >> 4;
      vsize = (s[i + 5] & 15) << 8 | s[i + 6];
    }
    if (c == 0xB5 && i + 4 < s.size()) {
      int id = s[i + 4] >> 4;
      if (id == 1) {
        Bytes e = sequence_scalable(code, hsize / 2, vsize / 2);
        r.insert(r.end(), e.begin(), e.end());
      } else if (id == 8 && code == 1) {
        Bytes e = picture_spatial_scalable();
        r.insert(r.end(), e.begin(), e.end());
      }
    }
    i = j;
  }
  write_all(out, r);
  return 0;
}

int pack(int mode, const char *first, const char *second, const char *out) {
  Bytes a = read_all(first), b = read_all(second), r;
  if (a.size() > 65535) a.resize(65535);
  r.push_back((unsigned char)mode);
  r.push_back((unsigned char)(a.size() >> 8));
  r.push_back((unsigned char)a.size());
  r.insert(r.end(), a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  write_all(out, r);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && !std::strcmp(argv[1], "pack"))
    return pack(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  if (argc == 5 && !std::strcmp(argv[1], "scalable")) return scalable(argv[2], argv[3], argv[4]);
  std::fputs("usage: qv_fuzz_seeds pack MODE FIRST SECOND OUT\n"
             "       qv_fuzz_seeds scalable IN OUT dp|snr|spatial\n",
             stderr);
  return 2;
}
