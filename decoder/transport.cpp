#include "decoder/transport.h"

#include <cstring>

namespace dec {

namespace {

constexpr int kPacket = 188;
constexpr unsigned char kSync = 0x47;
// Bytes taken from the source at a time.
constexpr std::size_t kChunk = 64 * kPacket;
// A sync byte lost: bytes searched for the next one before giving up.
constexpr long long kResyncLimit = 1LL << 20;
// Packets read without finding the program's video stream before the
// stream is taken to hold none.
constexpr long long kSearchLimit = 1LL << 20;

}  // namespace

TransportSource::TransportSource(qv::ByteSource &in, int pid) : in_(in), wanted_pid_(pid) {
  if (pid >= 0) video_pid_ = pid;
}

bool TransportSource::looks_like(const unsigned char *data, std::size_t n) {
  return n >= 1 && data[0] == kSync && (n <= kPacket || data[kPacket] == kSync);
}

bool TransportSource::rewind() {
  if (!in_.rewind()) return false;
  raw_.clear();
  raw_pos_ = 0;
  in_ended_ = false;
  packets_ = 0;
  video_pid_ = wanted_pid_;
  pmt_pid_ = -1;
  problem_.clear();
  section_.clear();
  section_pid_ = -1;
  pes_header_.clear();
  in_pes_ = false;
  last_cc_ = -1;
  out_.clear();
  out_pos_ = 0;
  return true;
}

long TransportSource::read(void *buf, std::size_t n) {
  while (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
    if (!problem_.empty() || !next_packet()) return problem_.empty() ? 0 : -1;
    handle_packet();
  }
  std::size_t k = out_.size() - out_pos_;
  if (k > n) k = n;
  std::memcpy(buf, out_.data() + out_pos_, k);
  out_pos_ += k;
  return static_cast<long>(k);
}

// The next 188 bytes that start with a sync byte.  After a lost sync the
// bytes are searched for a sync byte followed by another one a packet
// later (or by the end of the data).
bool TransportSource::next_packet() {
  long long skipped = 0;
  for (;;) {
    if (raw_.size() - raw_pos_ < 2 * kPacket && !in_ended_) {
      raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(raw_pos_));
      raw_pos_ = 0;
      std::size_t have = raw_.size();
      raw_.resize(have + kChunk);
      long got = in_.read(raw_.data() + have, kChunk);
      if (got < 0) problem_ = "Read error in the transport stream\n";
      if (got <= 0) {
        in_ended_ = true;
        got = 0;
      }
      raw_.resize(have + static_cast<std::size_t>(got));
    }
    const std::size_t left = raw_.size() - raw_pos_;
    if (left < kPacket) return false;  // a cut last packet is dropped
    const unsigned char *p = raw_.data() + raw_pos_;
    if (p[0] == kSync && (left < 2 * kPacket || p[kPacket] == kSync || skipped == 0)) {
      std::memcpy(packet_, p, kPacket);
      raw_pos_ += kPacket;
      packets_++;
      return true;
    }
    raw_pos_++;
    if (++skipped > kResyncLimit) {
      problem_ = "Transport stream lost its packet sync\n";
      return false;
    }
  }
}

void TransportSource::handle_packet() {
  const unsigned char *p = packet_;
  const bool damaged = p[1] & 0x80, start = p[1] & 0x40;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  const int scrambling = p[3] >> 6, control = (p[3] >> 4) & 3, cc = p[3] & 15;
  if (video_pid_ < 0 && packets_ > kSearchLimit) {
    problem_ = "No video stream found in the transport stream\n";
    return;
  }
  if (damaged || pid == 0x1FFF || !(control & 1)) return;  // no usable payload
  int at = 4;
  bool discontinuity = false;
  if (control & 2) {
    const int length = p[4];
    if (length > kPacket - 5) return;
    discontinuity = length > 0 && (p[5] & 0x80);
    at = 5 + length;
  }
  const unsigned char *payload = p + at;
  const int n = kPacket - at;
  if (pid == video_pid_) {
    if (scrambling) return;
    // The continuity counter: a repeated packet is dropped, a gap means
    // lost packets (their bytes are missing, the decoder resynchronises).
    if (last_cc_ >= 0 && !discontinuity && cc == last_cc_) return;
    last_cc_ = cc;
    pes_bytes(payload, n, start);
  } else if (video_pid_ < 0 && (pid == 0 || pid == pmt_pid_)) {
    section_bytes(pid, payload, n, start);
  }
}

// PSI bytes of pid: sections collected across packets; the pointer_field
// of a packet that starts one says where it begins (the bytes before it
// end the previous section).
void TransportSource::section_bytes(int pid, const unsigned char *p, int n, bool start) {
  if (start) {
    if (n < 1 || 1 + p[0] > n) return;
    const int pointer = p[0];
    if (section_pid_ == pid) section_.insert(section_.end(), p + 1, p + 1 + pointer);
    if (section_pid_ == pid) sections(pid);
    section_.clear();
    section_pid_ = pid;
    p += 1 + pointer;
    n -= 1 + pointer;
  } else if (section_pid_ != pid) {
    return;
  }
  section_.insert(section_.end(), p, p + n);
  sections(pid);
}

// The whole sections collected so far go to table(); stuffing (0xFF) ends
// the sections of a packet.
void TransportSource::sections(int pid) {
  while (section_.size() >= 3 && video_pid_ < 0) {
    if (section_[0] == 0xFF) {
      section_.clear();
      section_pid_ = -1;
      return;
    }
    const std::size_t total = 3 + (((section_[1] & 0x0F) << 8) | section_[2]);
    if (section_.size() < total) return;
    table(pid, section_.data(), static_cast<int>(total));
    section_.erase(section_.begin(), section_.begin() + static_cast<long>(total));
  }
}

// A whole PSI section: the program association table names the first
// program's map, the program map names its first video stream.
void TransportSource::table(int pid, const unsigned char *s, int len) {
  if (len < 12) return;
  const int end = len - 4;  // CRC_32 not checked: a damaged table is rare
  if (pid == 0 && s[0] == 0x00) {
    for (int i = 8; i + 4 <= end; i += 4) {
      const int program = (s[i] << 8) | s[i + 1];
      if (program != 0) {
        pmt_pid_ = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
        return;
      }
    }
  } else if (pid == pmt_pid_ && s[0] == 0x02) {
    const int info = ((s[10] & 0x0F) << 8) | s[11];
    for (int i = 12 + info; i + 5 <= end;) {
      const int type = s[i], es_pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
      const int es_info = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
      if (type == 0x01 || type == 0x02) {
        video_pid_ = es_pid;
        last_cc_ = -1;
        return;
      }
      i += 5 + es_info;
    }
  }
}

// Payload bytes of the video PID: a PES packet header is taken off at each
// packet start (collected across TS packets when it is split), the rest is
// the elementary stream.
void TransportSource::pes_bytes(const unsigned char *p, int n, bool start) {
  if (start) {
    pes_header_.clear();
    in_pes_ = true;
  }
  if (!in_pes_) return;  // joined in the middle of a PES packet
  int used = 0;
  while (used < n) {
    std::size_t need = 9;
    if (pes_header_.size() >= 9) need = 9 + pes_header_[8];
    if (pes_header_.size() >= need && pes_header_.size() >= 9) break;
    pes_header_.push_back(p[used++]);
    if (pes_header_.size() == 3 &&
        !(pes_header_[0] == 0 && pes_header_[1] == 0 && pes_header_[2] == 1)) {
      in_pes_ = false;  // no PES packet start: wait for the next one
      return;
    }
  }
  if (pes_header_.size() < 9 || pes_header_.size() < 9u + pes_header_[8]) return;
  out_.insert(out_.end(), p + used, p + n);
}

}  // namespace dec
