#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon::tool {

// The progress line of an import or a print on a terminal: pages read and stored, the pages
// stored per second and the rate at which page data came in (a stream tells no page count, so
// there is no time left), redrawn in place on one line. Does nothing when disabled (output
// that is not a terminal). With `onStored`, tells it the pages stored so far after each page, with
// no lock held (a served unit's queue counts its job's pages so); with `onPage`, before that, the
// stored page's place in the job (from 0) and its bitmap id (a served unit's press takes the pages
// of a job that still renders so). Thread-safe: the reading and the storing threads report.
class ImportProgress {
 public:
  ImportProgress(std::FILE* out, bool enabled, std::function<void(int stored)> onStored = {},
                 std::function<void(int index, int bitmapId)> onPage = {});
  ImportProgress(const ImportProgress&) = delete;
  ImportProgress& operator=(const ImportProgress&) = delete;

  void pageRead(std::int64_t bytes) EXCLUDES(mutex_);
  // `index` and `bitmapId` as onPage takes them; -1 when the caller does not know them.
  void pageStored(int index = -1, int bitmapId = 0) EXCLUDES(mutex_);
  // Ends the line (when one was drawn).
  void finish() EXCLUDES(mutex_);

 private:
  void draw() REQUIRES(mutex_);

  std::FILE* const out_;
  const bool enabled_;
  const std::function<void(int)> onStored_;
  const std::function<void(int, int)> onPage_;
  const std::chrono::steady_clock::time_point start_;
  Mutex mutex_;
  int read_ GUARDED_BY(mutex_) = 0;
  int stored_ GUARDED_BY(mutex_) = 0;
  std::int64_t bytes_ GUARDED_BY(mutex_) = 0;
  bool drawn_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastDraw_ GUARDED_BY(mutex_){};
};

}  // namespace kestrin::dovrel::quon::tool
