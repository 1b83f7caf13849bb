// Source frame reader (see readpic.h).
#include "encoder/readpic.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/tables.h"
#include "encoder/encoder.h"
#include "encoder/y4m.h"

namespace enc {

namespace {

// Source file names with their extension are formed in 128 bytes.
constexpr std::size_t NAME_SIZE = 128;

}  // namespace

// The test uses >= so that the terminating zero also fits: with 128 bytes and ".yuv" a name of 123
// characters passes and one of 124 is refused. The copies below have no check of their own, so
// they rely on error() not returning.
void Encoder::make_name(char *buf, std::size_t size, const char *name, const char *ext) {
  std::size_t n = std::strlen(name), e = std::strlen(ext);
  if (n + e >= size) {
    std::snprintf(errortext, sizeof errortext, "File name too long: %.200s%s", name, ext);
    error(errortext);
  }
  std::memcpy(buf, name, n);
  std::memcpy(buf + n, ext, e + 1);
}

// Call it only when the buffer is used up, since it drops whatever is left there. End of input and
// failure are both remembered, so the source is not asked again after either. True means that at
// least one byte is ready.
bool SourceReader::fill() {
  pos_ = len_ = 0;
  if (eof_ || error_) return false;
  long r = src_.read(buf_, sizeof buf_);
  if (r < 0) error_ = true;
  else if (r == 0) eof_ = true;
  else len_ = (std::size_t)r;
  return len_ > 0;
}

// EOF stands for a failed read as well as for the end of the input; a caller that must tell them
// apart looks at the reader's eof() and error().
int SourceReader::getc() {
  env_.check_break();
  if (pos_ == len_ && !fill()) return EOF;
  return buf_[pos_++];
}

// Loops over short reads of the source, so a result below n means that the input ended or failed,
// and the bytes before that point are already in buf.
std::size_t SourceReader::read(void *buf, std::size_t n) {
  env_.check_break();
  unsigned char *out = static_cast<unsigned char *>(buf);
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == len_) {
      // This path is reached only with an empty buffer, so bytes read earlier are handed out first
      // and the order is kept. A remainder smaller than the buffer goes through fill().
      if (n - done >= sizeof buf_ && !eof_ && !error_) {
        // large reads go straight to the destination
        long r = src_.read(out + done, n - done);
        if (r < 0) error_ = true;
        if (r == 0) eof_ = true;
        if (r <= 0) break;
        done += (std::size_t)r;
        continue;
      }
      if (!fill()) break;
    }
    std::size_t k = len_ - pos_ < n - done ? len_ - pos_ : n - done;
    std::memcpy(out + done, buf_ + pos_, k);
    pos_ += k;
    done += k;
  }
  return done;
}

// Works like fgets: at most n - 1 characters, the newline kept, a zero added. A last line without
// newline still counts as a line, and a longer line continues in the next call. When it returns
// false, buf has not been terminated.
bool SourceReader::gets(char *buf, int n) {
  env_.check_break();
  int k = 0;
  while (k < n - 1) {
    if (pos_ == len_ && !fill()) break;
    char c = (char)buf_[pos_++];
    buf[k++] = c;
    if (c == '\n') break;
  }
  if (k == 0 || error_) return false;
  buf[k] = 0;
  return true;
}

std::string SourceReader::rest() {
  std::string s;
  // The append comes before the first fill(), which would otherwise discard the bytes still
  // waiting in the buffer.
  do s.append(reinterpret_cast<const char *>(buf_ + pos_), len_ - pos_);
  while (fill());
  return s;
}

std::unique_ptr<qv::ByteSource> Encoder::open_read(const char *fname) {
  env.check_break();
  std::unique_ptr<qv::ByteSource> fd = env.files().open_read(fname);
  if (!fd) {
    std::snprintf(errortext, sizeof errortext, "Couldn't open %.230s\n", fname);
    error(errortext);
  }
  return fd;
}

namespace {

// Reads h lines of w bytes into a plane of line stride stride.  Returns
// false when the file ends first; the lines not read keep their contents.
bool read_plane(SourceReader &fd, unsigned char *plane, int w, int h, int stride) {
  // Lines that follow each other in the store: one read for them all (it
  // goes straight to the plane, past the reader's buffer).
  if (stride == w) {
    const std::size_t n = (std::size_t)w * (std::size_t)h;
    return fd.read(plane, n) == n;
  }
  // With a stride wider than the picture, each line is read by itself and the columns from w to
  // the stride are left alone; border_extend() fills them afterwards.
  for (int i = 0; i < h; i++)
    if (fd.read(plane + (std::size_t)i * stride, (std::size_t)w) != (std::size_t)w)
      return false;
  return true;
}

}  // namespace

// A short planar file is no error: the frame is still extended and used, with the old store
// contents where data was lacking. A short PPM file ends in an error instead.
void Encoder::warn_short(const char *fname) {
  if (!quiet) log_printf("Warning: %s ends before the picture is complete\n", fname);
}

// Size of the chroma picture proper (not of the frame store).
int Encoder::chrom_pic_width() const { return chroma_format == CHROMA444 ? horizontal_size : horizontal_size >> 1; }
// Only 4:2:0 halves the height. A 720x480 picture has chroma of 360x240 in 4:2:0, 360x480 in 4:2:2
// and 720x480 in 4:4:4.
int Encoder::chrom_pic_height() const { return chroma_format == CHROMA420 ? vertical_size >> 1 : vertical_size; }

// At least one byte is requested, because calloc may return null for a size of 0 and that would be
// reported as lack of memory.
unsigned char *Encoder::work_plane(std::size_t n) {
  unsigned char *p = (unsigned char *)std::calloc(n ? n : 1, 1);
  if (!p) error("malloc failed");
  return p;
}

// The planes are kept from frame to frame and made anew only when the store size or chroma format
// changes. A non-null u444 is the sign that they were set up.
void Encoder::alloc_work_planes() {
  if (u444 && work_w == width && work_h == height && work_fmt == chroma_format) return;
  std::free(u444);
  std::free(v444);
  std::free(u422);
  std::free(v422);
  u444 = v444 = u422 = v422 = nullptr;
  if (chroma_format != CHROMA444) {
    u444 = work_plane((std::size_t)width * height);
    v444 = work_plane((std::size_t)width * height);
    // Only 4:2:0 needs this second pair, which holds the chroma between the horizontal and the
    // vertical step; 4:2:2 is filtered straight into the frame.
    if (chroma_format == CHROMA420) {
      u422 = work_plane((std::size_t)(width >> 1) * height);
      v422 = work_plane((std::size_t)(width >> 1) * height);
    }
  } else {
    u444 = work_plane(1);  // marks the planes as set up; 4:4:4 uses the store
  }
  work_w = width;
  work_h = height;
  work_fmt = chroma_format;
}

void Encoder::ppm_ends_early(const char *fname) {
  std::snprintf(errortext, sizeof errortext, "Premature end of PPM file %.200s", fname);
  error(errortext);
}

void Encoder::readframe(const char *name, unsigned char *frame[]) {
  switch (inputtype) {
    case 0:
      read_y_u_v(name, frame);
      break;
    case 1:
      read_yuv(name, frame);
      break;
    case 2:
      // wait until the host has written this frame; on its abort request
      // the break is raised and the frame is not read
      if (hooks && !hooks->wait_frame(Read_Frame)) return;
      read_ppm(name, frame);
      // Reported only after read_ppm() has returned, when the file has been read, closed and, with
      // a host attached, removed.
      if (hooks) hooks->frame_read(Read_Frame);
      break;
    default:
      break;
  }
}

namespace {

// A ByteSource that reads another one without owning it.
class BorrowedSource : public qv::ByteSource {
 public:
  explicit BorrowedSource(qv::ByteSource &in) : in_(in) {}
  long read(void *buf, std::size_t n) override { return in_.read(buf, n); }

 private:
  // The source referred to must outlive this object. The wrapper lets standard input be passed on
  // as an owned pointer without being destroyed along with it.
  qv::ByteSource &in_;
};

// Every value other than 4:2:0 and 4:2:2 is named 4:4:4, so open_source() turns away the
// unsupported value 0 before it calls this.
const char *chroma_name(int chroma) {
  return chroma == CHROMA420 ? "4:2:0" : chroma == CHROMA422 ? "4:2:2" : "4:4:4";
}

}  // namespace

// Does its work once: y4m is set at the very end, after all checks, and makes later calls return
// at once. The input becomes the picture source only when its header fits the parameters and it
// holds at least one whole frame.
void Encoder::open_source() {
  if (inputtype != 3 || y4m) return;
  env.check_break();
  const bool piped = std::strcmp(tplorg, "-") == 0;
  std::string shown = piped ? "(standard input)" : msg_name(tplorg);
  std::unique_ptr<qv::ByteSource> in;
  if (piped) {
    if (!stdin_source) error("YUV4MPEG2 input (standard input): no standard input here");
    in = std::make_unique<BorrowedSource>(*stdin_source);
  } else {
    in = env.files().open_read(tplorg);
    if (!in) {
      std::snprintf(errortext, sizeof errortext, "Couldn't open %s", shown.c_str());
      error(errortext);
    }
  }
  auto input = std::make_unique<Y4mInput>(std::move(in), env, shown);
  const Y4mHeader h = input->read_header();
  const char *name = shown.c_str();

  // The header must describe the pictures the parameters code.
  if (h.width != horizontal_size || h.height != vertical_size) {
    std::snprintf(errortext, sizeof errortext,
                  "YUV4MPEG2 input %s: picture size %dx%d differs from the parameter file's %dx%d",
                  name, h.width, h.height, horizontal_size, vertical_size);
    error(errortext);
  }
  if (h.chroma == 0) {
    std::snprintf(errortext, sizeof errortext,
                  "YUV4MPEG2 input %s: chroma C%s is not supported (8-bit 4:2:0, 4:2:2 or 4:4:4)",
                  name, h.chroma_tag.c_str());
    error(errortext);
  }
  if (h.chroma != chroma_format) {
    std::snprintf(errortext, sizeof errortext,
                  "YUV4MPEG2 input %s: chroma %s (C%s) differs from the parameter file's %s",
                  name, chroma_name(h.chroma), h.chroma_tag.c_str(), chroma_name(chroma_format));
    error(errortext);
  }
  const qv_frame_rate &fr = frame_rate_fractions[frame_rate_code];
  // Cross-multiplied to compare the fractions exactly and without reducing them: 60000:2002
  // matches 30000:1001, as both products are 60060000. A header denominator of 0 skips the check.
  if (h.rate_den != 0 && h.rate_num * fr.den != h.rate_den * fr.num) {
    std::snprintf(errortext, sizeof errortext,
                  "YUV4MPEG2 input %s: frame rate %lld:%lld differs from the parameter file's "
                  "%d:%d (frame_rate_code %d)",
                  name, h.rate_num, h.rate_den, fr.num, fr.den, frame_rate_code);
    error(errortext);
  }
  // A differing field order only gives a warning, and only when the header names one of the two
  // orders and the sequence is not progressive.
  if (!prog_seq && (h.interlace == 't' || h.interlace == 'b') && (h.interlace == 't') != (topfirst != 0))
    warning("Warning: YUV4MPEG2 input %s is %s field first, the stream %s field first\n", name,
            h.interlace == 't' ? "top" : "bottom", topfirst ? "top" : "bottom");

  input->set_picture(horizontal_size, vertical_size, chroma_format);
  if (input->ends_before(0) == 0) {
    std::snprintf(errortext, sizeof errortext, "YUV4MPEG2 input %s %s", name,
                  input->cut_inside_frame() ? "ends inside its first frame" : "holds no frame");
    error(errortext);
  }
  // Line 8 = 0: every frame of the input; the count stays far below what
  // the frame numbers (line 9 added) and the coding order can hold.
  if (nframes == 0) {
    y4m_whole_input = true;
    // Worked out in long long so that subtracting frame0 cannot overflow an int. With frame0 = 0
    // the count is 1073741823, with frame0 = 1000 it is 1073741323.
    nframes = (int)std::min<long long>(INT_MAX / 2, ((long long)INT_MAX - frame0) / 2);
  }
  // The plain pointer is taken before the move, which leaves input empty. Both y4m and source
  // point into the object that source_owned keeps alive.
  y4m = input.get();
  source_owned = std::move(input);
  source = source_owned.get();
}

// Cuts nframes down to what the input really holds. It looks only at i = 0 and at every i one past
// a multiple of M, for M = 3 at 0, 1, 4, 7; the i != 0 test keeps i - 1 from going negative.
void Encoder::fit_to_input(int i) {
  if (!y4m || (i != 0 && (i - 1) % M != 0)) return;
  const int have = y4m->ends_before(display_number_of(i));
  // A negative result means no end was found before that frame, so the count stands.
  if (have < 0) return;
  const char *name = y4m->name().c_str();
  const char *cut = y4m->cut_inside_frame() ? " inside a frame" : "";
  // When the whole input was asked for, nframes is only a very large limit, so reaching the end is
  // normal and just a frame cut short is worth a warning.
  if (!y4m_whole_input)
    warning("Warning: YUV4MPEG2 input %s ended%s after %d frames (%d asked)\n", name, cut, have,
            nframes);
  else if (*cut)
    warning("Warning: YUV4MPEG2 input %s ended%s after %d frames\n", name, cut, have);
  nframes = have;
}

void Encoder::read_y_u_v(const char *name, unsigned char *frame[]) {
  static const char *const ext[3] = {".Y", ".U", ".V"};
  const int cw = chrom_pic_width(), ch = chrom_pic_height();
  for (int cc = 0; cc < 3; cc++) {
    char fname[NAME_SIZE];
    make_name(fname, sizeof fname, name, ext[cc]);
    std::unique_ptr<qv::ByteSource> src = open_read(fname);
    SourceReader fd(*src, env);
    bool ok = cc == 0 ? read_plane(fd, frame[0], horizontal_size, vertical_size, width)
                      : read_plane(fd, frame[cc], cw, ch, chrom_width);
    // Closes the file before any warning. The reader fd still refers to the source and must not be
    // used after this.
    src.reset();
    if (!ok) warn_short(fname);
    if (cc == 0)
      border_extend(frame[0], horizontal_size, vertical_size, width, height);
    else
      border_extend(frame[cc], cw, ch, chrom_width, chrom_height);
  }
}

void Encoder::read_yuv(const char *name, unsigned char *frame[]) {
  char fname[NAME_SIZE];
  make_name(fname, sizeof fname, name, ".yuv");
  std::unique_ptr<qv::ByteSource> src = open_read(fname);
  SourceReader fd(*src, env);
  const int cw = chrom_pic_width(), ch = chrom_pic_height();
  // The planes follow each other in the one file, so the first short one stops the reading and the
  // later planes keep their old contents. All three are extended below in any case.
  bool ok = read_plane(fd, frame[0], horizontal_size, vertical_size, width) &&
            read_plane(fd, frame[1], cw, ch, chrom_width) &&
            read_plane(fd, frame[2], cw, ch, chrom_width);
  src.reset();
  if (!ok) warn_short(fname);
  border_extend(frame[0], horizontal_size, vertical_size, width, height);
  border_extend(frame[1], cw, ch, chrom_width, chrom_height);
  border_extend(frame[2], cw, ch, chrom_width, chrom_height);
}

// Chroma is first computed at full resolution, in the frame itself for 4:4:4 and otherwise in the
// work planes, then extended and filtered down to the coded format.
void Encoder::read_ppm(const char *name, unsigned char *frame[]) {
  double kr, kg, kb;
  switch (matrix_coefficients) {
    case 1:
      // In each set the three weights add up to 1, so a grey pixel has Y equal to R, G and B and
      // both chroma values come out as 128.
      kr = 0.2125, kg = 0.7154, kb = 0.0721;
      break;
    case 4:
      kr = 0.3, kg = 0.59, kb = 0.11;
      break;
    case 7:
      kr = 0.212, kg = 0.701, kb = 0.087;
      break;
    default:  // 2, 5, 6 (ITU-R BT.601)
      kr = 0.299, kg = 0.587, kb = 0.114;
      break;
  }

  alloc_work_planes();
  unsigned char *cb = chroma_format == CHROMA444 ? frame[1] : u444;
  unsigned char *cr = chroma_format == CHROMA444 ? frame[2] : v444;

  char fname[NAME_SIZE];
  make_name(fname, sizeof fname, name, ".ppm");
  std::unique_ptr<qv::ByteSource> src = open_read(fname);
  SourceReader fd(*src, env);

  // magic number (not examined), then width, height and maximum value,
  // which are not compared with the configured size
  fd.getc();
  fd.getc();
  pbm_getint(fd);
  pbm_getint(fd);
  // pbm_getint() also takes the one character after the number, so the reader now stands on the
  // first sample. Samples are read as one byte each, whatever the maximum value says.
  pbm_getint(fd);
  if (fd.eof() || fd.error()) ppm_ends_early(fname);

  std::vector<unsigned char> line((std::size_t)3 * (horizontal_size > 0 ? horizontal_size : 1));
  for (int i = 0; i < vertical_size; i++) {
    if (fd.read(line.data(), (std::size_t)3 * horizontal_size) !=
        (std::size_t)3 * horizontal_size)
      ppm_ends_early(fname);
    unsigned char *yp = frame[0] + (std::size_t)i * width;
    unsigned char *up = cb + (std::size_t)i * width;
    unsigned char *vp = cr + (std::size_t)i * width;
    const unsigned char *s = line.data();
    for (int j = 0; j < horizontal_size; j++) {
      double R = s[0], G = s[1], B = s[2];
      s += 3;
      double Y = kr * R + kg * G + kb * B;
      // The added 0.5 makes the truncating cast round. Black gives 16; white gives 255 * 219 / 256
      // + 16.5 = 234.6, stored as 234.
      yp[j] = (unsigned char)(int)(Y * 219.0 / 256.0 + 16.5);
      // B - Y reaches at most 255 * (1 - kb), so the division brings it to +-127.5 for any matrix.
      // Scaled by 224/256 that is +-111.6, and the stored values run from 16 to 240, never
      // negative before the cast.
      up[j] = (unsigned char)(int)((B - Y) * 0.5 / (1.0 - kb) * 224.0 / 256.0 + 128.5);
      vp[j] = (unsigned char)(int)((R - Y) * 0.5 / (1.0 - kr) * 224.0 / 256.0 + 128.5);
    }
  }
  src.reset();
  // The file is deleted only with a host attached, and after the source has been closed.
  if (hooks && hooks->attached()) env.files().remove(fname);

  // Must come before the chroma filters, which run over the whole store and would otherwise mix
  // unset border samples into the picture's edge. Their output then covers the border too, so it
  // needs no extension of its own.
  border_extend(frame[0], horizontal_size, vertical_size, width, height);
  border_extend(cb, horizontal_size, vertical_size, width, height);
  border_extend(cr, horizontal_size, vertical_size, width, height);

  if (chroma_format == CHROMA422) {
    conv444to422(u444, frame[1]);
    conv444to422(v444, frame[2]);
  } else if (chroma_format == CHROMA420) {
    conv444to422(u444, u422);
    conv444to422(v444, v422);
    conv422to420(u422, frame[1]);
    conv422to420(v422, frame[2]);
  }
}

void border_extend(unsigned char *plane, int pic_width, int pic_height, int store_width,
                   int store_height) {
  // An empty picture has no last sample or line to repeat, and the code below would read before
  // the plane.
  if (pic_width <= 0 || pic_height <= 0) return;
  for (int j = 0; j < pic_height; j++) {
    unsigned char *p = plane + (std::size_t)j * store_width;
    for (int i = pic_width; i < store_width; i++) p[i] = p[pic_width - 1];
  }
  for (int j = pic_height; j < store_height; j++)
    std::memcpy(plane + (std::size_t)j * store_width, plane + (std::size_t)(j - 1) * store_width,
                (std::size_t)store_width);
}

// A comment from # to the end of its line is reduced to the line end character, which pbm_getint()
// treats as white space or as the end of a number.
int pbm_getc(SourceReader &file) {
  int ch = file.getc();
  if (ch == '#') {
    do {
      ch = file.getc();
    } while (ch != '\n' && ch != '\r' && ch != EOF);
  }
  return ch;
}

int pbm_getint(SourceReader &file) {
  int ch;
  do {
    ch = pbm_getc(file);
  } while (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r');

  // The first character is taken as a digit without testing it.  The value
  // is kept in unsigned arithmetic so that an absurdly long number wraps
  // instead of overflowing; the header values are not used anyway.
  unsigned val = 0;
  // For "720" and a newline the value goes 7, 72, 720, and the newline is consumed. At the end of
  // the input the result is meaningless, so read_ppm() tests the reader's state after the header.
  do {
    val = val * 10u + (unsigned)(ch - '0');
    ch = pbm_getc(file);
  } while (ch >= '0' && ch <= '9');
  return (int)val;
}

void Encoder::conv444to422(unsigned char *src, unsigned char *dst) {
  const int w = width;
  for (int j = 0; j < height; j++) {
    for (int i = 0; i < w; i += 2) {
      // Positions beyond either end of the line repeat its first or last sample, since the taps
      // reach up to six samples past i.
      auto at = [&](int k) -> int { return src[k < 0 ? 0 : (k > w - 1 ? w - 1 : k)]; };
      int v;
      if (mpeg1) {
        // sited midway between samples i and i+1
        v = 228 * (at(i) + at(i + 1)) + 70 * (at(i - 1) + at(i + 2)) -
            37 * (at(i - 2) + at(i + 3)) - 21 * (at(i - 3) + at(i + 4)) +
            11 * (at(i - 4) + at(i + 5)) + 5 * (at(i - 5) + at(i + 6));
      } else {
        // co-sited with sample i; these taps sum to 514
        v = 256 * at(i) + 159 * (at(i - 1) + at(i + 1)) - 52 * (at(i - 3) + at(i + 3)) +
            22 * (at(i - 5) + at(i + 5));
      }
      // The negative taps can overshoot, so clp is indexed outside 0..255: the mpeg1 filter
      // reaches from -58 to 313. A change of the taps must stay within what that table covers.
      dst[i >> 1] = clp[(v + 256) >> 9];
    }
    src += w;
    dst += w >> 1;
  }
}

// Halves the chroma height one column at a time. The source and destination have the same line
// length w, and prog_frame decides whether neighbouring frame lines or only lines of the same
// field are mixed.
void Encoder::conv422to420(unsigned char *src, unsigned char *dst) {
  const int w = width >> 1, h = height;
  for (int i = 0; i < w; i++) {
    const unsigned char *s = src + i;
    unsigned char *d = dst + i;
    auto at = [&](int k, int lo, int hi) -> int {
      // Line numbers outside lo..hi repeat the nearest allowed line; the field filters pass bounds
      // of their own parity.
      return s[(std::size_t)w * (k < lo ? lo : (k > hi ? hi : k))];
    };
    if (prog_frame) {
      for (int j = 0; j < h; j += 2) {
        auto x = [&](int k) { return at(k, 0, h - 1); };
        int v = 228 * (x(j) + x(j + 1)) + 70 * (x(j - 1) + x(j + 2)) -
                37 * (x(j - 2) + x(j + 3)) - 21 * (x(j - 3) + x(j + 4)) +
                11 * (x(j - 4) + x(j + 5)) + 5 * (x(j - 5) + x(j + 6));
        d[(std::size_t)w * (j >> 1)] = clp[(v + 256) >> 9];
      }
    } else {
      // each field by itself, with a quarter-sample phase shift
      for (int j = 0; j < h; j += 4) {
        // All offsets are even and the upper bound is h - 2, so with an even height clamping never
        // crosses into the other field.
        auto t = [&](int k) { return at(k, 0, h - 2); };
        int v = 8 * t(j - 10) + 5 * t(j - 8) - 30 * t(j - 6) - 18 * t(j - 4) +
                113 * t(j - 2) + 242 * t(j) + 192 * t(j + 2) + 35 * t(j + 4) -
                38 * t(j + 6) - 10 * t(j + 8) + 11 * t(j + 10) + 2 * t(j + 12);
        d[(std::size_t)w * (j >> 1)] = clp[(v + 256) >> 9];

        auto b = [&](int k) { return at(k, 1, h - 1); };
        // The top field's taps in mirrored order, also adding up to 512: the largest weight, 242,
        // falls on line j there and on j + 3 here, so the two output lines lean to opposite sides
        // of the group.
        v = 8 * b(j + 13) + 5 * b(j + 11) - 30 * b(j + 9) - 18 * b(j + 7) + 113 * b(j + 5) +
            242 * b(j + 3) + 192 * b(j + 1) + 35 * b(j - 1) - 38 * b(j - 3) -
            10 * b(j - 5) + 11 * b(j - 7) + 2 * b(j - 9);
        d[(std::size_t)w * ((j >> 1) + 1)] = clp[(v + 256) >> 9];
      }
    }
  }
}

}  // namespace enc
