#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>

namespace kestrin::dovrel::quon::tool {

// A progress bar of a print job on a terminal: pages written and pages checked out of the total,
// redrawn in place on one line. Does nothing when disabled (output that is not a terminal).
// Thread-safe: workers report from any thread.
class Progress {
 public:
  Progress(std::FILE* out, int pages, bool enabled);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void pageWritten();
  void pageChecked();
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw(bool force);  // REQUIRES: mutex_ held

  std::FILE* out_;
  const int pages_;
  const bool enabled_;
  std::mutex mutex_;
  int written_ = 0;  // guarded by mutex_
  int checked_ = 0;  // guarded by mutex_
  bool finished_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace kestrin::dovrel::quon::tool
