// Fuzz target: qv_vidunpack with a second input.  The input is split:
//   byte 0      mode (low 2 bits) and option bits
//   bytes 1, 2  length L of the first part (big-endian)
//   then        the first part (L bytes, or what there is), then the second.
// Modes:
//   0, 1  two bitstreams, -b first part -e second part (SNR scalability or
//         data partitioning, as the streams say); mode 1 adds -r
//   2     spatial scalability: -b first part, the second part is every
//         lower-layer picture file (-l, framewise with -f or fieldwise)
//   3     picture substitution: -b first part, the second part is every
//         substitution picture (-x; with -g the concatenated file)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return -1;
  const unsigned mode = data[0] & 3, opts = data[0] >> 2;
  std::size_t len = (std::size_t)data[1] << 8 | data[2];
  const uint8_t *first = data + 3;
  std::size_t rest = size - 3;
  if (len > rest) len = rest;
  const uint8_t *second = first + len;
  const std::size_t second_len = rest - len;

  if (!qvfuzz::within_bounds(first, len)) return -1;
  if (mode <= 1 && !qvfuzz::within_bounds(second, second_len)) return -1;

  const std::string base = qvfuzz::scratch_file("base.mpg");
  qvfuzz::write_file(base, first, len);
  std::vector<std::string> args = {"qv_vidunpack", "-b", base};
  const std::string out = qvfuzz::scratch_file("out%d%c");

  if (mode <= 1) {
    const std::string enh = qvfuzz::scratch_file("enh.mpg");
    qvfuzz::write_file(enh, second, second_len);
    args.insert(args.end(), {"-e", enh});
    if (mode == 1) args.push_back("-r");
  } else if (mode == 2) {
    // One set of files for every frame: the pattern has no conversions.
    const std::string ll = qvfuzz::scratch_file("ll");
    for (const char *s : {".Y", ".U", ".V"}) qvfuzz::write_file(ll + s, second, second_len);
    args.insert(args.end(), {"-l", ll});
  } else {
    const std::string sub = qvfuzz::scratch_file("sub");
    if (opts & 4) {
      qvfuzz::write_file(sub, second, second_len);
      args.push_back("-g");
    } else {
      for (const char *s : {".Y", ".U", ".V"}) qvfuzz::write_file(sub + s, second, second_len);
    }
    args.insert(args.end(), {"-x", sub});
  }
  if (opts & 1) args.push_back("-f");
  if (opts & 2)
    args.insert(args.end(), {"-o0", out});
  else if (opts & 8)
    args.insert(args.end(), {"-o3", out});

  qvfuzz::run_main(qvfuzz::decoder_main, args);
  qvfuzz::reset_decoder();
  qvfuzz::clear_scratch();
  return 0;
}
