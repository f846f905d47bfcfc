#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "job/import_progress.h"
#include "job/job_import.h"
#include "jobs/job_database.h"
#include "jobs/job_record.h"

namespace kestrin::dovrel::quon::tool {

// The queue is full: "the job queue is full: 100 jobs are queued or rendering (job_queue_limit)".
class QueueFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No job has this id.
class JobNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The job failed or was cancelled already.
class JobEndedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a job's pipeline gets: the job, the flag that cancels it (its pipeline then throws
// InterruptedError and keeps nothing), the progress that counts its pages, and the hook its
// commit calls with the bitmap ids before they become persistent.
struct JobRun {
  const JobRecord& job;
  const std::atomic<bool>& cancelled;
  ImportProgress& progress;
  const std::function<void(const std::vector<int>&)>& beforePersist;
};
// Renders or reads the job's inputs and stores them as one persistent job (print or import).
using JobPipeline = std::function<std::vector<ImportedPage>(const JobRun&)>;
// Removes persistent bitmaps of this unit (ServerOwner::clear).
using PageClearer = std::function<void(const std::vector<int>&)>;

// The work the queue has done since it started, for the metrics.
struct JobCounters {
  std::map<JobState, std::int64_t> ended;  // jobs that reached stored, failed or cancelled
  std::int64_t pages = 0;                  // pages of the jobs that were stored
  // quon_rip_seconds: the seconds of each job's rendering, as cumulative bucket counts.
  static constexpr double kBuckets[] = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
  std::int64_t ripBuckets[std::size(kBuckets)] = {};
  std::int64_t ripCount = 0;
  double ripSum = 0;
};

// The job queue of a served unit: jobs are submitted with their inputs spooled into the job
// directory, kept in the job database (JobDatabase) from their submission on, and run one after
// another, oldest first, on the queue's own thread through the pipeline. Every state change is
// in the database before the next step of the job: after a restart or a kill, restore() starts
// queued jobs again, fails a job that was rendering and removes its pages ("failed" with the
// reason saying so; nothing resumes), and leaves stored jobs stored.
//
// All or nothing: a job that fails or is cancelled keeps no page. While it renders, its pipeline
// keeps nothing (JobImport); its bitmap ids are in the database before they become persistent,
// so a kill between that and its "stored" lets the next start remove them; a stored job that is
// cancelled is "cancelled" in the database before its pages are removed.
//
// Thread-safe: submit, list, find, cancel and waitForChange from any thread (the RPC threads).
// Lock order: dbMutex_ before mutex_; mutex_ is a leaf. The pipeline and the clearer run with no
// lock held; a database write holds dbMutex_ only.
class JobQueue {
 public:
  // Opens (or makes) the job directory and its database. Throws std::runtime_error.
  JobQueue(const std::string& directory, int limit, JobPipeline pipeline, PageClearer clear);
  // stop() if it has not run.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Takes the jobs of the database as the last run left them (see above); `recovered` are the
  // bitmaps the server's recovery brought back, the only ones whose removal is asked. Returns a
  // line for each job the restart changed. REQUIRES: before start().
  std::vector<std::string> restore(const std::vector<int>& recovered) EXCLUDES(dbMutex_, mutex_);
  // Starts the thread that runs the jobs.
  void start();
  // Stops in order: a job that is rendering is interrupted and goes back to the queue (its pages
  // are not kept); the thread is joined.
  void stop() EXCLUDES(mutex_);

  // A new empty directory for the inputs of a job to be submitted.
  std::string newSpool() const;
  // Throws QueueFullError when no job may be added.
  void checkRoom() const EXCLUDES(mutex_);
  // Queues a job whose inputs are spooled (record.spool); returns its id. Throws QueueFullError.
  std::int64_t submit(JobRecord record) EXCLUDES(dbMutex_, mutex_);
  std::vector<JobRecord> list() const EXCLUDES(mutex_);
  std::optional<JobRecord> find(std::int64_t id) const EXCLUDES(mutex_);
  // Cancels the job: a queued one never starts, a rendering one is stopped, a stored one has its
  // pages removed; nothing of it is kept. Returns the job once it is cancelled (a rendering job:
  // once its pipeline has stopped). Throws JobNotFoundError, JobEndedError.
  JobRecord cancel(std::int64_t id) EXCLUDES(dbMutex_, mutex_);
  // Waits until anything of the queue changed since `version` (0 at first) or the deadline
  // passes, then returns the job (nothing for an unknown id) and sets `version` to the queue's.
  std::optional<JobRecord> waitForChange(std::int64_t id, std::uint64_t& version,
                                         std::chrono::steady_clock::time_point deadline) const
      EXCLUDES(mutex_);
  JobCounters counters() const EXCLUDES(mutex_);

  // The press's side (JobPress). The job the press takes after job `after` in queue order: the
  // oldest that is queued, rendering, stored or printing; waits while there is none, and gives
  // nothing once `stop` is set (seen within a fraction of a second) or the queue stops.
  std::optional<JobRecord> waitForPressJob(std::int64_t after, const std::atomic<bool>& stop) const
      EXCLUDES(mutex_);
  // Page `index` (from 0) of job `id` for the press: its bitmap id once the page is stored (while
  // the job still renders, when its pages stream), or nothing once the job has no such page (it
  // ended with fewer, failed or was cancelled) or `stop` is set. A stored job becomes "printing".
  std::optional<int> waitForPage(std::int64_t id, std::size_t index,
                                 const std::function<bool()>& stop) EXCLUDES(dbMutex_, mutex_);
  // The state of job `id`; nothing for an unknown id.
  std::optional<JobState> stateOf(std::int64_t id) const EXCLUDES(mutex_);
  // The press delivered every page of job `id`: "done", unless it was cancelled meanwhile.
  void pressed(std::int64_t id) EXCLUDES(dbMutex_, mutex_);
  // The press stopped before the end of job `id` (the unit stops, or the press failed): a
  // printing job is "stored" again, with `reason`.
  void unpressed(std::int64_t id, const std::string& reason) EXCLUDES(dbMutex_, mutex_);
  int limit() const { return limit_; }

 private:
  void runLoop() EXCLUDES(dbMutex_, mutex_);
  void runJob(JobRecord job) EXCLUDES(dbMutex_, mutex_);
  // Changes job `id` in memory and then in the database, in the order of the changes; returns
  // the record as changed.
  JobRecord change(std::int64_t id, const std::function<void(JobRecord&)>& edit)
      EXCLUDES(dbMutex_, mutex_);
  void countEnd(const JobRecord& job) REQUIRES(mutex_);
  int activeJobs() const REQUIRES(mutex_);
  // Removes the job's bitmaps that may be kept: best effort, with a report on standard error.
  void clearPages(const JobRecord& job, const std::vector<int>& ids);

  const std::string directory_;
  const int limit_;
  const JobPipeline pipeline_;
  const PageClearer clear_;
  Mutex dbMutex_;
  JobDatabase database_ GUARDED_BY(dbMutex_);
  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::map<std::int64_t, JobRecord> jobs_ GUARDED_BY(mutex_);
  std::uint64_t version_ GUARDED_BY(mutex_) = 1;
  std::int64_t running_ GUARDED_BY(mutex_) = 0;  // the job the thread runs, 0 for none
  bool stopping_ GUARDED_BY(mutex_) = false;
  JobCounters counters_ GUARDED_BY(mutex_);
  std::atomic<bool> cancelled_{false};  // the running job's pipeline stops
  std::thread thread_;                  // the control thread's (start, stop)
};

}  // namespace kestrin::dovrel::quon::tool
