// The encoder library (include/qv/encoder.h) over the encoder core.
#include "qv/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "common/env.h"
#include "encoder/encoder.h"

namespace qv {

namespace {

// Warnings and progress to the user's callback; no break, the host's files.
class CallbackEnv : public Env {
 public:
  void log(const char *text) override {
    if (fn) fn(text);
  }
  std::function<void(const char *)> fn;
};

// Takes the coded stream. Without a callback, write reports success, so the run goes on and the
// bytes are dropped; a false from the callback goes back to the core as a failed write.
class StreamSink : public ByteSink {
 public:
  bool write(const void *buf, std::size_t n) override { return !fn || fn(buf, n); }
  std::function<bool(const void *, std::size_t)> fn;
};

class TextSink : public ByteSink {
 public:
  bool write(const void *buf, std::size_t n) override {
    if (fn) fn(static_cast<const char *>(buf), n);
    return true;
  }
  std::function<void(const char *, std::size_t)> fn;
};

// Strings longer than 255 characters are cut, because snprintf keeps the last of the 256 bytes for
// the terminating NUL.
void put_string(char (&dst)[256], const std::string &s) {
  std::snprintf(dst, sizeof dst, "%s", s.c_str());
}

// Runs f; an early end of the run becomes the status.
template <class F>
Status guarded(F f) {
  // Encoder::error ends a run by throwing Exit, so f stops at its first fault and that message
  // becomes the status. Exceptions other than Exit and bad_alloc pass through to the caller.
  try {
    f();
  } catch (const Exit &e) {
    return Status{e.status(), e.text()};
  } catch (const std::bad_alloc &) {
    return Status{1, "malloc failed\n"};
  }
  return Status{};
}

// The numeric parameter values, which have the same names in the public
// struct and in the core, from one to the other.
template <class To, class From>
void copy_values(To &t, const From &f) {
  // Both directions use this one list, so a new numeric parameter is added here once. Derived
  // values such as frame_rate and tc0 are not carried; check_parameters computes them in the core.
  t.inputtype = f.inputtype, t.nframes = f.nframes, t.frame0 = f.frame0;
  for (int i = 0; i < 4; i++) t.timecode[i] = f.timecode[i];
  t.N = f.N, t.M = f.M, t.mpeg1 = f.mpeg1, t.fieldpic = f.fieldpic;
  t.horizontal_size = f.horizontal_size, t.vertical_size = f.vertical_size;
  t.aspectratio = f.aspectratio, t.frame_rate_code = f.frame_rate_code;
  t.bit_rate = f.bit_rate, t.vbv_buffer_size = f.vbv_buffer_size, t.low_delay = f.low_delay;
  t.constrparms = f.constrparms, t.profile = f.profile, t.level = f.level;
  t.prog_seq = f.prog_seq, t.chroma_format = f.chroma_format, t.video_format = f.video_format;
  t.color_primaries = f.color_primaries;
  t.transfer_characteristics = f.transfer_characteristics;
  t.matrix_coefficients = f.matrix_coefficients;
  t.display_horizontal_size = f.display_horizontal_size;
  t.display_vertical_size = f.display_vertical_size;
  t.dc_prec = f.dc_prec, t.topfirst = f.topfirst;
  for (int i = 0; i < 3; i++) {
    t.frame_pred_dct_tab[i] = f.frame_pred_dct_tab[i];
    t.conceal_tab[i] = f.conceal_tab[i];
    t.qscale_tab[i] = f.qscale_tab[i];
    t.intravlc_tab[i] = f.intravlc_tab[i];
    t.altscan_tab[i] = f.altscan_tab[i];
  }
  t.repeatfirst = f.repeatfirst, t.prog_frame = f.prog_frame;
  t.r = f.r, t.avg_act = f.avg_act, t.Xi = f.Xi, t.Xp = f.Xp, t.Xb = f.Xb;
  t.d0i = f.d0i, t.d0p = f.d0p, t.d0b = f.d0b;
}

template <class To, class From>
void copy_motion(To &t, const From &f) {
  t.forw_hor_f_code = f.forw_hor_f_code, t.forw_vert_f_code = f.forw_vert_f_code;
  t.sxf = f.sxf, t.syf = f.syf;
  t.back_hor_f_code = f.back_hor_f_code, t.back_vert_f_code = f.back_vert_f_code;
  t.sxb = f.sxb, t.syb = f.syb;
}

// The values go in first because check_gop tests N and M in the core; the motion records come last
// because their number depends on M. error() throws, so a fault leaves the rest undone.
void to_core(const EncoderParameters &p, enc::Encoder &e) {
  put_string(e.id_string, p.id_string);
  put_string(e.tplorg, p.tplorg);
  put_string(e.tplref, p.tplref);
  put_string(e.iqname, p.iqname);
  put_string(e.niqname, p.niqname);
  put_string(e.statname, p.statname);
  copy_values(e, p);

  e.check_gop();
  // check_gop has made sure that M is positive, so the cast to size_t cannot wrap. With M = 3,
  // exactly three records must be given.
  if (p.motion.size() != (std::size_t)p.M) {
    std::snprintf(e.errortext, sizeof e.errortext,
                  "%zu motion search records given, M = %d needs as many", p.motion.size(),
                  p.M);
    e.error(e.errortext);
  }
  std::free(e.motion_data);
  e.motion_data = static_cast<enc::motion_data *>(
      std::calloc((std::size_t)p.M, sizeof(enc::motion_data)));
  if (!e.motion_data) e.error("malloc failed\n");
  for (int i = 0; i < p.M; i++) {
    copy_motion(e.motion_data[i], p.motion[(std::size_t)i]);
    if (i == 0) {  // P pictures: no backward search (as read from a file)
      // range_checks tests the backward fields only from record 1 on, so these zeros pass although
      // 0 is no legal f_code.
      e.motion_data[i].back_hor_f_code = e.motion_data[i].back_vert_f_code = 0;
      e.motion_data[i].sxb = e.motion_data[i].syb = 0;
    }
  }
}

void from_core(const enc::Encoder &e, EncoderParameters &p) {
  p.id_string = e.id_string, p.tplorg = e.tplorg, p.tplref = e.tplref;
  p.iqname = e.iqname, p.niqname = e.niqname, p.statname = e.statname;
  copy_values(p, e);
  p.motion.assign((std::size_t)(e.M > 0 && e.motion_data ? e.M : 0), EncoderMotion{});
  for (std::size_t i = 0; i < p.motion.size(); i++) copy_motion(p.motion[i], e.motion_data[i]);
}

// A temporary core serves as the parser. With a null src, name is the file to open; otherwise it
// only labels messages. from_core runs last, so params stays untouched when reading fails. The
// range and conformance checks wait for Encoder::open.
Status read_from(ByteSource *src, const std::string &name, EncoderParameters &params) {
  Env env;
  enc::Encoder e(env);
  return guarded([&] {
    std::unique_ptr<ByteSource> file;
    if (!src) {
      file = env.files().open_read(name);
      if (!file) {
        std::snprintf(e.errortext, sizeof e.errortext, "Couldn't open parameter file %s",
                      e.msg_name(name.c_str()));
        e.error(e.errortext);
      }
      src = file.get();
    }
    e.read_parameters(*src, name.c_str());
    from_core(e, params);
  });
}

}  // namespace

Status read_parameter_file(const std::string &path, EncoderParameters &params) {
  return read_from(nullptr, path, params);
}

Status read_parameter_text(const std::string &text, EncoderParameters &params,
                           const std::string &name) {
  MemorySource src(text.data(), text.size());
  return read_from(&src, name, params);
}

// Joins the host, which pushes frames, to the core, which asks for them: the core calls read_frame
// for a source frame and picture_coded with the results. The core keeps the address of this
// object, so it must stay in place while e exists.
struct Encoder::Impl : enc::PictureSource, enc::PictureObserver {
  CallbackEnv env;
  StreamSink out;
  TextSink text;
  std::function<void(const PictureStats &)> on_picture;
  EncoderParameters params;
  Status st;
  std::vector<PictureStats> pics;
  // Frames pushed and not yet coded, by display number: Y, Cb, Cr planes
  // of the picture size, one after the other.
  std::map<int, std::vector<std::uint8_t>> held;
  int pushed = 0, next_step = 0;
  bool open = false, finished = false;
  // Last: it flushes into out as it goes.
  std::unique_ptr<enc::Encoder> e;

  int chroma_w() const {
    return e->chroma_format == enc::CHROMA444 ? e->horizontal_size : e->horizontal_size >> 1;
  }
  // Only 4:2:0 halves the chroma height: 576 lines give 288, while 4:2:2 and 4:4:4 keep 576.
  int chroma_h() const {
    return e->chroma_format == enc::CHROMA420 ? e->vertical_size >> 1 : e->vertical_size;
  }

  // Copies the packed planes into rows of the core's own stride, pads them to the stored size and
  // then drops the held copy, so a frame can be read only once.
  void read_frame(int display_number, unsigned char *const planes[3]) override {
    auto it = held.find(display_number);
    if (it == held.end()) throw Exit(1, "Frame not pushed\n");  // cannot happen
    const std::uint8_t *p = it->second.data();
    for (int c = 0; c < 3; c++) {
      const int w = c ? chroma_w() : e->horizontal_size, h = c ? chroma_h() : e->vertical_size;
      const int stride = c ? e->chrom_width : e->width;
      for (int j = 0; j < h; j++, p += w)
        std::memcpy(planes[c] + (std::size_t)j * stride, p, (std::size_t)w);
      enc::border_extend(planes[c], w, h, stride, c ? e->chrom_height : e->height);
    }
    held.erase(it);
  }

  void picture_coded(const enc::PictureReport &r) override {
    PictureStats s;
    s.coding_number = r.coding_number;
    s.display_number = r.display_number;
    s.type = " IPB"[r.pict_type];
    s.structure = r.pict_struct;
    s.bits = r.bits;
    s.average_quantiser = r.avg_quant;
    for (int c = 0; c < 3; c++) {
      s.mse[c] = r.mse[c];
      s.snr[c] = 10.0 * std::log10(r.variance[c] / r.mse[c]);
      // 65025 is 255 squared, the peak power of 8-bit samples: an mse of 65.025 gives 10 *
      // log10(1000) = 30 dB.
      s.psnr[c] = 10.0 * std::log10(65025.0 / r.mse[c]);
    }
    pics.push_back(s);
    if (on_picture) on_picture(s);
  }

  // Codes every step whose frame has come.
  void run_ready_steps() {
    // Steps run strictly in coding order and stop at the first whose frame is missing. If step 1
    // codes display frame 3, frames 1 and 2 stay in held until pushed reaches 4; that push then
    // runs step 1 and the steps for frames 1 and 2 after it.
    while (next_step < e->nframes && e->display_number_of(next_step) < pushed)
      e->code_frame(next_step++);
  }

  template <class F>
  Status step(F f) {
    // The first failure sticks: later calls return it without running f, since the core may have
    // stopped halfway.
    if (!st.ok()) return st;
    st = guarded(f);
    return st;
  }
};

Encoder::Encoder() : impl_(std::make_unique<Impl>()) {}
Encoder::~Encoder() = default;

Status Encoder::open(const EncoderParameters &params, const EncoderOptions &options) {
  Impl &m = *impl_;
  if (m.open) return Status{1, "The encoder is open already\n"};
  // Set before the work, so an open that fails cannot be repeated on this object.
  m.open = true;
  m.env.fn = options.log;
  m.out.fn = options.write;
  m.text.fn = options.statistics_text;
  m.on_picture = options.on_picture;
  return m.step([&] {
    m.e = std::make_unique<enc::Encoder>(m.env, options.portable_kernels);
    enc::Encoder &e = *m.e;
    e.quiet = options.quiet;
    e.max_picture_samples = options.max_picture_samples;
    // 0 takes the number of available processors; other values are held to 1..MAX_THREADS, so -2
    // gives 1.
    if (options.threads == 0)
      e.threads = qv::available_processors();
    else
      e.threads = std::clamp(options.threads, 1, qv::MAX_THREADS);
    e.source = &m;
    e.observer = &m;
    e.outsink = &m.out;
    // The order matters: check_parameters needs the motion records, and init opens the statistics
    // output, so statname must be settled before it.
    to_core(params, e);
    e.check_parameters();
    if (e.nframes < 1) e.error("number of frames must be positive");  // frames come pushed
    if (options.statistics_text) {
      std::strcpy(e.statname, "-");
      e.stat_stdout = &m.text;
    }
    e.readquantmat();
    e.init();
    // Read back after the checks, so that parameters() shows the settings as reconciled. statname
    // is then taken from the caller again, because "-" may have replaced it in the core.
    from_core(e, m.params);
    m.params.statname = params.statname;
    e.begin_sequence();
  });
}

// Frames come in display order. The samples are copied, so the caller may reuse its buffers on
// return. Coding runs inside this call as soon as a step has its frame. A push after finish or
// beyond nframes becomes the lasting status.
Status Encoder::push_frame(const std::uint8_t *y, const std::uint8_t *u, const std::uint8_t *v,
                           int y_stride, int c_stride) {
  Impl &m = *impl_;
  if (!m.open) return Status{1, "The encoder is not open\n"};
  return m.step([&] {
    enc::Encoder &e = *m.e;
    if (m.finished) throw Exit(1, "The sequence is finished\n");
    if (m.pushed >= e.nframes) {
      std::snprintf(e.errortext, sizeof e.errortext,
                    "More frames than the %d of the parameters", e.nframes);
      e.error(e.errortext);
    }
    const int w[3] = {e.horizontal_size, m.chroma_w(), m.chroma_w()};
    const int h[3] = {e.vertical_size, m.chroma_h(), m.chroma_h()};
    const std::uint8_t *src[3] = {y, u, v};
    const int stride[3] = {y_stride, c_stride, c_stride};
    std::vector<std::uint8_t> &f = m.held[m.pushed];
    // For 720 x 576 in 4:2:0 this is 414720 + 2 * 103680 = 622080 bytes.
    f.resize((std::size_t)w[0] * h[0] + 2 * (std::size_t)w[1] * h[1]);
    std::uint8_t *p = f.data();
    for (int c = 0; c < 3; c++)
      for (int j = 0; j < h[c]; j++, p += w[c])
        std::memcpy(p, src[c] + (std::ptrdiff_t)j * stride[c], (std::size_t)w[c]);
    // Counted before the steps run, because run_ready_steps codes only display numbers below
    // pushed.
    m.pushed++;
    m.run_ready_steps();
  });
}

Status Encoder::finish() {
  Impl &m = *impl_;
  if (!m.open) return Status{1, "The encoder is not open\n"};
  return m.step([&] {
    enc::Encoder &e = *m.e;
    // A repeated finish succeeds and writes nothing more.
    if (m.finished) return;
    if (m.pushed < e.nframes) {
      std::snprintf(e.errortext, sizeof e.errortext, "Only %d of %d frames pushed", m.pushed,
                    e.nframes);
      e.error(e.errortext);
    }
    m.run_ready_steps();
    // The end code goes through the bit writer's buffer, so the outputs are flushed and closed
    // after it. finished is set only when both calls succeed.
    e.end_sequence();
    e.close_outputs();
    m.finished = true;
  });
}

const EncoderParameters &Encoder::parameters() const { return impl_->params; }
const std::vector<PictureStats> &Encoder::pictures() const { return impl_->pics; }
const Status &Encoder::status() const { return impl_->st; }

}  // namespace qv
