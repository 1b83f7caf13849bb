/*
 * Keeps a one-line status display on out_ current while other messages go to the same stream.
 * start sets the total, rate and clock; frames_coded then stores the counts and redraws within the
 * time limit, and finish or clear ends the line. The public methods take m_ themselves, whereas
 * elapsed, erase and draw rely on the caller holding it, since the mutex is not recursive. shown_
 * and mid_line_ carry the cursor state between calls.
 */
#include "programs/runtime_progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qvprog {

namespace {

// Seconds as m:ss or h:mm:ss.
std::string clock_text(double s) {
  // Adding 0.5 rounds to the nearest second: 59.6 becomes 60 and prints as 1:00. A negative time,
  // as when frames exceed the total, becomes 0.
  const long t = s < 0 ? 0 : (long)(s + 0.5);
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
  return buf;
}

}  // namespace

bool progress_line_wanted() {
  const char *v = std::getenv("QV_PROGRESS");
  if (v && std::strcmp(v, "1") == 0) return true;
  if (v && std::strcmp(v, "0") == 0) return false;
  return isatty(2) == 1;
}

void ProgressLine::start(int total_frames, double frame_rate) {
  std::lock_guard<std::mutex> lock(m_);
  total_ = total_frames;
  rate_ = frame_rate;
  t0_ = std::chrono::steady_clock::now();
}

double ProgressLine::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void ProgressLine::erase() {
  if (shown_ == 0) return;
  std::fputc('\r', out_);
  for (std::size_t i = 0; i < shown_; i++) std::fputc(' ', out_);
  std::fputc('\r', out_);
  shown_ = 0;
}

void ProgressLine::draw(const std::string &text) {
  if (mid_line_) {
    std::fputc('\n', out_);
    mid_line_ = false;
  }
  std::string line = "\r" + text;
  // Blanks over what is left of a longer line before.
  if (text.size() < shown_) line.append(shown_ - text.size(), ' ');
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  // The blanks count as well: after 50 characters, a text of 40 gets 10 blanks and shown_ stays
  // 50.
  shown_ = text.size() > shown_ ? text.size() : shown_;
}

void ProgressLine::frames_coded(int frames, long long bits) {
  std::lock_guard<std::mutex> lock(m_);
  frames_ = frames;
  bits_ = bits;
  const double t = elapsed();
  // last_draw_ starts at -1, so the first call draws at once; with a known total, the last frame
  // passes the time limit too.
  if ((total_ <= 0 || frames < total_) && last_draw_ >= 0 && t - last_draw_ < redraw_) return;
  last_draw_ = t;
  const double fps = t > 0 ? frames / t : 0;
  const double kbits = frames > 0 && rate_ > 0 ? bits * rate_ / frames / 1000 : 0;
  char buf[160];
  if (total_ > 0)
    std::snprintf(buf, sizeof buf, "frame %d of %d  %.1f frames/s  %.0f kbit/s  %s left", frames,
                  total_, fps, kbits, fps > 0 ? clock_text((total_ - frames) / fps).c_str() : "?");
  else
    std::snprintf(buf, sizeof buf, "frame %d  %.1f frames/s  %.0f kbit/s", frames, fps, kbits);
  draw(buf);
}

void ProgressLine::message(const char *text) {
  std::lock_guard<std::mutex> lock(m_);
  erase();
  std::fputs(text, out_);
  const std::size_t n = std::strlen(text);
  // An empty text does not move the cursor, so mid_line_ keeps its value.
  if (n > 0) mid_line_ = text[n - 1] != '\n';
}

void ProgressLine::finish() {
  std::lock_guard<std::mutex> lock(m_);
  const double t = elapsed();
  const double kbits = frames_ > 0 && rate_ > 0 ? bits_ * rate_ / frames_ / 1000 : 0;
  char buf[160];
  char took[32];
  if (t < 60)
    std::snprintf(took, sizeof took, "%.1f s", t);
  else
    std::snprintf(took, sizeof took, "%s", clock_text(t).c_str());
  std::snprintf(buf, sizeof buf, "%d frames in %s (%.1f frames/s), %.0f kbit/s", frames_, took,
                t > 0 ? frames_ / t : 0.0, kbits);
  draw(buf);
  std::fputc('\n', out_);
  shown_ = 0;
}

void ProgressLine::clear() {
  std::lock_guard<std::mutex> lock(m_);
  erase();
  if (mid_line_) std::fputc('\n', out_);
  mid_line_ = false;
  std::fflush(out_);
}

}  // namespace qvprog
