// Shared parts of the fuzz targets: a private scratch directory per process,
// the decoder on inputs in memory, and bounds of the work of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvfuzz {

// The scratch directory of this process (created on first use, removed at
// exit).  Every file a run writes lies inside it.
const std::string &scratch();
std::string scratch_file(const std::string &name);
// Removes every file in the scratch directory.
void clear_scratch();

void write_file(const std::string &name, const uint8_t *data, std::size_t size);
inline void write_file(const std::string &name, const std::string &s) {
  write_file(name, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// The decoder on inputs in memory: a decoder of its own reads the options
// (a command line of qv_vidunpack without -b and -e), the main bitstream
// and, with -e in the options, the enhancement bitstream; the files it
// opens by name (lower layer, substitution pictures) are those of files,
// the pictures it writes are dropped.  Returns the status qv_vidunpack
// would end with.
struct Bytes {
  const uint8_t *data;
  std::size_t size;
};
int decode_in_memory(const std::vector<std::string> &options, Bytes main, Bytes enhancement,
                     const std::vector<std::pair<std::string, Bytes>> &files);

// Upper bounds of the work of one input, read from the headers the stream
// may hold (elementary stream, and the payload of system-stream video
// packets): the largest luminance area a sequence header with its
// extension can announce, and the lower-layer sizes of a spatial
// scalable extension.
struct StreamBounds {
  uint64_t max_area = 0;        // horizontal_size x vertical_size
  uint64_t max_ll_area = 0;     // lower layer, luminance
  uint64_t max_ll_upsampled = 0;  // lower layer width x upsampled height
};
StreamBounds stream_bounds(const uint8_t *data, std::size_t size);

// Accepted limits (a valid run may be bigger; those inputs are skipped).
constexpr uint64_t kMaxArea = 1u << 16;          // 256 x 256, or 16383 x 4
constexpr uint64_t kMaxLowerLayerArea = 1u << 16;
constexpr uint64_t kMaxUpsampled = 1u << 19;

bool within_bounds(const uint8_t *data, std::size_t size);

// FNV-1a of the input: picks options from the input without taking bytes
// away from the stream.
uint32_t hash(const uint8_t *data, std::size_t size);

}  // namespace qvfuzz
