// The C interface (include/qv/qv_decoder_c.h) over the C++ one.
#include "qv/qv_decoder_c.h"

#include <new>

#include "qv/decoder.h"

struct qv_decoder {
  explicit qv_decoder(int threads) : d(settings(threads)) {}
  static qv::DecoderSettings settings(int threads) {
    qv::DecoderSettings s;
    s.threads = threads;
    return s;
  }
  qv::Decoder d;
};

namespace {

qv_decoder *make(int threads = 1) { return new (std::nothrow) qv_decoder(threads); }

}  // namespace

extern "C" {

qv_decoder *qv_decoder_open_file(const char *name) {
  qv_decoder *q = make();
  // A failed open still returns the handle, so that the caller can read the message; null means
  // the handle could not be allocated.
  if (q) q->d.open_file(name ? name : "");
  return q;
}

qv_decoder *qv_decoder_open_memory(const void *data, size_t size) {
  qv_decoder *q = make();
  // Null data counts as an empty stream, whatever size says.
  if (q) q->d.open_memory(data, data ? size : 0);
  return q;
}

qv_decoder *qv_decoder_open_file_threads(const char *name, int threads) {
  qv_decoder *q = make(threads);
  if (q) q->d.open_file(name ? name : "");
  return q;
}

int qv_decoder_next_frame(qv_decoder *decoder, qv_frame *frame) {
  if (!decoder || !frame) return -1;
  qv::Frame f;
  // Without a frame, status() tells an error (-1) from the end of the stream (0). A frame
  // completed just before an error is returned first with 1, and the next call gives -1.
  if (!decoder->d.next_frame(f)) return decoder->d.status() != 0 ? -1 : 0;
  for (int cc = 0; cc < 3; cc++) {
    // Copies pointers, not samples: the planes live in the decoder's stores, so use them before
    // the next call or close.
    frame->plane[cc] = f.plane[cc];
    frame->stride[cc] = f.stride[cc];
  }
  frame->width = f.width;
  frame->height = f.height;
  frame->chroma_width = f.chroma_width;
  frame->chroma_height = f.chroma_height;
  frame->chroma_format = f.chroma_format;
  frame->frame_number = f.frame_number;
  frame->picture_coding_type = f.picture_coding_type;
  frame->progressive_frame = f.progressive_frame;
  frame->top_field_first = f.top_field_first;
  frame->repeat_first_field = f.repeat_first_field;
  return 1;
}

// The text belongs to the decoder: the pointer is lost at close or when the message changes.
const char *qv_decoder_error(const qv_decoder *decoder) {
  return decoder ? decoder->d.error().c_str() : "";
}

void qv_decoder_close(qv_decoder *decoder) { delete decoder; }

}  // extern "C"
