// Fuzz target: the decoder on one input in memory, an elementary or a
// system stream (the decoder detects which).  From a hash of the input, so
// that every input of the corpus keeps one meaning: either the library's
// pull interface takes every frame, or the decoder runs as qv_vidunpack
// with an output type (pictures written to memory and dropped) and the
// -f / -r options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "qv/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!qvfuzz::within_bounds(data, size)) return -1;  // not added to the corpus

  static const int kTypes[] = {0, 1, 2, 3, 4, 9};
  uint32_t h = qvfuzz::hash(data, size);
  int type = kTypes[h % 6];
  const bool frame_store = h & 0x100, reference_idct = (h & 0x600) == 0x600;
  if (type == 9) {
    // Nothing written: the frames through the library.
    qv::DecoderSettings settings;
    settings.reference_idct = reference_idct;
    settings.portable_kernels = h & 0x800;
    qv::Decoder d(settings);
    if (d.open_memory(data, size)) {
      qv::Frame f;
      while (d.next_frame(f)) {
      }
    }
    return 0;
  }
  std::vector<std::string> options;
  if (type == 4) {
    options.push_back("-o4");
  } else {
    options.push_back("-o" + std::to_string(type));
    options.push_back("out%d%c");
  }
  if (frame_store) options.push_back("-f");
  if (reference_idct) options.push_back("-r");
  qvfuzz::decode_in_memory(options, {data, size}, {nullptr, 0}, {});
  return 0;
}
