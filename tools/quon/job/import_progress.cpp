/*
 * Counts pages and bytes under one mutex and redraws a single terminal line from those totals, at
 * most once per interval, until finish() ends it.
 */
#include "job/import_progress.h"

namespace kestrin::dovrel::quon::tool {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

ImportProgress::ImportProgress(std::FILE* out, bool enabled, std::function<void(int)> onStored,
                               std::function<void(int, int)> onPage)
    : out_(out),
      enabled_(enabled),
      onStored_(std::move(onStored)),
      onPage_(std::move(onPage)),
      start_(std::chrono::steady_clock::now()) {}

void ImportProgress::pageRead(std::int64_t bytes) {
  Locked lock(mutex_);
  ++read_;
  bytes_ += bytes;
  draw();
}

void ImportProgress::pageStored(int index, int bitmapId) {
  int stored = 0;
  {
    Locked lock(mutex_);
    // The count is copied under the lock because another thread may raise stored_ before the
    // callbacks below run.
    stored = ++stored_;
    draw();
  }
  if (onPage_ && index >= 0) onPage_(index, bitmapId);
  if (onStored_) onStored_(stored);
}

void ImportProgress::finish() {
  Locked lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (drawn_) std::fputc('\n', out_);
}

void ImportProgress::draw() {
  if (!enabled_ || finished_) return;
  const auto now = std::chrono::steady_clock::now();
  // A report that comes too soon is still counted and shows at the next redraw.
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Decimal megabytes over the whole run: 50,000,000 bytes in 2 s give 25.0.
  const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds / 1e6 : 0;
  const double pagesPerSecond = seconds > 0 ? stored_ / seconds : 0;
  // The trailing blanks cover what a slightly longer earlier line left behind.
  std::fprintf(out_, "\r  %d pages read, %d stored, %.2f pages/s, %.1f MB/s of page data   ", read_,
               stored_, pagesPerSecond, rate);
  std::fflush(out_);
}

}  // namespace kestrin::dovrel::quon::tool
