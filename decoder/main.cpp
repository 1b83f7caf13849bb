/*
 * Runs one heap-allocated Decoder and returns its result as exit status.
 */
#include <memory>

#include "decoder/decoder.h"

int main(int argc, char *argv[]) {
  auto decoder = std::make_unique<dec::Decoder>();
  return decoder->vidunpack_main(argc, argv);
}
