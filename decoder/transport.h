// MPEG-2 transport streams (ISO/IEC 13818-1): the video elementary stream
// of one program, out of its 188-byte packets.
//
// TransportSource reads the packets of another source and delivers the
// payload bytes of one video stream's PES packets, PES headers removed, as
// an elementary stream.  The stream is the one of the PID asked for, or
// else the first MPEG-1 or MPEG-2 video stream (stream types 1 and 2) of
// the first program that the program association table lists.  Adaptation
// fields, packets of other PIDs, null packets, packets flagged as damaged
// or scrambled, and PSI tables are passed over; a lost packet (a gap in
// the continuity counter) just leaves its bytes out, so the video decoder
// meets damaged data and resynchronises at its next start code.  A lost
// sync byte is searched for again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/env.h"

namespace dec {

class TransportSource : public qv::ByteSource {
 public:
  // pid: the elementary stream to deliver, or -1 for the first video
  // stream of the first program.
  TransportSource(qv::ByteSource &in, int pid);

  long read(void *buf, std::size_t n) override;
  bool rewind() override;

  // The stream was found (after some bytes were read): its PID, else -1.
  int video_pid() const { return video_pid_; }
  // Why no video stream could be delivered (empty while all is well).
  const std::string &problem() const { return problem_; }

  // True when data (at least 1 byte) looks like the start of a transport
  // stream: a sync byte, and another one 188 bytes on when data is that
  // long.
  static bool looks_like(const unsigned char *data, std::size_t n);

 private:
  bool next_packet();  // one packet into packet_; false at the end
  void handle_packet();
  void section_bytes(int pid, const unsigned char *p, int n, bool start);
  void sections(int pid);
  void table(int pid, const unsigned char *s, int len);
  void pes_bytes(const unsigned char *p, int n, bool start);

  qv::ByteSource &in_;
  int wanted_pid_;
  int video_pid_ = -1;
  int pmt_pid_ = -1;
  std::string problem_;

  unsigned char packet_[188];
  // Bytes read from in_ and not yet used.
  std::vector<unsigned char> raw_;
  std::size_t raw_pos_ = 0;
  bool in_ended_ = false;
  long long packets_ = 0;

  // PSI sections being collected (PAT, then the program's PMT).
  std::vector<unsigned char> section_;
  int section_pid_ = -1;

  // The video PES packet being read: header bytes still to skip.
  std::vector<unsigned char> pes_header_;
  bool in_pes_ = false;
  int last_cc_ = -1;

  // Video bytes ready for read().
  std::vector<unsigned char> out_;
  std::size_t out_pos_ = 0;
};

}  // namespace dec
