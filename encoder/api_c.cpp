// The C interface of the encoder library (include/qv/qv_encoder_c.h).
#include "qv/qv_encoder_c.h"

#include <new>

#include "qv/encoder.h"

struct qv_encoder {
  qv::Encoder enc;
  qv::Status st;
};

namespace {
// Only the first failure is stored, and the stored status is what returns, so a later result
// cannot hide it.
int keep(qv_encoder *e, const qv::Status &s) {
  if (e->st.ok()) e->st = s;
  return e->st.status;
}
}  // namespace

extern "C" {

qv_encoder *qv_encoder_open(const char *parameter_file, qv_encoder_write_fn write,
                            void *opaque) {
  return qv_encoder_open_threads(parameter_file, 1, write, opaque);
}

// A failed read or open still returns the handle, so that the caller can ask it for the status and
// message; it must be closed all the same.
qv_encoder *qv_encoder_open_threads(const char *parameter_file, int threads,
                                    qv_encoder_write_fn write, void *opaque) {
  qv_encoder *e = new (std::nothrow) qv_encoder;
  if (!e) return nullptr;
  qv::EncoderParameters params;
  if (keep(e, qv::read_parameter_file(parameter_file ? parameter_file : "", params))) return e;
  qv::EncoderOptions options;
  options.quiet = true;
  options.threads = threads;
  // The C callback reports success as 0, the C++ one as true.
  if (write)
    options.write = [write, opaque](const void *data, std::size_t size) {
      return write(opaque, data, size) == 0;
    };
  keep(e, e->enc.open(params, options));
  return e;
}

int qv_encoder_push_frame(qv_encoder *e, const unsigned char *y, const unsigned char *u,
                          const unsigned char *v, int y_stride, int c_stride) {
  if (!e->st.ok()) return e->st.status;
  return keep(e, e->enc.push_frame(y, u, v, y_stride, c_stride));
}

int qv_encoder_finish(qv_encoder *e) {
  if (!e->st.ok()) return e->st.status;
  return keep(e, e->enc.finish());
}

int qv_encoder_status(const qv_encoder *e) { return e->st.status; }
const char *qv_encoder_error(const qv_encoder *e) { return e->st.message.c_str(); }
// Closing without qv_encoder_finish still hands waiting stream bytes to the write callback, so
// opaque must stay valid until this returns.
void qv_encoder_close(qv_encoder *e) { delete e; }

}  // extern "C"
