// What the decoder core hands to whoever runs it, besides the run
// environment (common/env.h): the decoded frames in display order, and the
// handshakes of the host link around each stored picture.
#pragma once

#include "common/env.h"

namespace dec {

// The host application's side of storing pictures (the program implements
// it over the host link; the defaults do nothing, as a detached link).
struct HostHooks {
  virtual ~HostHooks() = default;
  // Option -w: attach the host link record the argument designates.
  virtual void attach(const char *arg) { (void)arg; }
  // For every picture stored, whatever the output type.
  virtual void count_picture() {}
  // PPM output: wait until the host is ready for the next picture.
  virtual void wait_ready() {}
  // True when the host asked to stop; the picture is then not written.
  virtual bool abort_requested() { return false; }
  // After a picture file is complete.
  virtual void picture_written() {}
};

// One decoded frame in display order.  The planes belong to the decoder and
// stay valid until it decodes further.
struct DecodedFrame {
  unsigned char *planes[3];
  int stride, chroma_stride;
  int width, height, chroma_width, chroma_height;
  int chroma_format;
  // Display number of the frame in the whole run (continues across
  // sequences).
  int frame_number;
  // Of the picture (or first field) the frame was decoded from.
  int picture_coding_type, progressive_frame, top_field_first, repeat_first_field;
};

class PictureSink {
 public:
  virtual ~PictureSink() = default;
  virtual void frame(const DecodedFrame &f) = 0;
};

// Bytes dropped (standard output of a decoder nobody listens to).
class DiscardSink : public qv::ByteSink {
 public:
  bool write(const void *, std::size_t) override { return true; }
};

}  // namespace dec
