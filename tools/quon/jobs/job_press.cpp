/*
 * Presses the jobs of the queue on a thread of its own, one PressEngine run after another. The
 * engine draws bitmap ids from a source that waits on the queue, and delivers through a sink that
 * looks up the job's state before each page. Beside each run a watcher thread turns a cancel, a
 * failure or a stop into the halt flag that engine and source share. The outcome goes back to the
 * queue through pressed() or unpressed(), and the figures are kept under mutex_ for the status
 * page.
 */
#include "jobs/job_press.h"

#include <algorithm>
#include <iostream>

#include "cli/exit_status.h"
#include "cli/text.h"
#include "job/synthetic_job.h"
#include "press/bitmap_loader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Bounds how late the watcher sees `stop_` or `ended`: setting them does not wake the queue's
// condition variable.
constexpr auto kWatchPoll = std::chrono::milliseconds(200);

// The pages of one job of the queue, page after page, as they are stored.
class QueuedJobPages final : public IPageSource {
 public:
  QueuedJobPages(JobQueue& queue, std::int64_t id, const std::atomic<bool>& halt)
      : queue_(queue), id_(id), halt_(halt) {}
  // The stop predicate runs with the queue's mutex held, so it may read flags but must not call
  // the queue. The index moves on only when a page was given.
  std::optional<int> next() override {
    if (closed_) return std::nullopt;
    const std::optional<int> page =
        queue_.waitForPage(id_, next_, [this] { return closed_ || halt_; });
    if (page) ++next_;
    return page;
  }
  void close() override { closed_ = true; }

 private:
  JobQueue& queue_;
  const std::int64_t id_;
  const std::atomic<bool>& halt_;
  std::size_t next_ = 0;
  std::atomic<bool> closed_{false};
};

// The press's sink for the pages of one job: a page of a job that was cancelled (or failed) is
// not delivered; the engine stops at it.
class JobSink final : public IPageSink {
 public:
  JobSink(IPageSink& sink, const JobQueue& queue, std::int64_t id)
      : sink_(sink), queue_(queue), id_(id) {}
  // The state is read anew for each page. An unknown job counts as cancelled, and pressJob takes
  // InterruptedError as a stop, not as a press failure.
  void deliver(const std::uint8_t* data, std::size_t size) override {
    const std::optional<JobState> state = queue_.stateOf(id_);
    if (!state || *state == JobState::CANCELLED || *state == JobState::FAILED) {
      throw InterruptedError("job " + std::to_string(id_) + " is no longer to be pressed");
    }
    sink_.deliver(data, size);
  }

 private:
  IPageSink& sink_;
  const JobQueue& queue_;
  const std::int64_t id_;
};

std::unique_ptr<IPageSink> SinkOf(const std::string& sink, const std::atomic<bool>& stop) {
  if (sink.empty() || sink == "null") return std::make_unique<NullSink>();
  return std::make_unique<FileSink>(sink, stop);
}

}  // namespace

// The sink may be given a reference to stop_, so stop_ has to stay declared before sink_. The
// budget is what the segment has beyond the jobs' limit: 1000 bytes with a limit of 600 leave 400,
// and a limit above the segment leaves 0.
JobPress::JobPress(JobQueue& queue, ServerOwner& owner, std::int64_t sharedMemorySize,
                   PressOptions options, bool compressed, const std::string& sink,
                   statistics::IStatistics* statistics)
    : queue_(queue),
      owner_(owner),
      options_(options),
      compressed_(compressed),
      statistics_(statistics),
      sink_(SinkOf(sink, stop_)),
      budget_(std::max<std::int64_t>(sharedMemorySize - JobWindowLimit(sharedMemorySize), 0)) {
  Locked lock(mutex_);
  figures_.ppm = options_.ppm;
}

JobPress::~JobPress() { stop(); }

void JobPress::start() {
  thread_ = std::thread([this] { runLoop(); });
}

// May run twice, since a joined thread is no longer joinable; the destructor relies on that.
void JobPress::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Asks the engine while mutex_ is held. pressJob has to take the same mutex to clear the pointer
// before the engine is destroyed, so the engine outlives this call.
JobPressFigures JobPress::figures() const {
  Locked lock(mutex_);
  JobPressFigures figures = figures_;
  figures.stalled = engine_ != nullptr && engine_->stalled();
  return figures;
}

void JobPress::running(const PressEngine* engine) {
  Locked lock(mutex_);
  engine_ = engine;
}

// `last` only grows, so a job is offered once in the life of this thread. One that unpressed()
// made stored again is not retried here; a new start begins at 0 and finds it.
void JobPress::runLoop() {
  std::int64_t last = 0;
  while (!stop_) {
    const std::optional<JobRecord> job = queue_.waitForPressJob(last, stop_);
    if (!job) return;
    last = job->id;
    pressJob(*job);
  }
}

// Version 0 differs from the queue's first version, 1, so the first wait returns at once and a job
// cancelled before the watcher started is noticed.
void JobPress::watch(std::int64_t id, const std::atomic<bool>& ended, std::atomic<bool>& halt) {
  std::uint64_t version = 0;
  while (!ended && !halt) {
    const std::optional<JobRecord> job =
        queue_.waitForChange(id, version, std::chrono::steady_clock::now() + kWatchPoll);
    if (stop_ || !job || job->state == JobState::CANCELLED || job->state == JobState::FAILED) {
      halt = true;
    }
  }
}

void JobPress::pressJob(const JobRecord& job) {
  {
    Locked lock(mutex_);
    figures_.job = job.id;
  }
  // The watcher refers to these locals, so it has to be joined before they go. The run below
  // therefore turns exceptions into `failure` instead of letting them leave the function.
  std::atomic<bool> halt{false};
  std::atomic<bool> ended{false};
  std::thread watcher([this, &job, &ended, &halt] { watch(job.id, ended, halt); });
  std::vector<PressedPage> pressed;
  std::string failure;
  try {
    BitmapLoader loader(owner_.quon(), owner_.memory(), budget_, compressed_);
    QueuedJobPages source(queue_, job.id, halt);
    JobSink sink(*sink_, queue_, job.id);
    PressEngine engine(source, loader, sink, options_, halt, statistics_);
    running(&engine);
    try {
      pressed = engine.run();
    } catch (...) {
      // Unwinding destroys the engine, so the pointer that figures() follows is cleared first.
      running(nullptr);
      throw;
    }
    running(nullptr);
  } catch (const InterruptedError&) {
    failure = "interrupted";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Has to precede the join: without a halt this flag is what ends the watcher's loop.
  ended = true;
  watcher.join();
  // `halt` is tested too because a halted run may return without throwing, and its job must not
  // count as pressed.
  if (!failure.empty() || halt) {
    // Cancelled or failed: the job says so already. Stopped: it is pressed again after a restart.
    const std::string reason = stop_ ? "the press stopped before its last page; it is pressed "
                                       "again"
                                     : "the press failed: " + failure;
    if (!stop_ && failure != "interrupted") {
      std::cerr << "quon serve: press: job " << job.id << ": " << failure << "\n";
    }
    queue_.unpressed(job.id, reason);
  } else {
    // Only a run to the end adds to the figures; pages of an interrupted job are not in them.
    queue_.pressed(job.id);
    const PressSummary summary = Summarize(pressed);
    Locked lock(mutex_);
    ++figures_.jobsPressed;
    figures_.pages += summary.pages;
    figures_.underruns += summary.underruns;
    figures_.stalledPages += summary.stalled;
    figures_.latenessMax = std::max(figures_.latenessMax, summary.latenessMax);
    figures_.last = summary;
  }
  Locked lock(mutex_);
  figures_.job = 0;
}

std::string JobPressSection(const JobPressFigures& f) {
  const auto ms = [](double seconds) { return FormatFixed(seconds * 1000, 2) + " ms"; };
  std::string html = "<h2>Press</h2>\n<table id=\"press\">\n";
  const auto row = [&html](const std::string& name, const std::string& value) {
    html += "<tr><th>" + name + "</th><td>" + value + "</td></tr>\n";
  };
  row("pace", f.ppm > 0 ? FormatFixed(f.ppm, 0) + " ppm" : "as the pages come");
  row("pressing",
      f.job > 0 ? "job " + std::to_string(f.job) + (f.stalled ? " (stalled)" : "") : "nothing");
  row("jobs pressed", std::to_string(f.jobsPressed));
  row("pages pressed", std::to_string(f.pages));
  row("underruns", std::to_string(f.underruns));
  row("stalled by the sink", std::to_string(f.stalledPages));
  row("lateness max", ms(f.latenessMax));
  // The row is left out until a job with at least one page was pressed to its end.
  if (f.last.pages > 0) {
    row("last job", std::to_string(f.last.pages) + " pages, ready in time up to " +
                        FormatFixed(f.last.sustainedPpm, 0) + " ppm, lateness p50 " +
                        ms(f.last.latenessP50) + ", p99 " + ms(f.last.latenessP99));
  }
  return html + "</table>\n";
}

}  // namespace kestrin::dovrel::quon::tool
