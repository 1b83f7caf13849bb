// Fuzz target: the decoder with a second input, all in memory.  The input
// is split:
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
#include <utility>
#include <vector>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return -1;
  const unsigned mode = data[0] & 3, opts = data[0] >> 2;
  std::size_t len = (std::size_t)data[1] << 8 | data[2];
  const uint8_t *first = data + 3;
  std::size_t rest = size - 3;
  if (len > rest) len = rest;
  const qvfuzz::Bytes second{first + len, rest - len};

  if (!qvfuzz::within_bounds(first, len)) return -1;
  if (mode <= 1 && !qvfuzz::within_bounds(second.data, second.size)) return -1;

  std::vector<std::string> options;
  std::vector<std::pair<std::string, qvfuzz::Bytes>> files;
  qvfuzz::Bytes enhancement{nullptr, 0};
  if (mode <= 1) {
    enhancement = second;
    options.insert(options.end(), {"-e", "enhancement"});
    if (mode == 1) options.push_back("-r");
  } else if (mode == 2) {
    // One set of files for every frame and field: names without
    // conversions, every name the decoder may form.
    for (const char *s : {".Y", ".U", ".V"}) files.push_back({std::string("ll") + s, second});
    options.insert(options.end(), {"-l", "ll"});
  } else {
    if (opts & 4) {
      files.push_back({"sub", second});
      options.push_back("-g");
    } else {
      for (const char *s : {".Y", ".U", ".V"}) files.push_back({std::string("sub") + s, second});
    }
    options.insert(options.end(), {"-x", "sub"});
  }
  if (opts & 1) options.push_back("-f");
  if (opts & 2)
    options.insert(options.end(), {"-o0", "out%d%c"});
  else if (opts & 8)
    options.insert(options.end(), {"-o3", "out%d%c"});

  qvfuzz::decode_in_memory(options, {first, len}, enhancement, files);
  return 0;
}
