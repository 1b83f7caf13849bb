// YUV4MPEG2 source pictures (see y4m.h).
#include "encoder/y4m.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "encoder/encoder.h"

namespace enc {

namespace {

// Longest header or FRAME line accepted (X tags may be long, but not
// endless: a stream of other bytes must not be buffered whole).
constexpr std::size_t MAX_LINE = 65536;

// A whole number of at most INT_MAX in text; false when the text is not
// one (empty, other characters, too large).
bool whole_number(const std::string &text, long long *v) {
  // INT_MAX has ten digits, so ten characters are enough, and even 9999999999 fits the long long
  // without overflow in the loop. A longer text is refused even when its extra characters are
  // leading zeros.
  if (text.empty() || text.size() > 10) return false;
  long long x = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  if (x > INT_MAX) return false;
  *v = x;
  return true;
}

}  // namespace

// Walks the tags separated by blanks. A repeated tag overwrites the earlier one. On an error after
// the magic word, h holds the tags taken so far, so it is of use only when the returned string is
// empty.
std::string parse_y4m_header(const std::string &line, Y4mHeader &h) {
  static const char magic[] = "YUV4MPEG2";
  const std::size_t m = sizeof magic - 1;
  // The magic word must end the line or be followed by a blank, so YUV4MPEG25 is refused.
  if (line.compare(0, m, magic) != 0 || (line.size() > m && line[m] != ' '))
    return "not a YUV4MPEG2 stream (no YUV4MPEG2 header)";
  h = Y4mHeader();
  bool have_w = false, have_h = false;
  std::size_t p = m;
  while (p < line.size()) {
    if (line[p] == ' ') {
      p++;
      continue;
    }
    std::size_t e = line.find(' ', p);
    if (e == std::string::npos) e = line.size();
    const char tag = line[p];
    // For "W720 H576" with p at the W, e is the blank at offset 4, and the value is the three
    // characters "720".
    const std::string value = line.substr(p + 1, e - p - 1);
    p = e;
    long long v = 0;
    switch (tag) {
      case 'W':
      case 'H':
        if (!whole_number(value, &v) || v == 0)
          return std::string("bad header: picture ") + (tag == 'W' ? "width W" : "height H") +
                 value.substr(0, 40);
        (tag == 'W' ? h.width : h.height) = (int)v;
        (tag == 'W' ? have_w : have_h) = true;
        break;
      case 'F': {
        const std::size_t c = value.find(':');
        long long n = 0, d = 0;
        // 30000:1001 gives numerator 30000 and denominator 1001. 0:0 passes as an unknown rate,
        // while 25:0 is refused.
        if (c == std::string::npos || !whole_number(value.substr(0, c), &n) ||
            !whole_number(value.substr(c + 1), &d) || (d == 0 && n != 0))
          return "bad header: frame rate F" + value.substr(0, 40);
        h.rate_num = n;
        h.rate_den = d;
        break;
      }
      case 'I':
        // A value of several letters, such as "tt", becomes '?' and does not fail the header.
        h.interlace = value.size() == 1 && std::strchr("ptbm?", value[0]) ? value[0] : '?';
        break;
      case 'C':
        h.chroma_tag = value.substr(0, 40);
        // The match is exact: a tag such as 420p10 falls through to chroma 0. That is not an error
        // here; the caller has to look at chroma.
        if (value == "420jpeg" || value == "420mpeg2" || value == "420paldv" || value == "420")
          h.chroma = CHROMA420;
        else if (value == "422")
          h.chroma = CHROMA422;
        else if (value == "444")
          h.chroma = CHROMA444;
        else
          h.chroma = 0;
        break;
      default:  // A (sample aspect), X (application data), others
        break;
    }
  }
  if (!have_w) return "bad header: no picture width (W)";
  if (!have_h) return "bad header: no picture height (H)";
  return "";
}

Y4mInput::Y4mInput(std::unique_ptr<qv::ByteSource> src, qv::Env &env, std::string name)
    : src_(std::move(src)), env_(env), name_(std::move(name)), buf_(65536) {}

void Y4mInput::fail(const std::string &what) const {
  throw qv::Exit(1, "YUV4MPEG2 input " + name_ + ": " + what + "\n");
}

// Bytes come back as 0 to 255, so a byte of 255 is distinct from the -1 of the end. Once the
// source has returned 0, eof_ keeps it from being read again.
int Y4mInput::get() {
  if (pos_ == len_) {
    if (eof_) return -1;
    env_.check_break();
    long r = src_->read(buf_.data(), buf_.size());
    if (r < 0) fail("read error");
    if (r == 0) {
      eof_ = true;
      return -1;
    }
    pos_ = 0;
    len_ = (std::size_t)r;
  }
  return buf_[pos_++];
}

std::size_t Y4mInput::read_bytes(unsigned char *out, std::size_t n) {
  // The buffer filled while reading a line usually holds the start of the frame as well, so those
  // bytes go first. If more are needed the buffer is then empty, and the next get() refills it
  // from just after the frame.
  std::size_t done = std::min(n, len_ - pos_);
  std::memcpy(out, buf_.data() + pos_, done);
  pos_ += done;
  // The rest straight from the source: a frame is read in few calls.
  while (done < n && !eof_) {
    env_.check_break();
    long r = src_->read(out + done, n - done);
    if (r < 0) fail("read error");
    if (r == 0) eof_ = true;
    done += (std::size_t)(r > 0 ? r : 0);
  }
  // A count below n means the input ended.
  return done;
}

bool Y4mInput::line(std::string &out, std::size_t limit, bool *partial) {
  out.clear();
  for (;;) {
    int c = get();
    if (c < 0) {
      *partial = !out.empty();
      return false;
    }
    if (c == '\n') return true;
    // The byte just taken is lost here. Callers recognise the case by a size equal to limit, so
    // the longest line they accept is limit - 1 bytes.
    if (out.size() == limit) return true;  // too long: the caller refuses it
    out.push_back((char)c);
  }
}

Y4mHeader Y4mInput::read_header() {
  std::string text;
  bool partial = false;
  // A header that ends with the input instead of a line end is still parsed; only an input without
  // a single byte is called empty.
  if (!line(text, MAX_LINE, &partial) && !partial) fail("empty input (no YUV4MPEG2 header)");
  if (text.size() == MAX_LINE) fail("header line of 64 KiB or more");
  Y4mHeader h;
  const std::string why = parse_y4m_header(text, h);
  if (!why.empty()) fail(why);
  return h;
}

void Y4mInput::set_picture(int width, int height, int chroma) {
  width_ = width;
  height_ = height;
  chroma_ = chroma;
  // Odd sizes round up: a 5 x 3 picture in 4:2:0 has chrominance planes of 3 x 2, so a frame takes
  // 15 + 2 * 6 = 27 bytes.
  const std::size_t cw = chroma == CHROMA444 ? width : (width + 1) / 2;
  const std::size_t ch = chroma == CHROMA420 ? (height + 1) / 2 : height;
  frame_bytes_ = (std::size_t)width * height + 2 * cw * ch;
}

void Y4mInput::set_stores(int width, int height, int chrom_width, int chrom_height) {
  store_w_ = width;
  store_h_ = height;
  chrom_store_w_ = chrom_width;
  chrom_store_h_ = chrom_height;
}

bool Y4mInput::next_frame(std::vector<unsigned char> &buf) {
  std::string text;
  bool partial = false;
  const bool whole = line(text, MAX_LINE, &partial);
  static const char marker[] = "FRAME";
  const std::size_t m = sizeof marker - 1;
  // Compares only as many characters as the line has, so that "FRA" at the end of the input counts
  // as a cut FRAME line and not as foreign data.
  const bool starts = text.compare(0, m, marker, 0, std::min(m, text.size())) == 0;
  if (!whole && !partial) {
    ended_ = true;  // the end, between frames
    return false;
  }
  // Even a complete FRAME without its line end counts as cut, since no picture can follow it.
  if (!whole && starts) {
    ended_ = cut_ = true;  // cut inside the FRAME line
    return false;
  }
  if (!starts || text.size() < m || (text.size() > m && text[m] != ' '))
    fail("frame " + std::to_string(read_) + " does not begin with FRAME");
  if (text.size() == MAX_LINE)
    fail("frame " + std::to_string(read_) + ": FRAME line of 64 KiB or more");
  buf.resize(frame_bytes_);
  if (read_bytes(buf.data(), frame_bytes_) != frame_bytes_) {
    ended_ = cut_ = true;
    return false;
  }
  return true;
}

// Frames are numbered from 0 as they arrive, and read_ is the number of the next one. With 10
// frames in the input, asking for 9 returns -1 and asking for 10 returns 10. A frame cut short is
// not counted.
int Y4mInput::ends_before(int display_number) {
  while (read_ <= display_number && !ended_) {
    std::vector<unsigned char> b;
    // A returned buffer already has the frame's size, so the resize in next_frame need not
    // allocate.
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!next_frame(b)) {
      spare_.push_back(std::move(b));
      break;
    }
    held_.push_back({read_++, std::move(b)});
    most_held_ = std::max(most_held_, held_.size());
  }
  return read_ > display_number ? -1 : read_;
}

void Y4mInput::read_frame(int display_number, unsigned char *const planes[3]) {
  if (ends_before(display_number) >= 0)
    fail("frame " + std::to_string(display_number) + " asked for beyond the end of the input");
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const Held &h) { return h.number == display_number; });
  if (it == held_.end())
    fail("frame " + std::to_string(display_number) + " asked for again (the input is read once)");
  to_store(it->data, planes);
  // The buffer is moved out before the erase, which would free it and invalidate the iterator.
  spare_.push_back(std::move(it->data));
  held_.erase(it);
}

void Y4mInput::to_store(const std::vector<unsigned char> &data,
                        unsigned char *const planes[3]) const {
  const int cw = chroma_ == CHROMA444 ? width_ : (width_ + 1) / 2;
  const int ch = chroma_ == CHROMA420 ? (height_ + 1) / 2 : height_;
  const unsigned char *p = data.data();
  for (int c = 0; c < 3; c++) {
    const int w = c ? cw : width_, h = c ? ch : height_;
    const int sw = c ? chrom_store_w_ : store_w_;
    const int sh = c ? chrom_store_h_ : store_h_;
    // The input has no gaps between lines, so p moves on by w while the store moves by its own
    // stride sw.
    for (int j = 0; j < h; j++, p += w) std::memcpy(planes[c] + (std::size_t)j * sw, p, (std::size_t)w);
    border_extend(planes[c], w, h, sw, sh);
  }
}

}  // namespace enc
