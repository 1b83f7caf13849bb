// The library interface (include/qv/decoder.h) over the decoder object: the
// decoding loop runs step by step until the sink has received the next
// frame in display order.
#include "qv/decoder.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "common/env.h"
#include "common/workers.h"
#include "decoder/decoder.h"

namespace qv {

namespace {

class CallbackSource : public ByteSource {
 public:
  CallbackSource(std::function<long(void *, std::size_t)> read, std::function<bool()> rewind)
      : read_(std::move(read)), rewind_(std::move(rewind)) {}
  long read(void *buf, std::size_t n) override { return read_ ? read_(buf, n) : -1; }
  bool rewind() override { return rewind_ && rewind_(); }

 private:
  std::function<long(void *, std::size_t)> read_;
  std::function<bool()> rewind_;
};

}  // namespace

struct Decoder::Impl : dec::PictureSink {
  DecoderSettings settings;
  std::unique_ptr<ByteSource> owned;
  std::unique_ptr<dec::Decoder> d;
  dec::DecodedFrame pending{};
  bool have_frame = false;
  // The decoding ended with an error after handing over a frame: that
  // frame is returned first, the decoder is released at the next call.
  bool ended = false;
  int status = 0;
  std::string error;

  void frame(const dec::DecodedFrame &f) override {
    pending = f;
    have_frame = true;
  }

  void reset() {
    d.reset();
    owned.reset();
    have_frame = false;
    ended = false;
    status = 0;
    error.clear();
  }

  void fail(int s, std::string text) {
    if (have_frame) {
      ended = true;  // the frame's planes live in the decoder's stores
    } else {
      d.reset();
      owned.reset();
    }
    status = s;
    error = std::move(text);
  }

  // Runs f; an early end of the decoding becomes status and message.
  template <class F>
  bool guarded(F &&f) {
    try {
      f();
      return true;
    } catch (const qv::Exit &e) {
      fail(e.status(), e.text());
    } catch (const std::bad_alloc &) {
      fail(1, "out of memory\n");
    } catch (const std::exception &e) {
      fail(1, std::string(e.what()) + "\n");
    }
    return false;
  }

  // A decoder on source (named name in messages), its stream type found.
  bool start(ByteSource &source, const std::string &name) {
    return guarded([&] {
      d = std::make_unique<dec::Decoder>();
      d->Clear_Options();
      std::snprintf(d->Main_Bitstream_Filename, sizeof d->Main_Bitstream_Filename, "%s",
                    name.c_str());
      d->Main_Bitstream_Flag = 1;
      d->Output_Type = 9;  // nothing written: the frames come here
      d->Output_Picture_Filename[0] = 0;
      d->Reference_IDCT_Flag = settings.reference_idct;
      d->portable_kernels = settings.portable_kernels;
      d->max_picture_samples = settings.max_picture_samples;
      d->threads = settings.threads == 0 ? qv::available_processors()
                                         : std::clamp(settings.threads, 1, qv::MAX_THREADS);
      d->sink = this;
      d->attach_main_bitstream(source);
      d->Initialize_Decoder();
    });
  }
};

Decoder::Decoder(const DecoderSettings &settings) : impl_(new Impl) {
  impl_->settings = settings;
}

Decoder::~Decoder() = default;

bool Decoder::open_file(const std::string &name) {
  impl_->reset();
  const int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) {
    impl_->fail(1, "Base layer input file " + name + " not found\n");
    return false;
  }
  impl_->owned = std::make_unique<FdSource>(fd);
  return impl_->start(*impl_->owned, name);
}

bool Decoder::open_memory(const void *data, std::size_t size) {
  impl_->reset();
  impl_->owned = std::make_unique<MemorySource>(data, size);
  return impl_->start(*impl_->owned, "(memory)");
}

bool Decoder::open_source(ByteSource &source) {
  impl_->reset();
  return impl_->start(source, "(source)");
}

bool Decoder::open_callback(std::function<long(void *, std::size_t)> read,
                            std::function<bool()> rewind) {
  impl_->reset();
  impl_->owned = std::make_unique<CallbackSource>(std::move(read), std::move(rewind));
  return impl_->start(*impl_->owned, "(callback)");
}

bool Decoder::next_frame(Frame &frame) {
  Impl &m = *impl_;
  if (m.ended) {
    m.ended = false;
    m.d.reset();
    m.owned.reset();
  }
  if (!m.d) return false;
  m.have_frame = false;
  bool more = true;
  // A frame handed over just before an error is still returned.
  if (!m.guarded([&] {
        while (!m.have_frame && more) more = m.d->Decode_Step();
      }) &&
      !m.have_frame)
    return false;
  if (!m.have_frame) return false;
  const dec::DecodedFrame &f = m.pending;
  for (int cc = 0; cc < 3; cc++) {
    frame.plane[cc] = f.planes[cc];
    frame.stride[cc] = cc ? f.chroma_stride : f.stride;
  }
  frame.width = f.width;
  frame.height = f.height;
  frame.chroma_width = f.chroma_width;
  frame.chroma_height = f.chroma_height;
  frame.chroma_format = f.chroma_format;
  frame.frame_number = f.frame_number;
  frame.picture_coding_type = f.picture_coding_type;
  frame.progressive_frame = f.progressive_frame;
  frame.top_field_first = f.top_field_first;
  frame.repeat_first_field = f.repeat_first_field;
  return true;
}

int Decoder::status() const { return impl_->status; }
const std::string &Decoder::error() const { return impl_->error; }
void Decoder::close() { impl_->reset(); }

}  // namespace qv
