// Fuzz target: qv_vidunpack on one input, an elementary or a system stream
// (the program detects which), decoded through to the frame writers.  The
// output type and the -f / -r options are picked from a hash of the input,
// so that every input of the corpus keeps one meaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!qvfuzz::within_bounds(data, size)) return -1;  // not added to the corpus
  const std::string in = qvfuzz::scratch_file("in.mpg");
  qvfuzz::write_file(in, data, size);

  static const int kTypes[] = {0, 1, 2, 3, 4, 9};
  uint32_t h = qvfuzz::hash(data, size);
  int type = kTypes[h % 6];
  std::vector<std::string> args = {"qv_vidunpack", "-b", in};
  if (type == 9) {
    // no -o: nothing written
  } else if (type == 4) {
    args.push_back("-o4");
  } else {
    args.push_back("-o" + std::to_string(type));
    args.push_back(qvfuzz::scratch_file("out%d%c"));
  }
  if (h & 0x100) args.push_back("-f");
  if ((h & 0x600) == 0x600) args.push_back("-r");

  qvfuzz::run_main(qvfuzz::decoder_main, args);
  qvfuzz::reset_decoder();
  qvfuzz::clear_scratch();
  return 0;
}
