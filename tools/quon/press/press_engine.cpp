/*
 * Loader threads take page ids from the source, fill the pages' windows and put them in ready_ by
 * index, while run() takes index after index from there, waits for its due time and hands it to
 * the sink. inFlight_ ties the two sides together: a loader raises it before taking a page and
 * run() lowers it after delivery, which bounds the pages held at once. A failure on a loader
 * thread is stored, wakes the others and is rethrown by run(). A watch thread samples how long the
 * sink has held a page.
 */
#include "press/press_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

// Nearest rank: of 10 values, q 0.50 gives ceil(5) - 1 = 4, the fifth smallest, and q 0.99 gives
// ceil(9.9) - 1 = 9, the largest.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

PressEngine::PressEngine(IPageSource& source, IPageLoader& loader, IPageSink& sink,
                         PressOptions options, const std::atomic<bool>& interrupted,
                         statistics::IStatistics* statistics)
    : source_(source),
      loader_(loader),
      sink_(sink),
      options_(options),
      interrupted_(interrupted),
      statistics_(statistics) {}

PressEngine::~PressEngine() { stopThreads(); }

bool PressEngine::stopping() const { return stop_ || failure_ || interrupted_; }

// Keeps the first failure; later ones are often its consequences and are dropped. The loaders end
// because stopping() now holds, and run() rethrows it.
void PressEngine::fail(std::exception_ptr failure) {
  {
    Locked lock(mutex_);
    if (!failure_) failure_ = failure;
  }
  changed_.notify_all();
}

void PressEngine::loaderLoop() {
  const auto depth = static_cast<std::size_t>(std::max(options_.depth, 1));
  for (;;) {
    {
      Locked lock(mutex_);
      // The interrupted flag comes from a signal handler, which notifies nobody: a bounded wait.
      while (!stopping() && inFlight_ >= depth && total_ == SIZE_MAX) {
        changed_.wait_for(mutex_, kPoll);
      }
      if (stopping() || total_ != SIZE_MAX) return;
      // The place is taken before the page, so loaders that pass this check together still stay
      // within the depth.
      ++inFlight_;
    }
    std::size_t index = 0;
    Loaded page;
    try {
      // One lock covers next(), the index and begin(), so source order, index order and the order
      // of taking room agree whichever thread comes first. mutex_ is taken inside it, not the
      // other way round.
      Locked order(sourceMutex_);
      const std::optional<int> id = source_.next();  // may block: a page not stored yet
      if (!id) {
        Locked lock(mutex_);
        // taken_ is the page count now: after 7 pages total_ becomes 7 and run() stops at index 7.
        // Another loader that was already past the check above finds the source ended too and sets
        // the same value.
        total_ = std::min(total_, taken_);
        --inFlight_;
        changed_.notify_all();
        return;
      }
      index = taken_++;
      page.bitmapId = *id;
      page.load = loader_.begin(*id);  // room taken in page order
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    try {
      // Runs with no lock held, so loaders work in parallel and page 5 may enter ready_ before
      // page 4; run() looks pages up by index.
      page.load->load();
      page.ready = Clock::now();
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    {
      Locked lock(mutex_);
      ready_.emplace(index, std::move(page));
    }
    changed_.notify_all();
  }
}

void PressEngine::watchLoop() {
  bool reported = false;
  for (;;) {
    {
      Locked lock(mutex_);
      if (stop_) return;
      changed_.wait_for(mutex_, kPoll);
      if (stop_) return;
    }
    const bool now = stalled();
    // Called without mutex_ held, on the change from not stalled to stalled; the flag resets when
    // the sink takes the page, so a later stall is reported again.
    if (now && !reported && onStall_) onStall_();
    reported = now;
  }
}

bool PressEngine::stalled() const {
  const std::int64_t overdue = sinkOverdue_.load();
  return overdue != 0 && Clock::now().time_since_epoch().count() > overdue;
}

bool PressEngine::waitUntil(Clock::time_point when) {
  Locked lock(mutex_);
  while (!stopping() && Clock::now() < when) {
    // Wakes at least every 50 ms, because a signal handler that sets the interrupted flag notifies
    // nobody.
    changed_.wait_until(mutex_, std::min(when, Clock::now() + kPoll));
  }
  return !stopping();
}

void PressEngine::stopThreads() {
  {
    Locked lock(mutex_);
    // Set under the mutex, so a thread between its check and its wait cannot miss the notification
    // that follows.
    stop_ = true;
  }
  changed_.notify_all();
  source_.close();  // a loader that waits for a page not stored yet
  for (std::thread& thread : threads_) thread.join();
  // Empty from here on, so the destructor's second call after run() joins nothing.
  threads_.clear();
}

std::vector<PressedPage> PressEngine::run() {
  // More loaders than depth would find no place: depth 4 with 8 loaders gives 4, and 0 loaders
  // still gives 1.
  const int loaders = std::clamp(options_.loaders, 1, std::max(options_.depth, 1));
  for (int i = 0; i < loaders; ++i) threads_.emplace_back([this] { loaderLoop(); });
  threads_.emplace_back([this] { watchLoop(); });
  // Seconds between pages: 120 ppm gives 0.5. An interval of 0 means no pace, and the due times
  // below are then skipped.
  const double interval = options_.ppm > 0 ? 60.0 / options_.ppm : 0;
  std::vector<PressedPage> pressed;
  std::optional<Clock::time_point> start;
  const auto seconds = [&start](Clock::time_point t) {
    return std::chrono::duration<double>(t - *start).count();
  };
  // Counted from the start, not from the page before, so a late page does not shift the due times
  // after it: at 0.5 s, page 3 is due at 1.5 s.
  const auto at = [&start, interval](std::size_t n) {
    return *start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(interval * static_cast<double>(n)));
  };
  try {
    for (std::size_t n = 0;; ++n) {
      Loaded page;
      {
        Locked lock(mutex_);
        while (!stopping() && ready_.count(n) == 0 && n < total_) changed_.wait_for(mutex_, kPoll);
        // A stored failure ends the run even if page n is ready, and goes before an interruption.
        if (failure_) std::rethrow_exception(failure_);
        if (interrupted_) throw InterruptedError("interrupted");
        // An empty source sets total_ to 0, so the run ends here with no pages.
        if (n >= total_ && ready_.count(n) == 0) break;
        page = std::move(ready_.at(n));
        ready_.erase(n);
      }
      // Page 0 defines time zero. A later page that another loader finished sooner has a negative
      // ready time.
      if (!start) start = page.ready;
      PressedPage record;
      record.bitmapId = page.bitmapId;
      record.ready = seconds(page.ready);
      record.due = interval > 0 ? seconds(at(n)) : record.ready;
      record.underrun = interval > 0 && record.ready > record.due;
      if (interval > 0 && !waitUntil(at(n))) continue;  // the next turn throws
      const auto now = Clock::now();
      record.delivered = seconds(now);
      // Needs more than one whole interval of delay: at 0.5 s, a page due at 1.5 s counts when
      // handed over at 2.1 s, but not at 1.8 s.
      record.stalled = interval > 0 && !record.underrun && record.delivered - record.due > interval;
      const auto next = interval > 0 ? at(n + 1) : now + kPoll;
      // Gives the sink at least 50 ms even when the next due time has already passed, so a press
      // that is catching up is not reported as stalled at once.
      sinkOverdue_ = std::max(next, now + kPoll).time_since_epoch().count();
      sink_.deliver(page.load->data(), page.load->size());
      sinkOverdue_ = 0;
      // The room goes back before inFlight_ drops, so a loader admitted by the lower count can
      // already use it.
      page.load.reset();  // closes the window, gives its room back
      {
        Locked lock(mutex_);
        --inFlight_;
      }
      changed_.notify_all();
      if (statistics_) {
        statistics_->pressed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(record.lateness())),
                             record.underrun);
      }
      pressed.push_back(record);
    }
  } catch (...) {
    // A deliver() that threw left the deadline set, and the watch thread would take that for a
    // stall while the threads are being stopped.
    sinkOverdue_ = 0;
    stopThreads();
    throw;
  }
  stopThreads();
  return pressed;
}

PressSummary Summarize(const std::vector<PressedPage>& pages) {
  PressSummary summary;
  summary.pages = pages.size();
  std::vector<double> lateness;
  double sustained = std::numeric_limits<double>::infinity();
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const PressedPage& page = pages[n];
    summary.underruns += page.underrun ? 1 : 0;
    summary.stalled += page.stalled ? 1 : 0;
    summary.early += page.early() > 0 ? 1 : 0;
    lateness.push_back(page.lateness());
    if (n > 0 && page.ready > 0) {
      // The pace at which page n would be due just when it was ready. Page 10 ready at 5 s allows
      // 120 ppm, page 20 ready at 12 s allows 100, so the run sustained 100.
      sustained = std::min(sustained, 60.0 * static_cast<double>(n) / page.ready);
    }
    summary.seconds = std::max(summary.seconds, page.delivered);
  }
  // Still infinite when no page after the first was ready later than the start; reported as 0.
  summary.sustainedPpm = std::isinf(sustained) ? 0 : sustained;
  summary.latenessP50 = Quantile(lateness, 0.50);
  summary.latenessP99 = Quantile(lateness, 0.99);
  summary.latenessMax = Quantile(lateness, 1.0);
  return summary;
}

}  // namespace kestrin::dovrel::quon::tool
