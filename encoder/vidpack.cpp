// Parameters and set-up of the encoder: parameter file, quantiser matrices,
// geometry, frame stores and work arrays, the stream and statistics
// outputs, and the run's messages.
#include "encoder/vidpack.h"

#include <cstdarg>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>

#include "common/fname.h"
#include "common/idct.h"
#include "common/tables.h"
#include "encoder/conform.h"
#include "encoder/fdctref.h"
#include "encoder/encoder.h"
#include "encoder/motion.h"
#include "encoder/predict.h"
#include "encoder/putbits.h"
#include "encoder/putseq.h"
#include "encoder/quantize.h"
#include "encoder/ratectl.h"
#include "encoder/stats.h"
#include "encoder/transfrm.h"
#include "encoder/y4m.h"

namespace enc {

namespace {

// Longest file name put into a message: keeps the rest of the message
// inside errortext.
constexpr std::size_t MSG_NAME_MAX = 160;

// What lines 1 to 50 of the parameter file hold (for the message when the
// file ends early).
const char *const line_names[50] = {
    "identification string",
    "source frame name template",
    "reconstructed frame name template",
    "intra quantiser matrix file",
    "non-intra quantiser matrix file",
    "statistics file",
    "input picture file format",
    "number of frames",
    "number of first frame",
    "timecode of first frame",
    "N (pictures per GOP)",
    "M (I/P frame distance)",
    "ISO/IEC 11172-2 stream flag",
    "field pictures flag",
    "horizontal_size",
    "vertical_size",
    "aspect_ratio_information",
    "frame_rate_code",
    "bit_rate",
    "vbv_buffer_size",
    "low_delay",
    "constrained_parameters_flag",
    "profile",
    "level",
    "progressive_sequence",
    "chroma_format",
    "video_format",
    "color_primaries",
    "transfer_characteristics",
    "matrix_coefficients",
    "display_horizontal_size",
    "display_vertical_size",
    "intra_dc_precision",
    "top_field_first",
    "frame_pred_frame_dct (I P B)",
    "concealment_motion_vectors (I P B)",
    "q_scale_type (I P B)",
    "intra_vlc_format (I P B)",
    "alternate_scan (I P B)",
    "repeat_first_field",
    "progressive_frame",
    "P (not used)",
    "rate control: r",
    "rate control: avg_act",
    "rate control: Xi",
    "rate control: Xp",
    "rate control: Xb",
    "rate control: d0i",
    "rate control: d0p",
    "rate control: d0b",
};

// A decimal integer as "%d" reads it: white space, a sign, digits.  False
// when there is none; over is set when it does not fit an int (x then
// holds no meaningful value).
bool scan_decimal(const char *p, long long *x, bool *over, const char **end) {
  while (std::isspace((unsigned char)*p)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  *over = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > 2147483648LL) {
      *over = true;
      v = 2147483648LL;
    }
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) *over = true;
  *x = v;
  *end = p;
  return true;
}

// Reader of the parameter file: whole lines of at most 253 characters
// (a longer line is split and its rest is the next line).
struct ParLines {
  Encoder &e;
  SourceReader fd;
  const char *fname;
  int lineno = 0;
  char line[254] = {};

  ParLines(Encoder &enc, qv::ByteSource &f, const char *name)
      : e(enc), fd(f, enc.env), fname(name) {}

  // Reads the next line; what says what it should hold.
  const char *next(const char *what) {
    what_ = what;
    lineno++;
    if (!fd.gets(line, sizeof line)) {
      std::snprintf(e.errortext, sizeof e.errortext,
                    "Parameter file %.160s ends before line %d (%.40s)", e.msg_name(fname),
                    lineno, what);
      e.error(e.errortext);
    }
    return line;
  }

  // The numbers of the next line as sscanf's "%d" conversions separated by
  // sep read them: each found is stored, the first that is missing ends
  // the line (what is not found keeps its value).  A number that does not
  // fit an int is an error naming the line, never a wrapped value.
  void ints(const char *what, std::initializer_list<int *> values, char sep = ' ') {
    const char *p = next(what);
    bool first = true;
    for (int *v : values) {
      if (!first && sep != ' ') {
        if (*p != sep) return;
        p++;
      }
      first = false;
      long long x = 0;
      bool over = false;
      const char *end = nullptr;
      if (!scan_decimal(p, &x, &over, &end)) return;
      if (over) out_of_range();
      *v = static_cast<int>(x);
      p = end;
    }
  }
  void out_of_range() {
    std::snprintf(e.errortext, sizeof e.errortext,
                  "Parameter file %.160s line %d (%.40s): number out of range", e.msg_name(fname),
                  lineno, what_);
    e.error(e.errortext);
  }

 private:
  const char *what_ = "";
};

void scan_double(const char *line, double *v) { std::sscanf(line, "%lf", v); }
void scan_string(const char *line, char *s) { std::sscanf(line, "%255s", s); }

void normalise(int &flag) { flag = flag != 0; }

// Log text after the break check.
void log_vprintf(Encoder &e, const char *fmt, std::va_list ap) {
  e.env.check_break();
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  e.log_text(text);
}

// fscanf(fd, "%d", v) on text from pos: 1 with the number, 0 when the next
// characters form no number, EOF when only white space is left.
int scan_number(const std::string &text, std::size_t &pos, int *v) {
  while (pos < text.size() && std::isspace((unsigned char)text[pos])) pos++;
  if (pos == text.size()) return EOF;
  long long x = 0;
  bool over = false;
  const char *start = text.c_str() + pos, *end = nullptr;
  if (!scan_decimal(start, &x, &over, &end)) return 0;
  // A number beyond an int is out of every range (not wrapped).
  *v = over ? INT_MAX : static_cast<int>(x);
  pos += (std::size_t)(end - start);
  return 1;
}

}  // namespace

const char *Encoder::msg_name(const char *name) {
  static_assert(sizeof msgname == MSG_NAME_MAX + 1);
  qv_copy_name(msgname, sizeof msgname, name);
  return msgname;
}

void Encoder::warning(const char *fmt, ...) {
  if (quiet) return;
  std::va_list ap;
  va_start(ap, fmt);
  log_vprintf(*this, fmt, ap);
  va_end(ap);
}

void Encoder::statf(const char *fmt, ...) {
  env.check_break();
  std::va_list ap;
  va_start(ap, fmt);
  const bool ok = qv::vprint(*statout, fmt, ap);
  va_end(ap);
  if (!ok) statistics_write_error();
}

void Encoder::stat_puts(const char *text) {
  env.check_break();
  if (!statout->write(text, std::strlen(text))) statistics_write_error();
}

void Encoder::statistics_write_error() {
  std::snprintf(errortext, sizeof errortext, "Couldn't write statistics output %s",
                statname[0] == '-' ? "(standard output)" : msg_name(statname));
  error(errortext);
}

void Encoder::stream_write_error() {
  std::snprintf(errortext, sizeof errortext, "Couldn't write output file %s",
                msg_name(stream_name.c_str()));
  error(errortext);
}

void Encoder::log_puts(const char *text) {
  env.check_break();
  log_text(text);
}

void Encoder::progress_puts(const char *text) {
  env.check_break();
  env.progress(text);
}

void Encoder::log_printf(const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  log_vprintf(*this, fmt, ap);
  va_end(ap);
}

void Encoder::open_stream(const char *name) {
  env.check_break();
  if (std::strcmp(name, "-") == 0) {
    // The stream on standard output (messages stay on standard error).
    if (statname[0] == '-')
      error("The stream and the statistics (\"-\") cannot both go to standard output");
    outsink_owned = std::make_unique<qv::FdSink>(1, false);
    outsink = outsink_owned.get();
    stream_name = "(standard output)";
    return;
  }
  outsink_owned = env.files().open_write(name);
  if (!outsink_owned) {
    std::snprintf(errortext, sizeof errortext, "Couldn't create output file %s", msg_name(name));
    error(errortext);
  }
  outsink = outsink_owned.get();
  stream_name = name;
}

bool Encoder::write_stream_bytes() {
  const bool ok = !outpos || !outsink || outsink->write(outbuf, (std::size_t)outpos);
  outpos = 0;
  return ok;
}

void Encoder::flush_stream() {
  if (!write_stream_bytes()) stream_write_error();
}

// The end of a run: the stream and the statistics flushed and closed, each
// checked (a full disk must not end in silence).
void Encoder::close_outputs() {
  flush_stream();
  if (outsink && !(outsink_owned ? outsink->close() : outsink->flush())) stream_write_error();
  outsink_owned.reset();
  if (!(statout_owned ? statout->close() : statout->flush())) statistics_write_error();
  statout_owned.reset();
}

void Encoder::encode() {
  open_source();
  init();
  if (y4m) y4m->set_stores(width, height, chrom_width, chrom_height);
  putseq();
  close_outputs();
}


// Name templates are expanded with the frame number by the formatter: they
// must hold exactly one integer conversion and otherwise only %%.
// A reconstruction template beginning with "-" means none; it is still
// expanded, so it may hold at most one integer conversion.
void Encoder::check_template(const char *tpl, const char *what, bool none_allowed) {
  const char *why = nullptr;
  if (qv_pattern_ok(tpl, none_allowed && tpl[0] == '-' ? -1 : 1, false, &why)) return;
  std::snprintf(errortext, sizeof errortext, "Invalid %s name template %s: %s", what,
                msg_name(tpl), why);
  error(errortext);
}

// Reads one quantiser matrix file of 64 numbers (1..255) into q.
void Encoder::read_matrix(const char *fname, unsigned char *q) {
  env.check_break();
  std::unique_ptr<qv::ByteSource> fd = env.files().open_read(fname);
  if (!fd) {
    std::snprintf(errortext, sizeof errortext, "Couldn't open quant matrix file %s",
                  msg_name(fname));
    error(errortext);
  }
  const std::string text = SourceReader(*fd, env).rest();
  fd.reset();
  std::size_t pos = 0;
  for (int i = 0; i < 64; i++) {
    int v = 0;
    env.check_break();
    int n = scan_number(text, pos, &v);
    if (n != 1) {
      if (n == EOF)
        std::snprintf(errortext, sizeof errortext,
                      "Quant matrix file %s holds only %d of 64 numbers", msg_name(fname), i);
      else
        std::snprintf(errortext, sizeof errortext,
                      "Quant matrix file %s: entry %d of 64 is not a number", msg_name(fname),
                      i + 1);
      error(errortext);
    }
    if (v < 1 || v > 255) error("invalid value in quant matrix");
    q[i] = (unsigned char)v;
  }
}

// Allocation of the set-up: zero-filled, fatal on failure.
void *Encoder::alloc_zeroed(std::size_t count, std::size_t size) {
  void *p = std::calloc(count, size);
  if (!p) error("malloc failed\n");
  owned.emplace_back(p);
  return p;
}

EncoderParams::~EncoderParams() { std::free(motion_data); }

Encoder::Encoder(qv::Env &run_env, bool portable_kernels)
    : env(run_env), kern(&encoder_kernels(portable_kernels)) {}

Encoder::~Encoder() {
  // Pool jobs of a finished picture that have not started yet end at once.
  if (pool) try {
      pool->wait();
    } catch (...) {
    }
  write_stream_bytes();
  std::free(u444);
  std::free(v444);
  std::free(u422);
  std::free(v422);
}

void Encoder::error(const char *text) {
  env.check_break();
  throw qv::Exit(1, std::string(text) + "\n");
}

void Encoder::readparmfile(const char *fname) {
  env.check_break();
  std::unique_ptr<qv::ByteSource> fd = env.files().open_read(fname);
  if (!fd) {
    std::snprintf(errortext, sizeof errortext, "Couldn't open parameter file %s",
                  msg_name(fname));
    error(errortext);
  }
  read_parameters(*fd, fname);
  check_parameters();
}

// Values that later arithmetic would overflow or divide by, refused as
// soon as they are read.
void Encoder::check_read_values() {
  if (inputtype < 0 || inputtype > 3)
    error("input picture file format must be 0 (.Y/.U/.V), 1 (.yuv), 2 (.ppm) or 3 (YUV4MPEG2)");
  if ((long long)frame0 + nframes - 1 > INT_MAX)
    error("number of first frame plus number of frames must stay below 2147483648");
  if (timecode[0] < 0 || timecode[0] > 23 || timecode[1] < 0 || timecode[1] > 59 ||
      timecode[2] < 0 || timecode[2] > 59 || timecode[3] < 0 || timecode[3] > 59)
    error("timecode of first frame must be hh:mm:ss:ff within 23:59:59:59");
  if (bit_rate > 0.0 && bit_rate < 400.0) error("bit_rate must be at least 400 bit/s");

}

void Encoder::check_gop() {
  if (N < 1) error("N must be positive");
  if (M < 1) error("M must be positive");
  if (N % M != 0) error("N must be an integer multiple of M");
}

void Encoder::read_parameters(qv::ByteSource &fd, const char *fname) {
  ParLines in(*this, fd, fname);
  const char *const *what = line_names;

  // Line 1 is kept whole, line end included.
  qv_copy_name(id_string, sizeof id_string, in.next(*what++));
  scan_string(in.next(*what++), tplorg);
  scan_string(in.next(*what++), tplref);
  scan_string(in.next(*what++), iqname);
  scan_string(in.next(*what++), niqname);
  scan_string(in.next(*what++), statname);
  in.ints(*what++, {&inputtype});
  in.ints(*what++, {&nframes});
  in.ints(*what++, {&frame0});
  in.ints(*what++, {&timecode[0], &timecode[1], &timecode[2], &timecode[3]}, ':');
  in.ints(*what++, {&N});
  in.ints(*what++, {&M});
  in.ints(*what++, {&mpeg1});
  in.ints(*what++, {&fieldpic});
  in.ints(*what++, {&horizontal_size});
  in.ints(*what++, {&vertical_size});
  in.ints(*what++, {&aspectratio});
  in.ints(*what++, {&frame_rate_code});
  scan_double(in.next(*what++), &bit_rate);
  in.ints(*what++, {&vbv_buffer_size});
  in.ints(*what++, {&low_delay});
  in.ints(*what++, {&constrparms});
  in.ints(*what++, {&profile});
  in.ints(*what++, {&level});
  in.ints(*what++, {&prog_seq});
  in.ints(*what++, {&chroma_format});
  in.ints(*what++, {&video_format});
  in.ints(*what++, {&color_primaries});
  in.ints(*what++, {&transfer_characteristics});
  in.ints(*what++, {&matrix_coefficients});
  in.ints(*what++, {&display_horizontal_size});
  in.ints(*what++, {&display_vertical_size});
  in.ints(*what++, {&dc_prec});
  in.ints(*what++, {&topfirst});
  in.ints(*what++, {&frame_pred_dct_tab[0], &frame_pred_dct_tab[1], &frame_pred_dct_tab[2]});
  in.ints(*what++, {&conceal_tab[0], &conceal_tab[1], &conceal_tab[2]});
  in.ints(*what++, {&qscale_tab[0], &qscale_tab[1], &qscale_tab[2]});
  in.ints(*what++, {&intravlc_tab[0], &intravlc_tab[1], &intravlc_tab[2]});
  in.ints(*what++, {&altscan_tab[0], &altscan_tab[1], &altscan_tab[2]});
  in.ints(*what++, {&repeatfirst});
  in.ints(*what++, {&prog_frame});
  int P = 0;  // read for compatibility of the file layout, not used
  in.ints(*what++, {&P});
  in.ints(*what++, {&r});
  scan_double(in.next(*what++), &avg_act);
  in.ints(*what++, {&Xi});
  in.ints(*what++, {&Xp});
  in.ints(*what++, {&Xb});
  in.ints(*what++, {&d0i});
  in.ints(*what++, {&d0p});
  in.ints(*what++, {&d0b});

  check_read_values();
  check_gop();

  // The M records are allocated as their lines arrive, so that a huge M in
  // a short file ends with the missing line, not with an allocation of
  // memory for lines that are not there.
  std::size_t allocated = 0;
  motion_data = nullptr;

  char what_buf[64];
  for (int i = 0; i < M; i++) {
    if ((std::size_t)i == allocated) {
      std::size_t n = allocated ? allocated * 2 : 16;
      if (n > (std::size_t)M) n = (std::size_t)M;
      void *p = std::realloc(motion_data, n * sizeof(struct motion_data));
      if (!p) error("malloc failed\n");
      motion_data = static_cast<struct motion_data *>(p);
      std::memset(motion_data + allocated, 0, (n - allocated) * sizeof(struct motion_data));
      allocated = n;
    }
    struct motion_data &md = motion_data[i];
    if (i == 0)
      std::snprintf(what_buf, sizeof what_buf, "motion search of P pictures");
    else
      std::snprintf(what_buf, sizeof what_buf, "forward motion search of B picture %d", i);
    in.ints(what_buf, {&md.forw_hor_f_code, &md.forw_vert_f_code, &md.sxf, &md.syf});
    if (i != 0) {
      std::snprintf(what_buf, sizeof what_buf, "backward motion search of B picture %d", i);
      in.ints(what_buf, {&md.back_hor_f_code, &md.back_vert_f_code, &md.sxb, &md.syb});
    }
  }
}

void Encoder::check_parameters() {
  // Pictures above the limit are refused before anything is allocated.
  if ((long long)horizontal_size * vertical_size > max_picture_samples) {
    std::snprintf(errortext, sizeof errortext,
                  "picture size %dx%d is above the limit of %lld luminance samples per frame "
                  "(--max-picture WxH raises it)",
                  horizontal_size, vertical_size, max_picture_samples);
    error(errortext);
  }
  normalise(mpeg1);
  normalise(fieldpic);
  normalise(low_delay);
  normalise(constrparms);
  normalise(prog_seq);
  normalise(topfirst);
  for (int i = 0; i < 3; i++) {
    normalise(frame_pred_dct_tab[i]);
    normalise(conceal_tab[i]);
    normalise(qscale_tab[i]);
    normalise(intravlc_tab[i]);
    normalise(altscan_tab[i]);
  }
  normalise(repeatfirst);
  normalise(prog_frame);

  range_checks();

  frame_rate = (double)frame_rate_fractions[frame_rate_code].num /
               frame_rate_fractions[frame_rate_code].den;

  // Time code of the first frame in frames; wraps like 32-bit arithmetic
  // for absurd values instead of overflowing.
  {
    unsigned fps = (unsigned)(int)(frame_rate + 0.5);
    unsigned t = ((unsigned)timecode[0] * 60u + (unsigned)timecode[1]) * 60u +
                 (unsigned)timecode[2];
    tc0 = (int)(t * fps + (unsigned)timecode[3]);
  }

  if (!mpeg1) {
    profile_and_level_checks();
  } else if (constrparms) {
    // Constrained parameters of ISO/IEC 11172-2.
    int mbs = ((horizontal_size + 15) / 16) * ((vertical_size + 15) / 16);
    if (horizontal_size > 768 || vertical_size > 576 || mbs > 396 || mbs * frame_rate > 9900.0 ||
        frame_rate > 30.0 || bit_rate > 1856000.0 || vbv_buffer_size > 20) {
      warning("Warning: setting constrained_parameters_flag = 0\n");
      constrparms = 0;
    }
  }

  if (mpeg1 && constrparms) {
    for (int i = 0; i < M; i++) {
      const struct motion_data &md = motion_data[i];
      if (md.forw_hor_f_code > 4 || md.forw_vert_f_code > 4 ||
          (i != 0 && (md.back_hor_f_code > 4 || md.back_vert_f_code > 4))) {
        warning("Warning: setting constrained_parameters_flag = 0\n");
        constrparms = 0;
        break;
      }
    }
  }

  if (mpeg1) {
    if (!prog_seq) {
      warning("Warning: setting progressive_sequence = 1\n");
      prog_seq = 1;
    }
    if (chroma_format != CHROMA420) {
      warning("Warning: setting chroma_format = 1 (4:2:0)\n");
      chroma_format = CHROMA420;
    }
    if (dc_prec != 0) {
      warning("Warning: setting intra_dc_precision = 0\n");
      dc_prec = 0;
    }
    for (int i = 0; i < 3; i++)
      if (qscale_tab[i]) {
        warning("Warning: setting qscale_tab[%d] = 0\n", i);
        qscale_tab[i] = 0;
      }
    for (int i = 0; i < 3; i++)
      if (intravlc_tab[i]) {
        warning("Warning: setting intravlc_tab[%d] = 0\n", i);
        intravlc_tab[i] = 0;
      }
    for (int i = 0; i < 3; i++)
      if (altscan_tab[i]) {
        warning("Warning: setting altscan_tab[%d] = 0\n", i);
        altscan_tab[i] = 0;
      }
  }

  if (!mpeg1 && constrparms) {
    warning("Warning: setting constrained_parameters_flag = 0\n");
    constrparms = 0;
  }

  if (prog_seq && !prog_frame) {
    warning("Warning: setting progressive_frame = 1\n");
    prog_frame = 1;
  }
  if (prog_frame && fieldpic) {
    warning("Warning: setting field_pictures = 0\n");
    fieldpic = 0;
  }
  if (!prog_frame && repeatfirst) {
    warning("Warning: setting repeat_first_field = 0\n");
    repeatfirst = 0;
  }
  if (prog_frame) {
    for (int i = 0; i < 3; i++)
      if (!frame_pred_dct_tab[i]) {
        warning("Warning: setting frame_pred_frame_dct[%d] = 1\n", i);
        frame_pred_dct_tab[i] = 1;
      }
  }
  if (prog_seq && !repeatfirst && topfirst) {
    warning("Warning: setting top_field_first = 0\n");
    topfirst = 0;
  }

  // Search windows larger than the f_code can express are cut down.  The
  // f_codes are 1..9 here (range_checks).
  for (int i = 0; i < M; i++) {
    struct motion_data &md = motion_data[i];
    if (md.sxf > (4 << md.forw_hor_f_code) - 1) {
      md.sxf = (4 << md.forw_hor_f_code) - 1;
      warning("Warning: reducing forward horizontal search width to %d\n", md.sxf);
    }
    if (md.syf > (4 << md.forw_vert_f_code) - 1) {
      md.syf = (4 << md.forw_vert_f_code) - 1;
      warning("Warning: reducing forward vertical search width to %d\n", md.syf);
    }
    if (i != 0) {
      if (md.sxb > (4 << md.back_hor_f_code) - 1) {
        md.sxb = (4 << md.back_hor_f_code) - 1;
        warning("Warning: reducing backward horizontal search width to %d\n", md.sxb);
      }
      if (md.syb > (4 << md.back_vert_f_code) - 1) {
        md.syb = (4 << md.back_vert_f_code) - 1;
        warning("Warning: reducing backward vertical search width to %d\n", md.syb);
      }
    }
  }

  // The templates go to the formatter with the frame number later; refuse
  // any that could make it read other arguments, before a frame is read.
  // A YUV4MPEG2 input (form 3) is one file named as it is.
  if (inputtype != 3) check_template(tplorg, "source frame", false);
  check_template(tplref, "reconstructed frame", true);
  // Last of the set-up: a run that would code nothing is refused.  For a
  // YUV4MPEG2 input 0 means all of its frames.
  if (inputtype == 3 && nframes < 0)
    error("number of frames must be positive (or 0: every frame of the YUV4MPEG2 input)");
  if (inputtype != 3 && nframes < 1) error("number of frames must be positive");
}

void Encoder::readquantmat() {
  if (iqname[0] == '-') {
    load_iquant = 0;
    std::memcpy(intra_q, default_intra_quantizer_matrix, 64);
  } else {
    load_iquant = 1;
    read_matrix(iqname, intra_q);
  }

  if (niqname[0] == '-') {
    load_niquant = 0;
    std::memset(inter_q, 16, 64);
  } else {
    load_niquant = 1;
    read_matrix(niqname, inter_q);
  }
}

void Encoder::init() {
  initbits();

  mb_width = (horizontal_size + 15) / 16;
  // Interlaced frames need an even number of macroblock rows so that each
  // field holds whole macroblocks.
  mb_height = prog_seq ? (vertical_size + 15) / 16 : 2 * ((vertical_size + 31) / 32);
  mb_height2 = fieldpic ? mb_height >> 1 : mb_height;
  width = 16 * mb_width;
  height = 16 * mb_height;
  chrom_width = chroma_format == CHROMA444 ? width : width >> 1;
  chrom_height = chroma_format == CHROMA420 ? height >> 1 : height;
  height2 = fieldpic ? height >> 1 : height;
  width2 = fieldpic ? width << 1 : width;
  chrom_width2 = fieldpic ? chrom_width << 1 : chrom_width;
  block_count = chroma_format == CHROMA420 ? 6 : chroma_format == CHROMA422 ? 8 : 12;

  unsigned char **stores[7] = {newrefframe, oldrefframe, auxframe,  neworgframe,
                               oldorgframe, auxorgframe, predframe};
  for (int i = 0; i < 3; i++) {
    std::size_t size = i == 0 ? (std::size_t)width * (std::size_t)height
                              : (std::size_t)chrom_width * (std::size_t)chrom_height;
    for (unsigned char **store : stores)
      store[i] = static_cast<unsigned char *>(alloc_zeroed(size, 1));
  }

  const std::size_t mbs = (std::size_t)mb_width * (std::size_t)mb_height2;
  mbinfo = static_cast<struct mbinfo *>(alloc_zeroed(mbs, sizeof(struct mbinfo)));
  blocks = static_cast<short (*)[64]>(alloc_zeroed(mbs * (std::size_t)block_count,
                                                   sizeof(short[64])));

  if (statname[0] == '-') {
    statout = stat_stdout ? stat_stdout : &null_sink;
  } else {
    env.check_break();
    statout_owned = env.files().open_write(statname);
    statout = statout_owned.get();
    if (!statout) {
      std::snprintf(errortext, sizeof errortext, "Couldn't create statistics output file %s",
                    msg_name(statname));
      error(errortext);
    }
  }
}

}  // namespace enc
