/*
 * Shows a job's progress on one terminal line that is rewritten in place. Worker threads call
 * pageWritten() and pageChecked(), which count under the mutex and then ask draw() for a redraw;
 * draw() skips it when the last one was too recent, and otherwise prints what Line() makes of the
 * counts and the elapsed time. finish() forces the last state out, and later calls print nothing.
 */
#include "job/progress.h"

#include <cmath>

#include "cli/text.h"

namespace kestrin::dovrel::quon::tool {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);

// Rounds up before splitting, so 59.2 becomes 60 and reads "1 min 0 s left".
std::string TimeLeft(double seconds) {
  const long whole = std::lround(std::ceil(seconds));
  if (whole < 60) return std::to_string(whole) + " s left";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s left";
}
}  // namespace

Progress::Progress(std::FILE* out, int pages, bool enabled, Clock clock)
    : out_(out),
      pages_(pages),
      enabled_(enabled && pages > 0),
      clock_(std::move(clock)),
      start_(clock_()) {}

void Progress::pageWritten() {
  Locked lock(mutex_);
  ++written_;
  draw(false);
}

void Progress::pageChecked() {
  Locked lock(mutex_);
  ++checked_;
  draw(false);
}

void Progress::finish() {
  Locked lock(mutex_);
  if (finished_) return;
  draw(true);
  finished_ = true;
  if (enabled_) std::fputc('\n', out_);
}

std::string Progress::Line(int pages, int written, int checked, double seconds) {
  // Needs pages above 0, which draw() has from enabled_. With 8 pages, 2 written and 1 checked,
  // full is 30 / 8 = 3 and half is 60 / 8 - 3 = 4.
  const int full = checked * kBarWidth / pages;
  const int half = written * kBarWidth / pages - full;
  std::string bar(static_cast<std::size_t>(full), '#');
  bar.append(static_cast<std::size_t>(half > 0 ? half : 0), '+');
  bar.resize(kBarWidth, '.');
  std::string line = "[" + bar + "] " + std::to_string(written) + "/" + std::to_string(pages) +
                     " written, " + std::to_string(checked) + "/" + std::to_string(pages) +
                     " read back and checked";
  if (seconds <= 0) return line;
  line += ", " + FormatFixed(written / seconds, 1) + " pages/s";
  // Each page is two steps, its write and its check; the steps so far give the pace.
  const int done = written + checked;
  if (done >= 2 * pages) return line + ", done";
  if (done > 0) line += ", " + TimeLeft((2 * pages - done) * seconds / done);
  return line;
}

void Progress::draw(bool force) {
  if (!enabled_ || finished_) return;
  const auto now = clock_();
  // The first draw and those after the last check ignore the interval, so the completed counts are
  // not held back.
  if (!force && drawn_ && checked_ < pages_ && now - lastDraw_ < kRedrawInterval) return;
  if (!drawn_) {
    std::fputs("  progress: # written, read back and checked; + written; . to come\n", out_);
  }
  drawn_ = true;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = Line(pages_, written_, checked_, seconds);
  const std::size_t length = line.size();
  // Padded, so that a shorter line covers the longer one before it.
  if (line.size() < lastLength_) line.append(lastLength_ - line.size(), ' ');
  // Keeps the length without padding; otherwise the line could never get shorter again.
  lastLength_ = length;
  std::fprintf(out_, "\r  %s", line.c_str());
  std::fflush(out_);
}

}  // namespace kestrin::dovrel::quon::tool
