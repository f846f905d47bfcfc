#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "press/page_loader.h"
#include "press/page_sink.h"
#include "press/page_source.h"
#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::tool {

struct PressOptions {
  double ppm = 0;   // pages per minute; 0: each page as soon as it is ready (the engine's most)
  int depth = 4;    // pages loaded ahead of the one delivered (and the one being delivered)
  int loaders = 2;  // threads that load pages at once, at most `depth`
};

// One page as the press delivered it; seconds from the run's start (the first page ready).
struct PressedPage {
  int bitmapId = 0;
  double due = 0;         // start + n x 60 / ppm (ready, without a pace)
  double ready = 0;       // loaded into its window
  double delivered = 0;   // handed to the sink
  bool underrun = false;  // not loaded by its due time: the engine had to wait for the page
  bool stalled = false;   // late only because the sink had not taken the page before it
  double early() const { return due - ready; }  // < 0: ready late
  double lateness() const { return delivered - due > 0 ? delivered - due : 0; }
};

// A press engine: takes a source's pages in order, loads up to `depth` of them ahead (within the
// memory the loader may use), and delivers page n to the sink at start + n x 60/ppm, where the
// start is the moment the first page is ready. A page that is loaded is never waited for; a page
// the source has not given yet (a job that still renders) is waited for, and counted as an
// underrun when it comes after its due time. A sink that does not take a page in time stalls the
// engine: the pages after it are late and counted as stalled, none is dropped. Every delivered
// page is counted in the statistics (pressed: its lateness and whether it was an underrun).
//
// run() on one thread (the delivery thread); stalled() and stop() from any thread. Lock order:
// sourceMutex_ before mutex_; mutex_ is a leaf.
class PressEngine {
 public:
  PressEngine(IPageSource& source, IPageLoader& loader, IPageSink& sink, PressOptions options,
              const std::atomic<bool>& interrupted, statistics::IStatistics* statistics);
  ~PressEngine();
  PressEngine(const PressEngine&) = delete;
  PressEngine& operator=(const PressEngine&) = delete;

  // Delivers every page of the source, in order. Throws the first failure of loading or
  // delivering, or InterruptedError; the pages delivered before it stay counted.
  std::vector<PressedPage> run();
  // True while the sink holds a page past the next page's due time.
  bool stalled() const;
  // Calls `onStall` on a watch thread once whenever the engine becomes stalled.
  void setStallListener(std::function<void()> onStall) { onStall_ = std::move(onStall); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Loaded {
    std::unique_ptr<IPageLoad> load;
    int bitmapId = 0;
    Clock::time_point ready;
  };

  void loaderLoop() EXCLUDES(mutex_, sourceMutex_);
  void watchLoop() EXCLUDES(mutex_);
  void fail(std::exception_ptr failure) EXCLUDES(mutex_);
  bool stopping() const REQUIRES(mutex_);
  // Waits until `when` or a stop; false on a stop.
  bool waitUntil(Clock::time_point when) EXCLUDES(mutex_);
  void stopThreads() EXCLUDES(mutex_);

  IPageSource& source_;
  IPageLoader& loader_;
  IPageSink& sink_;
  const PressOptions options_;
  const std::atomic<bool>& interrupted_;
  statistics::IStatistics* statistics_;
  std::function<void()> onStall_;
  Mutex sourceMutex_;  // the source's next() and the loads' begin(), in page order
  std::size_t taken_ GUARDED_BY(sourceMutex_) = 0;  // pages taken from the source
  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::size_t, Loaded> ready_ GUARDED_BY(mutex_);  // loaded pages by index
  std::size_t inFlight_ GUARDED_BY(mutex_) = 0;             // taken and not yet delivered
  std::size_t total_ GUARDED_BY(mutex_) = SIZE_MAX;  // the source's page count, once it ended
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  // The delivery thread's: the nanoseconds since the epoch of the steady clock when the page being
  // delivered became overdue for the sink (the next page's due time); 0 when none is delivered.
  std::atomic<std::int64_t> sinkOverdue_{0};
  std::vector<std::thread> threads_;
};

// Figures of a run: the highest rate at which every page was ready by its due time (pages per
// minute; in a paced run the loads ahead are held back by the depth, so this is a lower bound of
// what the engine could do), and lateness quantiles.
struct PressSummary {
  std::size_t pages = 0;
  std::size_t underruns = 0;
  std::size_t stalled = 0;
  std::size_t early = 0;  // ready before its due time
  double sustainedPpm = 0;
  double latenessP50 = 0, latenessP99 = 0, latenessMax = 0;
  double seconds = 0;  // from the start to the last delivery
};
PressSummary Summarize(const std::vector<PressedPage>& pages);

}  // namespace kestrin::dovrel::quon::tool
