#include "job/progress.h"

#include <string>

namespace kestrin::dovrel::quon::tool {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
}  // namespace

Progress::Progress(std::FILE* out, int pages, bool enabled)
    : out_(out), pages_(pages), enabled_(enabled && pages > 0) {}

void Progress::pageWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++written_;
  draw(false);
}

void Progress::pageChecked() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++checked_;
  draw(false);
}

void Progress::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  draw(true);
  finished_ = true;
  if (enabled_) std::fputc('\n', out_);
}

void Progress::draw(bool force) {
  if (!enabled_ || finished_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && checked_ < pages_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  // '#' for checked pages, '+' for pages written but not yet checked.
  const int full = checked_ * kBarWidth / pages_;
  const int half = written_ * kBarWidth / pages_ - full;
  std::string bar(static_cast<std::size_t>(full), '#');
  bar.append(static_cast<std::size_t>(half > 0 ? half : 0), '+');
  bar.resize(kBarWidth, '.');
  std::fprintf(out_, "\r  [%s] %d/%d written, %d/%d read back and checked", bar.c_str(), written_,
               pages_, checked_, pages_);
  std::fflush(out_);
}

}  // namespace kestrin::dovrel::quon::tool
