#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "interfaces/thread_annotations.h"
#include "job/window_budget.h"
#include "jobs/job_queue.h"
#include "press/page_sink.h"
#include "press/press_engine.h"
#include "server_owner/server_owner.h"
#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::tool {

// What the status page shows of a served unit's press.
struct JobPressFigures {
  double ppm = 0;                // the rated pace; 0: as fast as the pages come
  std::int64_t job = 0;          // the job it presses now, 0 for none
  bool stalled = false;          // the sink holds a page past the next one's due time
  std::int64_t jobsPressed = 0;  // jobs whose every page it delivered
  std::size_t pages = 0;         // pages of those jobs
  std::size_t underruns = 0;
  std::size_t stalledPages = 0;
  double latenessMax = 0;  // seconds, over those jobs
  PressSummary last;       // the last job it pressed to its end
};

// The press stage of a served unit: takes the jobs of the queue in queue order, one PressEngine
// run a job, through the unit's own bitmap handles, and delivers their pages to one sink at the
// rated pace (the pace starts again with each job's first page). A job that still renders is
// pressed while it renders when its pages stream (JobRecord::streamsPages): a page that is stored
// is never waited for, one that is not yet is. The job goes stored -> printing -> done; a job that
// is cancelled or fails is skipped, and from its cancel on none of its pages is delivered (the one
// the sink is taking at that moment is finished). The press takes its windows from the shared
// memory the jobs leave (the segment beyond JobWindowLimit).
//
// start() and stop() from the control thread; figures() from any thread. Lock order: the queue's
// locks are never held while mutex_ is (mutex_ is a leaf).
class JobPress {
 public:
  JobPress(JobQueue& queue, ServerOwner& owner, std::int64_t sharedMemorySize, PressOptions options,
           bool compressed, const std::string& sink, statistics::IStatistics* statistics);
  // stop() if it has not run.
  ~JobPress();
  JobPress(const JobPress&) = delete;
  JobPress& operator=(const JobPress&) = delete;

  void start();
  // Stops within a fraction of a second (a sink that blocks: once it takes the page or gives up):
  // a job it was pressing is "stored" again.
  void stop();
  JobPressFigures figures() const EXCLUDES(mutex_);

 private:
  void runLoop();
  // Presses one job to its end, or until it is cancelled or the press stops.
  void pressJob(const JobRecord& job) EXCLUDES(mutex_);
  // Sets `halt` once the job is cancelled or fails or the press stops; returns once `ended` is.
  void watch(std::int64_t id, const std::atomic<bool>& ended, std::atomic<bool>& halt);
  void running(const PressEngine* engine) EXCLUDES(mutex_);

  JobQueue& queue_;
  ServerOwner& owner_;
  const PressOptions options_;
  const bool compressed_;
  statistics::IStatistics* statistics_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<IPageSink> sink_;
  WindowBudget budget_;
  mutable Mutex mutex_;
  JobPressFigures figures_ GUARDED_BY(mutex_);
  const PressEngine* engine_ GUARDED_BY(mutex_) = nullptr;  // the press thread's run, if any
  std::thread thread_;
};

// The press as a section of the status page: pace, the job it presses, pages, underruns and
// lateness.
std::string JobPressSection(const JobPressFigures& figures);

}  // namespace kestrin::dovrel::quon::tool
