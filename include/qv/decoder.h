// The MPEG-1 / MPEG-2 video decoder as a library: open a decoder on a file,
// a memory buffer or a byte source, then pull the decoded frames one by one
// in display order.  The library never prints, never ends the program and
// throws nothing across this interface: a failure leaves a status and the
// message qv_vidunpack would print.
//
//   qv::Decoder dec;
//   if (dec.open_file("in.m2v")) {
//     qv::Frame f;
//     while (dec.next_frame(f)) use(f);
//   }
//   if (dec.status() != 0) report(dec.error());
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qv {

class ByteSource;  // qv/env.h

// A decoded frame.  The planes (Y, Cb, Cr) belong to the decoder and stay
// valid until the next call of next_frame or close.
struct Frame {
  const unsigned char *plane[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};  // bytes from one line to the next
  int width = 0, height = 0;  // luminance samples
  int chroma_width = 0, chroma_height = 0;
  int chroma_format = 0;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  // Display number within the whole stream, from 0.
  int frame_number = 0;
  // Of the picture the frame was decoded from (its first field): 1 I, 2 P,
  // 3 B, 4 D; the flags as coded (MPEG-1: progressive, no field order).
  int picture_coding_type = 0;
  int progressive_frame = 0, top_field_first = 0, repeat_first_field = 0;
};

struct DecoderSettings {
  // The double-precision reference inverse DCT (qv_vidunpack -r).
  bool reference_idct = false;
  // The portable reference kernels instead of the fastest ones.
  bool portable_kernels = false;
  // Threads that decode the slices of a picture, the calling one included
  // (qv_vidunpack -j): 1 decodes everything on the calling thread, 0 takes
  // one per processor the program may run on (at most 64).  The frames are
  // the same for every count.
  int threads = 1;
  // The largest picture accepted, in luminance samples per frame
  // (qv_vidunpack --max-picture); a stream asking for more ends with
  // status 1 before anything is allocated.
  long long max_picture_samples = 8192LL * 8192;
};

class Decoder {
 public:
  explicit Decoder(const DecoderSettings &settings = DecoderSettings());
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // Each open ends what was open before.  False on failure (status and
  // error tell why).  An elementary or a system stream is recognised.
  bool open_file(const std::string &name);
  // The bytes are not copied: they must stay until close.
  bool open_memory(const void *data, std::size_t size);
  // Not owned: the source must stay until close.  It must be able to go
  // back to its first byte once (after the stream type is recognised).
  bool open_source(ByteSource &source);
  // read: up to n bytes into buf, the count, 0 at the end, -1 on an error;
  // rewind: back to the first byte, false when impossible.
  bool open_callback(std::function<long(void *buf, std::size_t n)> read,
                     std::function<bool()> rewind);

  // The next frame in display order: true, or false at the end of the
  // stream or on an error (status() != 0 then).  A frame completed just
  // before an error (the stream's format changes inside a sequence) is
  // still returned, with status() already telling the error; the next call
  // returns false.
  bool next_frame(Frame &frame);

  // 0 while all is well; otherwise the exit status qv_vidunpack would end
  // with (1 for errors of the stream), and error() its message.
  int status() const;
  const std::string &error() const;

  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
