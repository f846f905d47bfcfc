#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon::tool {

// The progress bar of a print job on a terminal: a legend line that says what the marks mean,
// then one line redrawn in place with the bar ('#' a page written and read back and checked,
// '+' written and not yet checked, '.' to come), the counts, the pages written per second and
// the time left (from the rate at which pages were written and checked so far). Does nothing
// when disabled (output that is not a terminal). Thread-safe: workers report from any thread.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Progress(std::FILE* out, int pages, bool enabled, Clock clock = std::chrono::steady_clock::now);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void pageWritten() EXCLUDES(mutex_);
  void pageChecked() EXCLUDES(mutex_);
  // Draws the final state and ends the line.
  void finish() EXCLUDES(mutex_);

  // The bar line for the counts after `seconds`: "[##++....] 2/8 written, 1/8 read back and
  // checked, 0.7 pages/s, 15 s left".
  static std::string Line(int pages, int written, int checked, double seconds);

 private:
  void draw(bool force) REQUIRES(mutex_);

  std::FILE* const out_;
  const int pages_;
  const bool enabled_;
  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  Mutex mutex_;
  int written_ GUARDED_BY(mutex_) = 0;
  int checked_ GUARDED_BY(mutex_) = 0;
  bool drawn_ GUARDED_BY(mutex_) = false;
  std::size_t lastLength_ GUARDED_BY(mutex_) = 0;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastDraw_ GUARDED_BY(mutex_){};
};

}  // namespace kestrin::dovrel::quon::tool
