// Bit reader and system packet layer of the decoder: bytes and bits as the
// file holds them, the end-of-data pattern, packet headers of every form
// never reaching the video data, windows and skips across window ends, the
// start-code search against a byte-by-byte one, and system streams made by
// ffmpeg delivering the elementary stream's bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/getbits.h"
#include "decoder/gethdr.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/systems.h"
#include "tests/testutil.h"

using namespace dec;
using namespace std::string_literals;
using qvtest::TempDir;

namespace {

const std::string kEndPattern("\x00\x00\x01\xB7", 4);

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Opens a file into a layer and starts its bit reader in the given mode.
class Reader {
 public:
  explicit Reader(dectest::DecoderTest &t) : d_(dectest::renewed(t)) {}
  void open(layer_state &l, const std::string &data, int system) {
    std::string name = dir_.file("in" + std::to_string(sources_.size()));
    qvtest::write_file(name, data);
    int fd = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    sources_.push_back(std::make_unique<qv::FdSource>(fd));
    d_.System_Stream_Flag = system;
    l.input = sources_.back().get();
    d_.ld = &l;
    d_.Initialize_Buffer();
  }
  // n bytes through Get_Bits(8), checking the buffer invariant.
  std::string bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      s += static_cast<char>(d_.Get_Bits(8));
      if (d_.ld->bit_count < 25 || d_.ld->bit_count > 32)
        ADD_FAILURE() << "bit_count " << d_.ld->bit_count;
    }
    return s;
  }

 private:
  Decoder &d_;
  TempDir dir_;
  std::vector<std::unique_ptr<qv::FdSource>> sources_;
};

// What the reader must deliver for a file: its bytes, zeros up to a
// multiple of 4, then the sequence end code repeated.
std::string expected_stream(const std::string &data, size_t total) {
  std::string s = data;
  while (s.size() % 4) s += '\0';
  while (s.size() < total) s += kEndPattern;
  return s.substr(0, total);
}

struct InputTest : dectest::DecoderTest {
  // Reads a few bytes of a system stream; returns (status 0) only when the
  // packet layer let them through.
  void read_system(const std::string &data) {
    Reader r(*this);
    r.open(d->base, data, 1);
    r.bytes(8);
  }
};

using BitReader = InputTest;

TEST_F(BitReader, FileBytesThenZeroPaddingThenEndPattern) {
  constexpr size_t W = dec::BUFFER_SIZE;
  for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, W - 5, W - 4, W - 1,
                     W, W + 1, 2 * W + 1, 2 * W + 3001}) {
    SCOPED_TRACE("length " + std::to_string(len));
    Reader r(*this);
    std::string data = random_bytes(len, static_cast<unsigned>(len));
    r.open(d->base, data, 0);
    size_t total = len + W + 3000;  // runs through more than one pattern window
    EXPECT_EQ(r.bytes(total), expected_stream(data, total));
  }
}

TEST_F(BitReader, MixedWidthsMatchTheFileBitsAndKeepTheInvariants) {
  Reader r(*this);
  std::string data = random_bytes(7000, 7);
  r.open(d->base, data, 0);
  std::string padded = expected_stream(data, 9000);
  auto bit_at = [&](long pos) { return (static_cast<unsigned char>(padded[pos >> 3]) >> (7 - (pos & 7))) & 1; };
  std::mt19937 rng(3);
  long pos = 0;
  while (pos < 7000 * 8 + 200) {
    int op = static_cast<int>(rng() % 5);
    int n = 1 + static_cast<int>(rng() % 24);
    unsigned want = 0;
    for (int i = 0; i < n; i++) want = want << 1 | bit_at(pos + i);
    if (op == 0) {
      ASSERT_EQ(d->Show_Bits(n), want) << "at bit " << pos;
      d->Flush_Buffer(n);
    } else if (op == 1) {
      ASSERT_EQ(d->Get_Bits1(), want >> (n - 1)) << "at bit " << pos;
      n = 1;
    } else if (op == 2 && d->ld->bit_count == 32) {
      unsigned want32 = 0;
      for (int i = 0; i < 32; i++) want32 = want32 << 1 | bit_at(pos + i);
      ASSERT_EQ(d->Get_Bits32(), want32) << "at bit " << pos;
      n = 32;
    } else if (op == 3) {
      d->Flush_Buffer(d->ld->bit_count & 7);  // to the byte boundary
      n = 0;
      pos = (pos + 7) & ~7L;
    } else {
      ASSERT_EQ(d->Get_Bits(n), want) << "at bit " << pos;
    }
    pos += n;
    ASSERT_GE(d->ld->bit_count, 25);
    ASSERT_LE(d->ld->bit_count, 32);
    ASSERT_EQ(d->ld->bit_count == 32, pos % 8 == 0) << "at bit " << pos;
    // Bits below the valid ones are zero.
    if (d->ld->bit_count < 32) {
      ASSERT_EQ(d->ld->bit_buffer & ((1u << (32 - d->ld->bit_count)) - 1), 0u);
    }
  }
}

TEST_F(BitReader, RawBytesWordsAndLongsAreBigEndian) {
  Reader r(*this);
  r.open(d->base, std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x11", 9), 0);
  // Raw access reads from the window regardless of the bit buffer.
  d->ld->read_pointer = 0;
  EXPECT_EQ(d->Get_Byte(), 0x12);
  EXPECT_EQ(d->Get_Word(), 0x3456);
  EXPECT_EQ(d->Get_Long(), 0x789ABCDEu);
}

TEST_F(BitReader, StartCodeAfterNextStartCodeAndShortFiles) {
  struct Case {
    std::string data;
    unsigned code;
  } cases[] = {
      {std::string("\xFF\x13\x00\x00\x01\xB3\x01", 7), 0x1B3},
      {std::string("\x00\x00\x00\x00\x01\xB8", 6), 0x1B8},
      {std::string("\x47", 1), SEQUENCE_END_CODE},  // shorter than 4 bytes
      {std::string(), SEQUENCE_END_CODE},           // empty
  };
  for (auto &c : cases) {
    Reader r(*this);
    r.open(d->base, c.data, 0);
    d->Get_Bits(3);  // start unaligned
    d->next_start_code();
    EXPECT_EQ(d->Show_Bits(32), c.code);
    EXPECT_EQ(d->Get_Bits32(), c.code);
  }
}

TEST_F(BitReader, TwoLayersKeepSeparateState) {
  Reader r(*this);
  std::string a = random_bytes(5000, 1), b = random_bytes(5000, 2);
  r.open(d->base, a, 0);
  r.open(d->enhan, b, 0);
  std::string got_a, got_b;
  for (int i = 0; i < 5000; i += 100) {
    d->ld = &d->base;
    got_a += r.bytes(100);
    d->ld = &d->enhan;
    got_b += r.bytes(100);
  }
  EXPECT_EQ(got_a, a);
  EXPECT_EQ(got_b, b);
}

// ---------------------------------------------------------------------------
// System streams built byte by byte.

std::string be16(size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

struct SysStream {
  std::string out;
  std::string payload;  // the video bytes in order
  int pes_packets = 0;

  void code(unsigned char c) { out += std::string("\x00\x00\x01", 3) + static_cast<char>(c); }
  void pack1() {  // ISO/IEC 11172-1 pack header
    code(0xBA);
    out += std::string("\x21\x00\x01\x00\x01\x80\x1B\x91", 8);
  }
  void pack2(int stuffing) {  // MPEG-2 program stream pack header
    code(0xBA);
    out += std::string("\x44\x00\x04\x00\x04\x01\x01\x89\xC3", 9);
    out += static_cast<char>(0xF8 | stuffing);
    out += std::string(stuffing, '\xFF');
  }
  void skipped(unsigned char c, size_t len) {  // system header, audio, padding ...
    code(c);
    out += be16(len) + std::string(len, '\xAA');
  }
  // ISO/IEC 11172-1 video packet: stuffing, optional buffer field, time
  // stamps (0 none, 1 PTS, 2 PTS and DTS).
  void video1(const std::string &data, int stuffing, bool buffer, int stamps) {
    std::string h(stuffing, '\xFF');
    if (buffer) h += std::string("\x60\xE8", 2);
    if (stamps == 0) h += '\x0F';
    if (stamps == 1) h += std::string("\x21\x00\x01\x00\x01", 5);
    if (stamps == 2) h += std::string("\x31\x00\x01\x00\x01\x11\x00\x01\x00\x01", 10);
    code(0xE0);
    out += be16(h.size() + data.size()) + h + data;
    payload += data;
  }
  void pes(const std::string &data, size_t header_data) {
    std::string h = std::string("\x81\x80", 2) + static_cast<char>(header_data) +
                    std::string(header_data, '\x21');
    code(0xE0);
    out += be16(h.size() + data.size()) + h + data;
    payload += data;
    pes_packets++;
  }
};

using SystemStream = InputTest;

TEST_F(SystemStream, Iso11172PacketsOfEveryHeaderFormDeliverOnlyThePayload) {
  SysStream s;
  std::string video = random_bytes(20000, 11);
  size_t at = 0;
  int i = 0;
  std::mt19937 rng(5);
  s.pack1();
  s.skipped(0xBB, 12);  // system header
  while (at < video.size()) {
    size_t n = std::min<size_t>(video.size() - at, 1 + rng() % 1500);
    if (i % 7 == 3) n = std::min<size_t>(video.size() - at, 1 + rng() % 6);  // tiny payloads
    s.video1(video.substr(at, n), i % 3, i % 2 == 1, i % 3);
    at += n;
    if (i % 4 == 0) s.pack1();
    if (i % 5 == 0) s.skipped(0xC0, 300 + rng() % 400);  // audio
    if (i == 6) s.skipped(0xBE, 5000);                   // skip of more than one window
    if (i % 6 == 2) s.skipped(0xE1, 100);                // another video stream
    i++;
  }
  s.code(0xB9);
  s.out += random_bytes(100, 9);  // after the end code: never read
  Reader r(*this);
  r.open(d->base, s.out, 1);
  EXPECT_EQ(r.bytes(video.size()), video);
  EXPECT_EQ(r.bytes(16), kEndPattern + kEndPattern + kEndPattern + kEndPattern);
}

TEST_F(SystemStream, PesPacketsAnnounceThemselvesAndSkipTheirOptionalFields) {
  SysStream s;
  std::string video = random_bytes(9000, 12);
  size_t at = 0;
  int i = 0;
  while (at < video.size()) {
    s.pack2(i % 4);
    size_t n = std::min<size_t>(video.size() - at, 700 + 37 * i);
    s.pes(video.substr(at, n), (i * 5) % 11);
    at += n;
    if (i % 2) s.skipped(0xBD, 1000);  // private stream
    i++;
  }
  s.code(0xB9);
  Reader r(*this);
  qv::MemorySink printed_sink;
  d->out = &printed_sink;
  r.open(d->base, s.out, 1);
  std::string got = r.bytes(video.size() + 4);
  std::string printed = printed_sink.data;
  EXPECT_EQ(got, video + kEndPattern);
  std::string want;
  for (int k = 0; k < s.pes_packets; k++) want += "MPEG-2 PES packet\n";
  EXPECT_EQ(printed, want);
}

TEST_F(SystemStream, StartCodeSplitByAPacketHeaderIsJoined) {
  SysStream s;
  std::string video = std::string("\x12\x00\x00", 3) + std::string("\x01\xB8\x55", 3);
  s.pack1();
  s.video1(video.substr(0, 2), 0, false, 0);
  s.skipped(0xC0, 2100);
  s.video1(video.substr(2, 1), 1, true, 1);
  s.video1(video.substr(3), 0, false, 2);
  s.code(0xB9);
  Reader r(*this);
  r.open(d->base, s.out, 1);
  d->next_start_code();
  EXPECT_EQ(d->Get_Bits32(), GROUP_START_CODE);
  EXPECT_EQ(d->Get_Bits(8), 0x55u);
  EXPECT_EQ(d->Get_Bits32(), SEQUENCE_END_CODE);
}

TEST_F(SystemStream, FileEndingWithoutEndCodeEndsTheVideoData) {
  SysStream s;
  std::string video = random_bytes(3000, 13);
  s.pack1();
  s.video1(video, 0, false, 1);
  s.skipped(0xBE, 40);  // trailing padding, no end code
  Reader r(*this);
  r.open(d->base, s.out, 1);
  EXPECT_EQ(r.bytes(video.size() + 8), video + kEndPattern + kEndPattern);
}


using SystemStreamErrors = InputTest;

TEST_F(SystemStreamErrors, MalformedHeadersAndVideoCodesAreFatal) {
  struct Case {
    std::string header;  // bytes after the packet length
    const char *message;
  } cases[] = {
      {"\xC0"s, "Error in packet header\n"},          // first byte C0..FE
      {"\xFF\xFF\x90"s, "Error in packet header\n"},  // after stuffing 80..FE
      {"\x40\x00\x50"s, "Error in packet header\n"},  // buffer field, then 40 or above
      {"\x10"s, "Error in packet header\n"},          // below 20, not 0F
      {"\x61\x00\x00"s, "Error in packet header\n"},  // buffer field, then below 20
  };
  for (auto &c : cases) {
    SysStream s;
    s.pack1();
    s.code(0xE0);
    s.out += be16(c.header.size() + 4) + c.header + "abcd";
    s.code(0xB9);
    EXPECT_CORE_EXIT(read_system(s.out), 1, c.message);
  }
  SysStream s;
  s.pack1();
  s.code(0xB3);
  s.out += "xxxx";
  EXPECT_CORE_EXIT(read_system(s.out), 1,
              "Unexpected startcode 000001b3 in system layer\n");
}

// ---------------------------------------------------------------------------
// The start-code search against a plain byte-by-byte search on a twin
// decoder: after every search the same reader state, the same break
// checks (one or more for each window read, so the same reads), the same
// packet messages and the same ending.

std::string code_bytes(unsigned char c) {
  return std::string("\x00\x00\x01", 3) + static_cast<char>(c);
}

// Bytes 02..FF: no start code and no part of one.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(2 + rng() % 254);
  return s;
}

// Mostly 00, 01 and 02: many start codes and near misses (00 01, 00 00 02,
// 00 00 00 01).
std::string dense(size_t n, unsigned seed) {
  static const char alphabet[] = {0, 0, 0, 0, 1, 1, 2, '\xB3'};
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = alphabet[rng() % sizeof alphabet];
  return s;
}

// The search as it was: byte by byte through the reader.
void bytewise_start_code(Decoder &d) {
  d.Flush_Buffer(d.ld->bit_count & 7);
  while (d.Show_Bits(24) != 0x01) d.Flush_Buffer(8);
}

// Counts the break checks and requests a break at the given one (0: never).
struct CountingEnv : qv::Env {
  long checks = 0, break_at = 0;
  bool stop_requested() override { return ++checks == break_at; }
};

// A decoder reading data from its main layer, and how its last step ended.
struct ScanTwin {
  std::unique_ptr<Decoder> d = std::make_unique<Decoder>();
  CountingEnv env;
  qv::MemorySource src;
  qv::MemorySink printed;
  qv::Exit ended{0, ""};
  bool stopped = false;
  ScanTwin(const std::string &data, int system, long break_at) : src(data.data(), data.size()) {
    env.break_at = break_at;
    d->env = &env;
    d->out = &printed;
    d->System_Stream_Flag = system;
    d->base.input = &src;
    d->ld = &d->base;
    step([](Decoder &x) { x.Initialize_Buffer(); });
  }
  template <class F>
  void step(F f) {
    if (stopped) return;
    ended = dectest::exit_of([&] { f(*d); });
    stopped = ended.status() != 0 || !ended.text().empty();
  }
  std::string state() const {
    const layer_state &l = d->base;
    char b[256];
    std::snprintf(b, sizeof b,
                  "read_pointer %ld bit_count %d bit_buffer %08x packet_end %ld data_end %ld "
                  "ahead %ld/%ld checks %ld printed %zu",
                  l.read_pointer, l.bit_count, l.bit_buffer, l.packet_end, l.data_end,
                  l.file_ahead_pos, l.file_ahead_len, env.checks, printed.data.size());
    return b + (" exit " + std::to_string(ended.status()) + " " + ended.text());
  }
};

// How a comparison ended: the searches made, the break checks and how
// the reference decoder's last step ended.
struct SearchRun {
  int searches = 0;
  long checks = 0;
  qv::Exit ended{0, ""};
};

// Both decoders search, then take the code and 0 to 10 more bits (so that
// the searches start at every bit position), until one stopped or
// end_codes sequence end codes in a row were found.
SearchRun expect_same_searches(const std::string &data, int system, int end_codes = 8,
                               long break_at = 0) {
  ScanTwin fast(data, system, break_at), ref(data, system, break_at);
  EXPECT_EQ(fast.state(), ref.state()) << "at the start";
  SearchRun r;
  for (int run = 0; !ref.stopped && run < end_codes; r.searches++) {
    fast.step([](Decoder &x) { x.next_start_code(); });
    ref.step(bytewise_start_code);
    const std::string want = ref.state();
    if (fast.state() != want) {
      ADD_FAILURE() << "search " << r.searches << ":\n  got  " << fast.state() << "\n  want "
                    << want;
      break;
    }
    run = ref.d->base.bit_buffer == SEQUENCE_END_CODE ? run + 1 : 0;
    const int more = r.searches % 11;
    for (ScanTwin *t : {&fast, &ref}) t->step([&](Decoder &x) {
      x.Flush_Buffer32();
      x.Flush_Buffer(more);
    });
  }
  EXPECT_EQ(fast.state(), ref.state()) << "at the end";
  EXPECT_EQ(fast.printed.data, ref.printed.data);
  r.checks = ref.env.checks;
  r.ended = ref.ended;
  return r;
}

using StartCodeSearch = InputTest;

TEST_F(StartCodeSearch, SeekWindowByteStandsAsReadingByteByByte) {
  const std::string data = random_bytes(BUFFER_SIZE, 21);
  qv::MemorySource a(data.data(), data.size()), b(data.data(), data.size());
  Decoder &walk = *d;
  auto seek_owner = std::make_unique<Decoder>();
  Decoder &seek = *seek_owner;
  walk.base.input = &a;
  seek.base.input = &b;
  walk.ld = &walk.base;
  seek.ld = &seek.base;
  walk.Initialize_Buffer();
  seek.Initialize_Buffer();
  for (long byte = 0; byte + 4 <= BUFFER_SIZE; byte++) {
    seek.seek_window_byte(&seek.base, byte);
    ASSERT_EQ(seek.base.read_pointer, walk.base.read_pointer) << byte;
    ASSERT_EQ(seek.base.bit_count, walk.base.bit_count) << byte;
    ASSERT_EQ(seek.base.bit_buffer, walk.base.bit_buffer) << byte;
    if (byte + 4 < BUFFER_SIZE) walk.Flush_Buffer(8);
  }
}

TEST_F(StartCodeSearch, CodesAtEveryOffsetAroundWindowEndsAfterNoiseOrStuffing) {
  std::vector<size_t> offsets;
  for (size_t p = 0; p < 10; p++) offsets.push_back(p);
  constexpr size_t W = BUFFER_SIZE;
  for (size_t p = W - 48; p <= W + 6; p++) offsets.push_back(p);
  for (size_t p = 2 * W - 6; p <= 2 * W + 2; p++) offsets.push_back(p);
  const size_t gaps[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 31, 32, 33, W + 1};
  for (size_t p : offsets) {
    for (size_t gap : gaps) {
      for (int kind = 0; kind < 3; kind++) {
        static const char *const kinds[] = {" of noise", " of zeros", " of near misses"};
        SCOPED_TRACE("code at " + std::to_string(p) + ", gap " + std::to_string(gap) + kinds[kind]);
        std::string fill = noise(gap, 7);
        if (kind == 1) fill.assign(gap, '\0');
        if (kind == 2)
          for (size_t i = 0; i < gap; i++) fill[i] = "\x05\x00\x01\x00\x00\x02\x01"[i % 7];
        // The first code at p, the second after the gap: its search starts
        // at 4 + 0..10 bits past the first.
        const std::string data = noise(p, static_cast<unsigned>(p)) + code_bytes(0xB3) + fill +
                                 code_bytes(0xB5) + noise(13, 8);
        expect_same_searches(data, 0);
      }
    }
  }
}

TEST_F(StartCodeSearch, LongStuffingSplitPrefixesAndNearMisses) {
  struct Case {
    std::string what, data;
  };
  std::vector<Case> cases;
  // Stuffing of every length around a window end: the zeros of the code
  // on both sides of it.
  constexpr size_t W = BUFFER_SIZE;
  for (size_t n = W - 8; n <= W + 8; n++)
    cases.push_back(
        {"stuffing " + std::to_string(n), std::string(n, '\0') + "\x01\xB3"s + noise(9, 1)});
  for (size_t n : {size_t{100}, 2 * W - 2, 2 * W - 1, 2 * W, 2 * W + 1, size_t{10000}, 3 * W + 1})
    cases.push_back(
        {"stuffing " + std::to_string(n), noise(5, 2) + std::string(n, '\0') + code_bytes(0x00)});
  // Pictures and slices with stuffing between them, as a constant-rate
  // stream has.
  std::string runs;
  std::mt19937 rng(4);
  for (int i = 0; i < 40; i++)
    runs += code_bytes(static_cast<unsigned char>(1 + i % 3)) + noise(rng() % 300, i) +
            std::string(rng() % 5000, '\0');
  cases.push_back({"stuffed slices", runs});
  // A prefix whose bytes are split by the window end in each way, after
  // noise.
  for (size_t p : {W - 3, W - 2, W - 1})
    cases.push_back(
        {"prefix at " + std::to_string(p), noise(p, 3) + code_bytes(0xB8) + noise(20, 4)});
  // Near misses: 00 01, 00 00 02, 01 00 00, and 01 bytes everywhere.
  cases.push_back(
      {"near misses", std::string("\x00\x01\x00\x00\x02\x01\x00\x00\x00\x00\x01\xB3", 12)});
  cases.push_back({"all 01", std::string(5000, '\x01') + code_bytes(0xB3)});
  for (unsigned seed = 1; seed <= 4; seed++)
    cases.push_back({"dense " + std::to_string(seed), dense(6000, seed)});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_same_searches(c.data, 0);
  }
}

TEST_F(StartCodeSearch, DataEndingWithoutAStartCodeMeetsTheEndPattern) {
  const std::string endings[] = {"", "\x00"s, "\x00\x00"s, "\x00\x00\x01"s,
                                 "\x00\x00\x00"s, "\x01"s};
  constexpr size_t W = BUFFER_SIZE;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6},
                   size_t{7}, W - 5, W - 4, W - 3, W - 2, W - 1, W, W + 1, W + 2, 2 * W - 1,
                   2 * W}) {
    for (const std::string &end : endings) {
      SCOPED_TRACE("noise " + std::to_string(n) + ", ending of " + std::to_string(end.size()));
      // More end codes than a window holds.
      expect_same_searches(noise(n, static_cast<unsigned>(n)) + end, 0, W / 4 + 50);
    }
  }
}

// A video stream of stuffing and codes cut into packets of random sizes
// (tiny ones among them) with headers of every form, pack headers and
// other streams between them, and skips of more than a window.
std::string packetized(const std::string &video, unsigned seed, bool pes, bool end_code) {
  SysStream s;
  std::mt19937 rng(seed);
  size_t at = 0;
  int i = 0;
  s.pack1();
  while (at < video.size()) {
    size_t n = std::min<size_t>(video.size() - at, 1 + rng() % 2500);
    if (i % 5 == 2) n = std::min<size_t>(video.size() - at, 1 + rng() % 6);
    if (pes) {
      s.pes(video.substr(at, n), i % 7);
    } else {
      s.video1(video.substr(at, n), i % 3, i % 2 == 1, i % 3);
    }
    at += n;
    if (i % 4 == 0) s.pack1();
    if (i % 3 == 1) s.skipped(0xC0, 1 + rng() % 700);
    if (i == 5) s.skipped(0xBE, BUFFER_SIZE + 4500);
    i++;
  }
  if (end_code) s.code(0xB9);
  return s.out;
}

TEST_F(StartCodeSearch, SystemStreamsWithCodesAndStuffingAcrossPackets) {
  std::string video;
  std::mt19937 rng(9);
  for (int i = 0; i < 30; i++)
    video += code_bytes(static_cast<unsigned char>(1 + i % 5)) + noise(rng() % 200, i) +
             std::string(rng() % 4000, '\0') + dense(rng() % 40, i);
  for (unsigned seed = 1; seed <= 6; seed++) {
    for (int form = 0; form < 3; form++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", form " + std::to_string(form));
      // 0: ISO/IEC 11172-1 packets, 1: PES packets, 2: no end code.
      expect_same_searches(packetized(video, seed, form == 1, form != 2), 1, 600);
    }
  }
}

TEST_F(StartCodeSearch, PacketEndsAtEveryOffsetAroundAWindowEndAndInACode) {
  // The first payload ends at file offset W - 18 + k (its packet header
  // comes after a padding packet); the second holds the rest.  The code in
  // the payload is split at every byte by the packet end.
  constexpr size_t W = BUFFER_SIZE;
  for (size_t k = 0; k <= 24; k++) {
    for (size_t split = 0; split <= 6; split++) {
      SCOPED_TRACE("packet end " + std::to_string(W - 18 + k) + ", split " + std::to_string(split));
      const std::string video = std::string(300, '\0') + code_bytes(0xB3) + noise(3, 5) +
                                std::string(40, '\0') + code_bytes(0xB8);
      const size_t first = 300 + split;  // payload bytes in the first packet
      SysStream s;
      s.pack1();
      // pack 12, padding header 6, video header 7 (with no time stamps).
      s.skipped(0xBE, W - 18 + k - 12 - 6 - 7 - first);
      s.video1(video.substr(0, first), 0, false, 0);
      ASSERT_EQ(s.out.size(), W - 18 + k);
      s.video1(video.substr(first), 0, false, 0);
      s.code(0xB9);
      expect_same_searches(s.out, 1, 40);
    }
  }
}

TEST_F(StartCodeSearch, PacketErrorsAndBreaksDuringASearchEndBothAlike) {
  // A malformed packet header, and a start code the packet layer does
  // not know, after a payload of stuffing.
  struct Case {
    std::string after;  // what follows the video packet
    const char *message;
  } cases[] = {
      {code_bytes(0xE0) + be16(5) + "\xC0"s + "abcd", "Error in packet header\n"},
      {code_bytes(0xB3) + "xxxx", "Unexpected startcode 000001b3 in system layer\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    SysStream s;
    s.pack1();
    s.video1(code_bytes(0xB3) + std::string(3000, '\0'), 0, false, 1);
    s.out += c.after;
    const SearchRun r = expect_same_searches(s.out, 1);
    EXPECT_EQ(r.ended.status(), 1);
    EXPECT_EQ(r.ended.text(), c.message);
  }
  // A break at each window read of a stuffed stream, as an elementary
  // stream and as a system stream.
  std::string video;
  for (int i = 0; i < 4; i++) video += code_bytes(0xB3) + std::string(BUFFER_SIZE, '\0');
  const std::string streams[] = {video, packetized(video, 3, false, true)};
  for (int system = 0; system < 2; system++) {
    const SearchRun whole = expect_same_searches(streams[system], system, 600);
    ASSERT_GT(whole.checks, 6);
    for (long at = 1; at <= whole.checks; at++) {
      SCOPED_TRACE((system ? "system, break at " : "elementary, break at ") + std::to_string(at));
      const SearchRun r = expect_same_searches(streams[system], system, 600, at);
      EXPECT_EQ(r.ended.status(), qv::break_exit().status());
      EXPECT_EQ(r.checks, at);
    }
  }
}

// ---------------------------------------------------------------------------
// Streams made by ffmpeg: the system forms carry the elementary stream.

class FfmpegStreams : public dectest::DecoderTest {
 protected:
  void SetUp() override {
    if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  }
  std::string make(const std::string &args, const std::string &name) {
    std::string out = dir.file(name);
    auto r = qvtest::sh("ffmpeg -nostdin -loglevel error -y " + args + " " + out);
    EXPECT_EQ(r.status, 0) << r.err;
    return qvtest::read_file(out);
  }
  // Our decoder's pictures of a stream (files in order, all planes), and
  // its status.
  std::string pictures(const std::string &stream, const std::string &sub,
                       std::vector<std::string> options = {}, int status = 0) {
    qvtest::sh("mkdir -p " + dir.file(sub));
    std::vector<std::string> argv = {QV_VIDUNPACK, "-b", dir.file(stream), "-o0",
                                     dir.file(sub + "/f%d")};
    argv.insert(argv.end(), options.begin(), options.end());
    auto r = qvtest::run(argv);
    EXPECT_EQ(r.status, status) << stream << ": " << r.err;
    std::string all;
    for (int i = 0; qvtest::file_exists(dir.file(sub + "/f" + std::to_string(i) + ".Y")); i++)
      for (const char *c : {".Y", ".U", ".V"})
        all += qvtest::read_file(dir.file(sub + "/f" + std::to_string(i) + c));
    return all;
  }
  TempDir dir;
};

TEST_F(FfmpegStreams, SystemAndProgramStreamsDeliverTheElementaryStreamBytes) {
  struct Case {
    const char *codec, *es, *format, *name;
  } cases[] = {
      {"mpeg1video", "v.m1v", "mpeg", "v.mpg"},
      {"mpeg2video", "v.m2v", "vob", "v.vob"},
      {"mpeg2video", "v2.m2v", "mpeg", "v2.mpg"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string es = make(std::string("-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 12 -b:v 3M -c:v ") +
                              c.codec + " -f " + (c.codec[4] == '1' ? "mpeg1video" : "mpeg2video"),
                          c.es);
    std::string sys = make("-i " + dir.file(c.es) +
                               " -f lavfi -i sine=duration=0.5 -c:v copy -c:a mp2 -f " + c.format,
                           c.name);
    ASSERT_GT(es.size(), 3 * 2048u);
    ASSERT_NE(sys, es);
    Reader r(*this);
    r.open(d->base, sys, 1);
    std::string got = r.bytes(es.size() + 4);
    EXPECT_TRUE(got == es + kEndPattern) << "streams differ";
  }
}

// Program streams whose video is not stream 0: the first video stream is
// decoded, stream 0 when there is one; with none, a clear error.
TEST_F(FfmpegStreams, VideoStreamOtherThanZeroAndNoVideoAtAll) {
  // Stream ids renumbered in place (packet start codes only).
  auto renumber = [&](const std::string &from, const std::string &to,
                      std::initializer_list<std::pair<char, char>> ids) {
    std::string d = qvtest::read_file(dir.file(from));
    for (size_t i = 0; i + 4 <= d.size(); i++)
      if (d.compare(i, 3, std::string("\x00\x00\x01", 3)) == 0)
        for (auto [a, b] : ids)
          if (d[i + 3] == a) {
            d[i + 3] = b;
            break;
          }
    qvtest::write_file(dir.file(to), d);
  };
  make("-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 -c:v mpeg2video -f mpeg2video", "a.m2v");
  make("-f lavfi -i mandelbrot=size=176x144:rate=25 -frames:v 10 -c:v mpeg2video -f mpeg2video",
       "b.m2v");
  make("-i " + dir.file("a.m2v") + " -c copy -f vob", "a.vob");
  make("-i " + dir.file("a.m2v") + " -i " + dir.file("b.m2v") + " -map 0 -map 1 -c copy -f vob",
       "ab.vob");
  make("-f lavfi -i sine=duration=0.5 -c:a mp2 -f vob", "audio.vob");
  const std::string a = pictures("a.m2v", "a"), b = pictures("b.m2v", "b");
  ASSERT_FALSE(a.empty());
  ASSERT_NE(a, b);

  renumber("a.vob", "a2.vob", {{'\xE0', '\xE2'}});
  EXPECT_TRUE(pictures("a2.vob", "a2") == a);
  EXPECT_TRUE(pictures("ab.vob", "ab") == a);
  // Stream 0 is taken even when another video stream's packets come first.
  renumber("ab.vob", "ba.vob", {{'\xE0', '\xE1'}, {'\xE1', '\xE0'}});
  EXPECT_TRUE(pictures("ba.vob", "ba") == b);

  auto r = qvtest::run({QV_VIDUNPACK, "-b", dir.file("audio.vob")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No video stream found in the system stream\n");
}

// The main bitstream from a pipe ("-b -", or a FIFO): the stream is
// recognised from what was read, without going back in the file.
TEST_F(FfmpegStreams, StreamsFromAPipe) {
  const std::string src = "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -b:v 1M ";
  make(src + "-c:v mpeg2video -f mpeg2video", "v.m2v");
  make(src + "-c:v mpeg2video -f vob", "v.vob");
  make(src + "-c:v mpeg1video -f mpeg", "v.mpg");
  make(src + "-c:v mpeg2video -f mpegts", "v.ts");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char *name : {"v.m2v", "v.vob", "v.mpg", "v.ts"}) {
    SCOPED_TRACE(name);
    const std::string file = pictures(name, std::string(name) + ".file");
    ASSERT_FALSE(file.empty());
    const std::string sub = dir.file(std::string(name) + ".pipe");
    auto r = qvtest::sh("mkdir -p " + sub + " && cat " + dir.file(name) + " | " + QV_VIDUNPACK +
                        " -b - -o0 " + sub + "/f%d >/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string piped;
    for (int i = 0; qvtest::file_exists(sub + "/f" + std::to_string(i) + ".Y"); i++)
      for (const char *c : {".Y", ".U", ".V"})
        piped += qvtest::read_file(sub + "/f" + std::to_string(i) + c);
    EXPECT_TRUE(piped == file);
    qvtest::sh("cat " + dir.file(name) + " > " + dir.file("fifo") + " &");
    EXPECT_TRUE(pictures("fifo", std::string(name) + ".fifo") == file);
  }
}

// YUV4MPEG2 output (-o6): one file of all frames that ffmpeg reads back
// as our -f -o0 pictures, with the size, rate, interlacing, aspect and
// chroma of the stream in its header.
TEST_F(FfmpegStreams, YuvMpegOutput) {
  struct Case {
    const char *name, *make, *header;
  } cases[] = {
      {"p.m2v", "-f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 8 -c:v mpeg2video -aspect 4:3",
       "YUV4MPEG2 W352 H288 F25:1 Ip A12:11 C420mpeg2\n"},
      {"i.m2v",
       "-f lavfi -i testsrc2=size=720x576:rate=50 -vf tinterlace=mode=interleave_top,setfield=tff "
       "-frames:v 4 -c:v mpeg2video -flags +ilme+ildct -top 1 -aspect 16:9",
       "YUV4MPEG2 W720 H576 F25:1 It A64:45 C420mpeg2\n"},
      {"n.m2v",
       "-f lavfi -i testsrc2=size=704x480:rate=30000/1001 -frames:v 4 -c:v mpeg2video "
       "-pix_fmt yuv422p -aspect 4:3",
       "YUV4MPEG2 W704 H480 F30000:1001 Ip A10:11 C422\n"},
      {"m.m1v", "-f lavfi -i testsrc2=size=352x240:rate=24 -frames:v 4 -c:v mpeg1video",
       "YUV4MPEG2 W352 H240 F24:1 Ip A1:1 C420mpeg2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make(std::string(c.make) + " -f " + (c.name[2] == '1' ? "mpeg1video" : "mpeg2video"), c.name);
    const std::string frames = pictures(c.name, std::string(c.name) + ".o0", {"-f"});
    ASSERT_FALSE(frames.empty());
    const std::string y4m = dir.file(std::string(c.name) + ".y4m");
    auto r = qvtest::run({QV_VIDUNPACK, "-b", dir.file(c.name), "-o6", y4m});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = qvtest::read_file(y4m);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.header);
    auto ff = qvtest::sh("ffmpeg -nostdin -loglevel error -y -i " + y4m + " -f rawvideo " +
                         dir.file("back.yuv"));
    ASSERT_EQ(ff.status, 0) << ff.err;
    EXPECT_TRUE(qvtest::read_file(dir.file("back.yuv")) == frames);
    // The same bytes on standard output.
    auto piped = qvtest::sh(std::string(QV_VIDUNPACK) + " -b " + dir.file(c.name) + " -o6 - > " +
                            dir.file("piped.y4m"));
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(qvtest::read_file(dir.file("piped.y4m")) == text);
  }
  // A second sequence of another size: the frames before are complete,
  // then a clear error.
  const std::string p = qvtest::read_file(dir.file("p.m2v")), m = qvtest::read_file(dir.file("m.m1v"));
  qvtest::write_file(dir.file("two.m2v"), p + std::string("\x00\x00\x01\xB7", 4) + m);
  auto r = qvtest::run({QV_VIDUNPACK, "-b", dir.file("two.m2v"), "-o6", dir.file("two.y4m")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "picture size changes from 352x288 to 352x240: a YUV4MPEG2 file keeps one size\n");
  const std::string two = qvtest::read_file(dir.file("two.y4m")),
                    one = qvtest::read_file(dir.file("p.m2v.y4m"));
  EXPECT_TRUE(two == one) << two.size() << " bytes against " << one.size();
}

// Transport streams made by ffmpeg's muxer: the video of the first
// program (or of the PID asked for) decodes to the pictures of the same
// elementary stream, and to ffmpeg's pictures of the transport stream.
TEST_F(FfmpegStreams, TransportStreams) {
  const std::string src = "-f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 20 -b:v 2M ";
  make(src + "-c:v mpeg2video -f mpeg2video", "a.m2v");
  make("-f lavfi -i mandelbrot=size=352x288:rate=25 -frames:v 20 -b:v 2M -c:v mpeg1video -f "
       "mpeg1video", "b.m1v");
  make("-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 6 -b:v 15M -c:v mpeg2video "
       "-flags +ilme+ildct -top 1 -f mpeg2video", "hd.m2v");
  const std::string a = dir.file("a.m2v"), b = dir.file("b.m1v"), hd = dir.file("hd.m2v");
  // Elementary streams carry no time stamps: made from the frame rate.
  const std::string in = "-fflags +genpts -r 25 -i ";
  make(in + a + " -c copy -f mpegts", "a.ts");
  make(in + a + " -f lavfi -i sine=duration=1 -map 0 -map 1 -c:v copy -c:a mp2 "
       "-mpegts_service_type digital_tv -f mpegts", "a_audio.ts");
  // Two programs: the first holds a, the second b (PID 0x200 and 0x300).
  make(in + a + " " + in + b + " -f lavfi -i sine=duration=1 -map 0 -map 2 -map 1 -c:v copy "
       "-c:a mp2 -streamid 0:0x200 -streamid 1:0x201 -streamid 2:0x300 "
       "-program program_num=1:st=0:st=1 -program program_num=2:st=2 -f mpegts", "ab.ts");
  make(in + hd + " -c copy -f mpegts", "hd.ts");
  make("-f lavfi -i sine=duration=1 -c:a mp2 -f mpegts", "audio.ts");

  const std::string pa = pictures("a.m2v", "a"), pb = pictures("b.m1v", "b"),
                    phd = pictures("hd.m2v", "hd");
  ASSERT_FALSE(pa.empty());
  EXPECT_TRUE(pictures("a.ts", "a_ts") == pa);
  EXPECT_TRUE(pictures("a_audio.ts", "a_audio") == pa);
  EXPECT_TRUE(pictures("ab.ts", "ab") == pa);
  EXPECT_TRUE(pictures("ab.ts", "ab_p", {"-p", "0x300"}) == pb);
  EXPECT_TRUE(pictures("ab.ts", "ab_p768", {"-p", "768"}) == pb);
  EXPECT_TRUE(pictures("hd.ts", "hd_ts") == phd);

  // ffmpeg's own pictures of the transport stream: the same within the
  // inverse DCT's rounding.
  auto r = qvtest::sh("ffmpeg -nostdin -loglevel error -y -i " + dir.file("ab.ts") +
                      " -map 0:v:0 -f rawvideo -pix_fmt yuv420p " + dir.file("ff.yuv"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ff = qvtest::read_file(dir.file("ff.yuv"));
  ASSERT_EQ(ff.size(), pa.size());
  double se = 0;
  for (size_t i = 0; i < ff.size(); i++) {
    const double d = (unsigned char)ff[i] - (unsigned char)pa[i];
    se += d * d;
  }
  EXPECT_LT(se / ff.size(), 0.1) << "mean squared difference from ffmpeg";

  // Lost packets (every 40th of the file) and a lost sync: the decoding
  // goes on to the end.
  std::string ts = qvtest::read_file(dir.file("a_audio.ts")), lossy;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if ((i / 188) % 40 != 39) lossy += ts.substr(i, 188);
  lossy.insert(188 * 50 + 17, "garbage");
  qvtest::write_file(dir.file("lossy.ts"), lossy);
  const std::string pl = pictures("lossy.ts", "lossy");
  EXPECT_GT(pl.size(), pa.size() / 2);

  // No video: a clear error; a PID that holds none, too.
  auto none = qvtest::run({QV_VIDUNPACK, "-b", dir.file("audio.ts")});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "No video stream found in the transport stream\n");
  auto wrong = qvtest::run({QV_VIDUNPACK, "-b", dir.file("ab.ts"), "-p", "0x201"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Unable to recognize stream type\n");
  for (const char *bad : {"x", "8191", "-1", "0x"}) {
    auto o = qvtest::run({QV_VIDUNPACK, "-b", dir.file("ab.ts"), "-p", bad});
    EXPECT_EQ(o.status, 255) << bad;
    EXPECT_EQ(o.out, "ERROR: -p must be followed by number\n") << bad;
  }
}

// ---------------------------------------------------------------------------
// The program: options, stream detection, host link.

const char kUsage[] =
    "Usage:  qv_vidunpack {options}\n"
    "Options: -b  file  main bitstream (base or spatial enhancement layer)\n"
    "         -cn file  conformance report (n: level)\n"
    "         -e  file  enhancement layer bitstream (SNR or Data Partitioning)\n"
    "         -f        store/display interlaced video in frame format\n"
    "         -g        concatenated file format for substitution method (-x)\n"
    "         -in file  information & statistics report  (n: level)\n"
    "         -l  file  file name pattern for lower layer sequence\n"
    "                   (for spatial scalability)\n"
    "         -on file  output format (0:YUV 1:SIF 2:TGA 3:PPM 4:Analyze)\n"
    "         -q        disable warnings to stderr\n"
    "         -r        use double precision reference IDCT\n"
    "         -t        enable low level tracing to stdout\n"
    "         -u  file  print user_data to stdio or file\n"
    "         -vn       verbose output (n: level)\n"
    "         -x  file  filename pattern of picture substitution sequence\n"
    "         -w  num\n"
    "\n"
    "\n"
    "File patterns:  for sequential filenames, \"printf\" style, e.g. rec%d\n"
    "                 or rec%d%c for fieldwise storage\n"
    "Levels:        0:none 1:sequence 2:picture 3:slice 4:macroblock 5:block\n"
    "\n"
    "Example:       qv_vidunpack -b bitstream.mpg -f -r -o0 rec%d\n"
    "         \n";

// A video stream with a sequence header and no pictures: the decoding loop
// ends at once, whatever the picture decoder does.
std::string empty_sequence() {
  return std::string("\x00\x00\x01\xB3\x0B\x00\x90\x13\xFF\xFF\xE0\x18\x00\x00\x01\xB7", 16);
}

class Program : public dectest::DecoderTest {
 protected:
  void SetUp() override {
    stream = dir.file("s.m2v");
    qvtest::write_file(stream, empty_sequence());
  }
  qvtest::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QV_VIDUNPACK);
    return qvtest::run(args, dir.path());
  }
  TempDir dir;
  std::string stream;
};

TEST_F(Program, NoArgumentsPrintsBannerAndUsage) {
  auto r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("qv_vidunpack", 0), 0u);
  ASSERT_GE(r.out.size(), sizeof kUsage - 1);
  EXPECT_EQ(r.out.substr(r.out.size() - (sizeof kUsage - 1)), kUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(Program, OptionRowsMessagesChannelsAndStatuses) {
  const std::string S = "s.m2v";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-b", S}, 0, "", ""},
      {{"-b", S, "-f", "-g", "-q", "-r", "-F", "-R"}, 0, "", ""},
      {{"-b", S, "-c", "file"}, 0, "This program not compiled for Verify_Flag option\n", ""},
      {{"-b", S, "-i3", "x"}, 0, "WARNING: This program not compiled for -i option\n", ""},
      {{"-b", S, "-t"}, 0, "WARNING: This program not compiled for -t option\n", ""},
      {{"-b", S, "-u", "f", "-v2"}, 0,
       "This program not compiled for -v option\nThis program not compiled for -v option\n", ""},
      {{"-b", S, "-o4", "name"}, 0, "", ""},
      {{"-b", S, "-o5"}, 0, "", ""},
      {{"-b", S, "-O3", "out%d"}, 0, "", ""},
      {{"-b", S, "-o", "rec%d"}, 0, "", ""},
      {{"-b", S, "-w", "0"}, 0, "", ""},
      {{"-b", S, "-w", "abc"}, 0, "", ""},
      {{"-b", S, "-l", "ll%d", "-x", "sub%d", "-e", S}, 0, "", ""},
      {{"ignored", "-b", S, "also"}, 0, "", ""},
      {{"-b"}, 1,
       "ERROR: -b must be followed the main bitstream filename\n"
       "There must be a main bitstream specified (-b filename)\n",
       "Base layer input file   not found\n"},
      {{"-f"}, 1, "There must be a main bitstream specified (-b filename)\n",
       "Base layer input file   not found\n"},
      {{"-b", S, "-e"}, 255, "ERROR: -e must be followed by filename\n", ""},
      {{"-b", S, "-e", "-f"}, 255, "ERROR: -e must be followed by filename\n", ""},
      {{"-b", S, "-l"}, 255, "ERROR: -l must be followed by filename\n", ""},
      {{"-b", S, "-o2"}, 255, "ERROR: -o must be followed by filename\n", ""},
      {{"-b", S, "-w", "-q"}, 255, "ERROR: -w must be followed by number\n", ""},
      {{"-b", S, "-x"}, 255, "ERROR: -x must be followed by filename\n", ""},
      {{"-b", S, "-z"}, 255, "", "undefined option -z ignored. Exiting program\n"},
      {{"-Z", "-b", S}, 255, "", "undefined option -Z ignored. Exiting program\n"},
      {{"-b", S, "-e", "nofile"}, 1, "", "enhancment layer bitstream file nofile not found\n"},
      {{"-b", "nofile"}, 1, "", "Base layer input file nofile not found\n"},
      {{"-b", std::string(300, 'n')}, 255, "", "ERROR: file name after -b is longer than 255 characters\n"},
  };
  for (auto &c : cases) {
    std::string line;
    for (auto &a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Program, StreamDetection) {
  struct Case {
    std::string data;
    int status;
    std::string err;
  } cases[] = {
      {"", 1, "Unable to recognize stream type\n"},
      {"abc", 1, "Unable to recognize stream type\n"},
      {"\x47"s + empty_sequence(), 1, "No video stream found in the transport stream\n"},
      {"\x00\x00\x01\xB8\x00"s + empty_sequence(), 1, "Unable to recognize stream type\n"},
      {"\x13\x00"s + empty_sequence(), 0, ""},  // leading garbage before the sequence header
  };
  for (auto &c : cases) {
    qvtest::write_file(dir.file("d"), c.data);
    auto r = run({"-b", "d"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Program, EnhancementStreamIsReadInTheMainStreamsForm) {
  // One PES packet carrying the video: each layer that reads it as a system
  // stream announces it once.
  std::string video = empty_sequence();
  std::string pes = "\x00\x00\x01\xBA"s + std::string("\x21\x00\x01\x00\x01\x80\x1B\x91", 8) +
                    "\x00\x00\x01\xE0"s + be16(video.size() + 3) + "\x81\x80\x00"s + video +
                    "\x00\x00\x01\xB9"s;
  qvtest::write_file(dir.file("p.mpg"), pes);
  auto one = run({"-b", "p.mpg"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "MPEG-2 PES packet\n");
  auto two = run({"-b", "p.mpg", "-e", "p.mpg"});
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.out, "MPEG-2 PES packet\nMPEG-2 PES packet\n");
}

TEST_F(Program, HostLinkIsMarkedDoneOnEveryExit) {
  long number = 700000 + ::getpid() % 100000;
  char name[32];
  std::snprintf(name, sizeof name, "/qvcomm.%ld", number);
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 96), 0);
  auto *rec = static_cast<int32_t *>(mmap(nullptr, 96, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  ASSERT_NE(rec, MAP_FAILED);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-w", std::to_string(number), "-b", "s.m2v"}, 0},
      {{"-w", std::to_string(number), "-b", "nofile"}, 1},
      {{"-w", std::to_string(number), "-b", "s.m2v", "-e"}, 255},
  };
  for (auto &c : cases) {
    rec[4] = 7;  // done
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(rec[4], 1);
  }
  munmap(rec, 96);
  shm_unlink(name);
}

}  // namespace
