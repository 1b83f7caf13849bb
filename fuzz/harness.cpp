/*
 * Runs the decoder on byte buffers held in memory, and reads the picture sizes a stream declares
 * so that callers can turn down large ones before decoding. For a run, the options become an
 * argument list, the named inputs are served by a memory file system, written output is discarded,
 * and a qv::Exit becomes the returned status. For the size check, the bytes are scanned for
 * headers twice, once as they stand and once as the payload of video packets, and the largest
 * values found are held against the limits. The scratch helpers share one directory, made on first
 * use and removed at exit.
 */
#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "decoder/decoder.h"

namespace qvfuzz {

namespace {

std::string scratch_dir;

void remove_scratch() {
  if (scratch_dir.empty()) return;
  std::error_code ec;
  // The error_code form reports a failure without throwing, which would end the process if it
  // happened in an exit handler.
  std::filesystem::remove_all(scratch_dir, ec);
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!std::getenv("QV_FUZZ_VERBOSE")) {
    // Text still buffered must leave before descriptor 1 is pointed at /dev/null, or it would be
    // lost.
    std::fflush(stdout);
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::close(fd);
    }
  }
  // RAM-backed when available: the frame writers write a file per picture.
  const char *root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // mkdtemp replaces the X characters in place, so it needs this writable string, which afterwards
  // holds the real name.
  std::string tmpl = std::string(root) + "/qvfuzz.XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("qvfuzz: mkdtemp");
    std::abort();
  }
  scratch_dir = tmpl;
  std::atexit(remove_scratch);
}

}  // namespace

const std::string &scratch() {
  setup_once();
  return scratch_dir;
}

std::string scratch_file(const std::string &name) { return scratch() + "/" + name; }

void clear_scratch() {
  DIR *d = ::opendir(scratch().c_str());
  if (!d) return;
  while (dirent *e = ::readdir(d)) {
    // Skips "." and ".." but not other names that begin with a dot.
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
      continue;
    ::unlink((scratch_dir + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

void write_file(const std::string &name, const uint8_t *data, std::size_t size) {
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) {
    std::perror(name.c_str());
    std::abort();
  }
  // With size 0 the write is skipped, so data may be null and an empty file results.
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

namespace {

// Named files in memory: those given are read, those written are dropped.
class MemoryFiles : public qv::FileSystem {
 public:
  explicit MemoryFiles(const std::vector<std::pair<std::string, Bytes>> &files) : files_(files) {}
  std::unique_ptr<qv::ByteSource> open_read(const std::string &name) override {
    for (const auto &[n, b] : files_)
      if (n == name) return std::make_unique<qv::MemorySource>(b.data, b.size);
    return nullptr;
  }
  std::unique_ptr<qv::ByteSink> open_write(const std::string &) override {
    return std::make_unique<dec::DiscardSink>();
  }
  void remove(const std::string &) override {}

 private:
  // A reference, not a copy: the caller's list, and the bytes it points to, must outlive this
  // object.
  const std::vector<std::pair<std::string, Bytes>> &files_;
};

class MemoryEnv : public qv::Env {
 public:
  explicit MemoryEnv(const std::vector<std::pair<std::string, Bytes>> &files) : files_(files) {}
  qv::FileSystem &files() override { return files_; }

 private:
  MemoryFiles files_;
};

}  // namespace

int decode_in_memory(const std::vector<std::string> &options, Bytes main, Bytes enhancement,
                     const std::vector<std::pair<std::string, Bytes>> &files) {
  if (std::getenv("QV_FUZZ_VERBOSE")) {
    std::fprintf(stderr, "qvfuzz: decode");
    for (const auto &a : options) std::fprintf(stderr, " '%s'", a.c_str());
    std::fprintf(stderr, "\n");
  }
  std::vector<std::string> args = {"qv_vidunpack", "-b", "main"};
  args.insert(args.end(), options.begin(), options.end());
  // The pointers lead into the strings of args, so args must not change from here on. The closing
  // null follows the convention of main and is not counted in the argument count.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  MemoryEnv env(files);
  qv::MemorySource main_stream(main.data, main.size);
  qv::MemorySource enhancement_stream(enhancement.data, enhancement.size);
  // A new decoder per input; an early end unwinds through its destructor,
  // which frees the frame stores.
  auto decoder = std::make_unique<dec::Decoder>();
  dec::Decoder &d = *decoder;
  d.env = &env;
  try {
    d.Clear_Options();
    d.Process_Options(static_cast<int>(args.size()), argv.data());
    d.attach_main_bitstream(main_stream);
    // Two_Streams is looked at after the options have been processed; when it is not set, the
    // enhancement bytes go unused.
    if (d.Two_Streams) d.attach_enhancement_bitstream(enhancement_stream);
    d.Initialize_Decoder();
    d.Decode_Bitstream();
    return 0;
  } catch (const qv::Exit &e) {
    return e.status();
  }
}


namespace {

// Payload of the video packets of a system stream, following the packet
// layer as the decoder does (approximately: only for the bounds).
std::vector<uint8_t> video_payload(const uint8_t *d, std::size_t n) {
  std::vector<uint8_t> out;
  std::size_t pos = 0;
  // Reads beyond the end give 0, so a packet header cut short needs no tests of its own.
  auto at = [&](std::size_t i) -> unsigned { return i < n ? d[i] : 0; };
  while (pos + 4 <= n) {
    if (!(d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1)) {
      pos++;
      continue;
    }
    unsigned code = d[pos + 3];
    std::size_t p = pos + 4;
    if (code == 0xBA) {
      // Skips the 8 bytes that follow the start code in an MPEG-1 pack header. What is left of a
      // longer MPEG-2 one is passed over by the search for the next start code.
      pos = p + 8;
    } else if (code == 0xE0) {
      std::size_t len = (at(p) << 8) | at(p + 1);
      // The length counts from after its own two bytes: 01 00 means 256, so the packet ends at p +
      // 258.
      std::size_t end = p + 2 + len, q = p + 2;
      unsigned b = at(q++);
      // Top bits 10 mark an MPEG-2 packet header: a flags byte, then the length of the remaining
      // header. With a length of 5 the payload starts at p + 10.
      if ((b >> 6) == 2) {
        q += 1;
        q += at(q) + 1;
      } else {
        while (b == 0xFF && q < n) b = at(q++);
        // In an MPEG-1 header, the optional two-byte buffer size comes before the time stamps. One
        // byte of the stamps is already in b, so 4 more follow for one stamp and 9 for two.
        if (b >= 0x40 && b < 0x80) {
          q += 1;
          b = at(q++);
        }
        if (b >= 0x30 && b <= 0x3F)
          q += 9;
        else if (b >= 0x20 && b <= 0x2F)
          q += 4;
      }
      for (std::size_t i = q; i < end && i < n; i++) out.push_back(d[i]);
      // A header that runs past the packet's end must not move pos back into bytes already parsed.
      pos = end > q ? end : q;
    } else if (code == 0xB9) {
      break;
    } else if (code > 0xBA) {
      pos = p + 2 + ((at(p) << 8) | at(p + 1));
    } else {
      pos = p;
    }
  }
  return out;
}

struct Bits {
  const uint8_t *d;
  std::size_t n, bit;
  // Takes k bits, highest first, with zeros beyond the end. From the bytes 2D 02 40, two calls of
  // get(12) give 720 and 576.
  unsigned get(int k) {
    unsigned v = 0;
    for (int i = 0; i < k; i++, bit++) {
      std::size_t byte = bit >> 3;
      unsigned b = byte < n ? (d[byte] >> (7 - (bit & 7))) & 1 : 0;
      v = (v << 1) | b;
    }
    return v;
  }
};

// Raises the maxima passed in and never lowers them, so several calls add up over one input.
void scan(const uint8_t *d, std::size_t n, uint64_t &h12, uint64_t &v12, uint64_t &hext,
          uint64_t &vext, StreamBounds &b) {
  for (std::size_t i = 0; i + 4 <= n; i++) {
    if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) continue;
    Bits r{d, n, (i + 4) * 8};
    if (d[i + 3] == 0xB3) {
      h12 = std::max<uint64_t>(h12, r.get(12));
      v12 = std::max<uint64_t>(v12, r.get(12));
    } else if (d[i + 3] == 0xB5) {
      unsigned id = r.get(4);
      if (id == 1) {
        // Passes over profile and level, the progressive flag and the chroma format to reach the
        // two high bits of each size.
        r.get(8 + 1 + 2);
        hext = std::max<uint64_t>(hext, r.get(2));
        vext = std::max<uint64_t>(vext, r.get(2));
      } else if (id == 5 && r.get(2) == 1) {
        r.get(4);
        uint64_t lw = r.get(14);
        r.get(1);
        uint64_t lh = r.get(14);
        r.get(10);
        uint64_t vm = r.get(5), vn = r.get(5);
        b.max_ll_area = std::max(b.max_ll_area, lw * lh);
        // A lower layer of 360 x 288 with vertical factors n = 2 and m = 1 counts as 360 * 576 =
        // 207360. The test of vm avoids a division by zero.
        if (vm) b.max_ll_upsampled = std::max(b.max_ll_upsampled, lw * (lh * vn / vm));
      }
    }
  }
}

}  // namespace

StreamBounds stream_bounds(const uint8_t *data, std::size_t size) {
  StreamBounds b;
  uint64_t h12 = 0, v12 = 0, hext = 0, vext = 0;
  scan(data, size, h12, v12, hext, vext, b);
  // A header split between two packets is in one piece only in the payload, hence the second scan.
  std::vector<uint8_t> payload = video_payload(data, size);
  scan(payload.data(), payload.size(), h12, v12, hext, vext, b);
  // The extension bits stand above the 12 base bits: 1 and 0 make 4096. As each maximum is kept
  // separately, the area may exceed that of any single header.
  b.max_area = ((hext << 12) + h12) * ((vext << 12) + v12);
  return b;
}

bool within_bounds(const uint8_t *data, std::size_t size) {
  StreamBounds b = stream_bounds(data, size);
  return b.max_area <= kMaxArea && b.max_ll_area <= kMaxLowerLayerArea &&
         b.max_ll_upsampled <= kMaxUpsampled;
}

uint32_t hash(const uint8_t *data, std::size_t size) {
  uint32_t h = 2166136261u;
  // Unsigned arithmetic wraps at 32 bits, so the same bytes give the same value everywhere; empty
  // input returns the start value.
  for (std::size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace qvfuzz
