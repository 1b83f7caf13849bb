// YUV4MPEG2 source pictures (input form 3): the stream header, and the
// frames read strictly in order from a file, a FIFO or a pipe (standard
// input), never sought and never read twice.  The encoder asks for frames
// in coding order, a reference frame before the B frames that precede it
// in display order; the frames read on the way are held until asked for,
// at most M of them (the reference frame and the B frames before it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/env.h"
#include "encoder/source.h"

namespace enc {

// What a stream header says.  Tags the encoder has no use for (A, X and
// unknown ones) are passed over.
struct Y4mHeader {
  int width = 0, height = 0;
  // 1 4:2:0, 2 4:2:2, 3 4:4:4 (CHROMA420 ...), 0 a form the encoder cannot
  // take (chroma_tag names it).
  int chroma = 1;
  std::string chroma_tag = "420jpeg";  // the C tag's value, the default without one
  // Frame rate F; 0:0 when absent or unknown.
  long long rate_num = 0, rate_den = 0;
  // I tag: 'p' progressive, 't' top field first, 'b' bottom field first,
  // 'm' mixed, '?' unknown or absent.
  char interlace = '?';
};

// Parses the header line (without its line end) into h.  Returns an empty
// string, or what is wrong with it.
std::string parse_y4m_header(const std::string &line, Y4mHeader &h);

// The frames of one stream.  name is the input as messages call it.
// Planes are the picture's (width x height luminance, the chrominance of
// chroma rounded up for odd sizes, as YUV4MPEG2 writers store it); the
// frame stores they go to have the given line strides and heights, and
// the area beyond the picture is extended from its last column and line.
class Y4mInput : public PictureSource {
 public:
  Y4mInput(std::unique_ptr<qv::ByteSource> src, qv::Env &env, std::string name);

  // Reads and parses the stream header; errors (status 1) name the input.
  Y4mHeader read_header();
  // The picture of every frame (after read_header, before any frame).
  void set_picture(int width, int height, int chroma);
  // The frame stores read_frame fills: line strides (and heights) of the
  // luminance and chrominance planes.
  void set_stores(int width, int height, int chrom_width, int chrom_height);

  // Reads on up to frame display_number.  Returns -1 when that frame is
  // there, else the number of complete frames of the input (it has ended,
  // at its end or inside a frame: cut_inside_frame()).
  int ends_before(int display_number);
  // The frame display_number into the three planes (read on to it when it
  // has not come yet).  A frame beyond the end, or one handed out before,
  // is an error.
  void read_frame(int display_number, unsigned char *const planes[3]) override;

  bool cut_inside_frame() const { return cut_; }
  const std::string &name() const { return name_; }
  // Most frames held at once waiting to be asked for.
  std::size_t most_held() const { return most_held_; }

 private:
  struct Held {
    int number;
    std::vector<unsigned char> data;
  };
  [[noreturn]] void fail(const std::string &what) const;
  // The next frame of the input into buf; false at the end (clean or cut).
  bool next_frame(std::vector<unsigned char> &buf);
  void to_store(const std::vector<unsigned char> &data, unsigned char *const planes[3]) const;

  std::unique_ptr<qv::ByteSource> src_;
  qv::Env &env_;
  std::string name_;
  int width_ = 0, height_ = 0, chroma_ = 1;
  int store_w_ = 0, store_h_ = 0, chrom_store_w_ = 0, chrom_store_h_ = 0;
  std::size_t frame_bytes_ = 0;
  std::vector<unsigned char> buf_;  // input buffer
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int read_ = 0;  // frames read from the input
  bool ended_ = false, cut_ = false;
  std::vector<Held> held_;                       // read, not yet handed out
  std::vector<std::vector<unsigned char>> spare_;  // buffers to reuse
  std::size_t most_held_ = 0;

  int get();             // one byte, -1 at the end
  std::size_t read_bytes(unsigned char *out, std::size_t n);
  // A line up to its '\n' (not included), at most limit bytes; false when
  // the input ends first (partial: something was read).
  bool line(std::string &out, std::size_t limit, bool *partial);
};

}  // namespace enc
