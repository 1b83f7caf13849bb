// Writer of reconstructed frames (see writepic.h).
#include "encoder/writepic.h"

#include <cstdio>
#include <cstring>

#include "encoder/encoder.h"

namespace enc {

// Writes the three planes in turn, each to its own sink. A name that begins with '-' turns the
// output off.
void Encoder::writeframe(const char *name, unsigned char *frame[]) {
  if (name[0] == '-') return;

  static const char *const ext[3] = {".Y", ".U", ".V"};
  const int cw = chroma_format == CHROMA444 ? horizontal_size : horizontal_size >> 1;
  const int ch = chroma_format == CHROMA420 ? vertical_size >> 1 : vertical_size;

  for (int cc = 0; cc < 3; cc++) {
    // reconstructed file names with their extension are formed in 132 bytes
    char fname[132];
    std::size_t n = std::strlen(name), e = std::strlen(ext[cc]);
    if (n + e >= sizeof fname) {
      std::snprintf(errortext, sizeof errortext, "File name too long: %.200s%s", name, ext[cc]);
      error(errortext);
    }
    std::memcpy(fname, name, n);
    // The extra byte is the terminating zero; the length test leaves 131 characters for name and
    // extension.
    std::memcpy(fname + n, ext[cc], e + 1);

    env.check_break();
    std::unique_ptr<qv::ByteSink> fd = env.files().open_write(fname);
    if (!fd) {
      std::snprintf(errortext, sizeof errortext, "Couldn't create %.230s\n", fname);
      error(errortext);
    }
    const int w = cc ? cw : horizontal_size, h = cc ? ch : vertical_size;
    const int stride = cc ? chrom_width : width;
    bool ok = true;
    // Lines lie stride bytes apart in the store, but w bytes of each are written. The first failed
    // write ends the loop.
    for (int i = 0; i < h && ok; i++) {
      env.check_break();
      ok = fd->write(frame[cc] + (std::size_t)i * stride, (std::size_t)w);
    }
    // A failure first seen at the flush counts as a write error too, and the sink is released
    // before it is reported.
    if (!fd->flush()) ok = false;
    fd.reset();
    if (!ok) {
      std::snprintf(errortext, sizeof errortext, "Couldn't write %.230s\n", fname);
      error(errortext);
    }
  }
}

}  // namespace enc
