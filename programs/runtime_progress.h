// The encoder's progress on a terminal: one line, rewritten in place, with
// the frames coded of the run, the speed, the bit rate so far and the time
// left, instead of the per-frame progress text.  Other messages (warnings,
// and the error that ends a run) clear the line first and keep lines of
// their own.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace qvprog {

// Whether the line is shown: QV_PROGRESS=1 always, QV_PROGRESS=0 never,
// otherwise when standard error is a terminal.  (The caller leaves it off
// when the run is silent, as under a host link.)
bool progress_line_wanted();

class ProgressLine {
 public:
  // The line goes to out, redrawn at most every redraw_seconds (and always
  // for the last frame).
  explicit ProgressLine(std::FILE *out = stderr, double redraw_seconds = 0.1)
      : out_(out), redraw_(redraw_seconds) {}
  // The run: frames to code (0 when not known: no total and no time
  // left shown) and their rate (frames/s); the clock starts.
  void start(int total_frames, double frame_rate);
  // frames of the run coded, with bits of stream so far.
  void frames_coded(int frames, long long bits);
  // Text of another kind (a warning): on a line of its own.
  void message(const char *text);
  // The run is over: the line becomes the summary, with a newline.
  void finish();
  // The run ends early: the line is cleared (the message that follows
  // takes its place).
  void clear();

 private:
  double elapsed() const;
  void draw(const std::string &text);
  void erase();

  std::FILE *out_;
  std::mutex m_;
  int total_ = 0, frames_ = 0;
  double redraw_;
  double rate_ = 0;
  long long bits_ = 0;
  std::chrono::steady_clock::time_point t0_;
  double last_draw_ = -1;
  std::size_t shown_ = 0;  // characters of the line on the screen (0: none)
  bool mid_line_ = false;  // a message left the cursor inside a line
};

}  // namespace qvprog
