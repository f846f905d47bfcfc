/*
 * Keeps the jobs in a map by id, mirrors their changes in the database and runs the queued ones on
 * one thread. A job goes from submit() through runLoop() and runJob() to an end state, after which
 * the press moves it on through waitForPage(), pressed() and unpressed(). State changes after
 * submission go through change(), which fixes the order of memory and database. Waiters follow
 * version_ and changed_, while cancelled_ is the flag the running pipeline polls. restore() has to
 * come before start(), as it fills the map the thread reads.
 */
#include "jobs/job_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "cli/exit_status.h"
#include "cli/text.h"
#include "jobs/job_messages.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// An existing directory is accepted, so a restart finds its own. mkdir makes one level, so the
// parent must exist.
void MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make the job directory " + path + ": " + std::strerror(errno));
  }
}

// Best effort: a spool that cannot be removed is left, and restore() sweeps such leftovers at the
// next start.
void RemoveSpool(const std::string& spool) {
  if (spool.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(spool, ignored);
}

JobPage PageOf(const ImportedPage& page) {
  const auto& info = page.info;
  JobPage out;
  out.source = page.source;
  out.number = page.number;
  out.bitmapId = page.bitmapId;
  out.width = info.getWidth();
  out.height = info.getHeight();
  out.separations = info.getSeparations();
  out.bitsPerSample = info.getBitsPerSample();
  out.resolution = info.getResolution();
  out.type = ToString(info.getType());
  out.size = info.getSize();
  out.sizeCompressed = info.getSizeCompressed();
  out.model = image::ToString(page.input.model);
  return out;
}

}  // namespace

// The comma expression makes the directory before database_ opens its file in it. This depends on
// directory_ being declared ahead of database_.
JobQueue::JobQueue(const std::string& directory, int limit, JobPipeline pipeline, PageClearer clear)
    : directory_((MakeDirectory(directory), directory)),
      limit_(limit),
      pipeline_(std::move(pipeline)),
      clear_(std::move(clear)),
      database_(directory + "/jobs.db") {
  MakeDirectory(directory_ + "/spool");
}

JobQueue::~JobQueue() { stop(); }

std::vector<std::string> JobQueue::restore(const std::vector<int>& recovered) {
  const std::set<int> back(recovered.begin(), recovered.end());
  std::vector<std::string> notes;
  std::set<std::string> spools;
  Locked dbLock(dbMutex_);
  for (JobRecord job : database_.all()) {
    std::vector<int> kept;
    // Keeps the ids the server really brought back: with ids 4, 5, 6 in the record and 5, 6, 9
    // recovered, `kept` is 5, 6.
    for (const int id : job.bitmapIds) {
      if (back.count(id) != 0) kept.push_back(id);
    }
    const std::string label = "job " + std::to_string(job.id) + " (" + job.name + ")";
    bool changed = false;
    if (job.state == JobState::RENDERING) {
      job.state = JobState::FAILED;
      job.reason = "the unit stopped while it rendered the job; its pages were removed";
      job.pagesDone = 0;
      job.ended = UnixNow();
      changed = true;
      notes.push_back(label + " was rendering: failed, its pages removed");
    } else if (job.state == JobState::PRINTING) {
      job.state = JobState::STORED;
      job.reason = "the unit stopped while it pressed the job; it is pressed again";
      changed = true;
      notes.push_back(label + " was printing: stored, to be pressed again");
    } else if (job.state == JobState::QUEUED && !std::filesystem::is_directory(job.spool)) {
      job.state = JobState::FAILED;
      job.reason = "its spooled inputs are gone (" + job.spool + ")";
      job.ended = UnixNow();
      changed = true;
      notes.push_back(label + " lost its inputs: failed");
    } else if (job.state == JobState::QUEUED) {
      spools.insert(job.spool);
      notes.push_back(label + " is queued: it starts again");
    }
    // The pages go before the row is updated. If the unit is killed in between, the row still says
    // rendering and the next start repeats the removal. A job cancelled in an earlier run whose
    // bitmaps came back is handled here too.
    if (!KeepsPages(job.state) && !kept.empty()) clearPages(job, kept);
    if (HasEnded(job.state)) RemoveSpool(job.spool);
    if (changed) database_.update(job);
    Locked lock(mutex_);
    // The jobs this start ended count, without a rendering time; earlier runs' counts are theirs.
    if (changed && HasEnded(job.state) && job.state != JobState::STORED) {
      ++counters_.ended[job.state];
    }
    jobs_[job.id] = std::move(job);
  }
  // Spools of jobs that never made it into the database (a submit that was cut off).
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory_ + "/spool", error)) {
    // Compares path text, so a record's spool must be spelled as newSpool() spells it. Only the
    // spools of jobs that are still queued are in the set.
    if (spools.count(entry.path().string()) == 0) RemoveSpool(entry.path().string());
  }
  return notes;
}

void JobQueue::start() {
  thread_ = std::thread([this] { runLoop(); });
}

// Both flags are set under mutex_. runLoop() clears cancelled_ under the same lock, after testing
// stopping_, so it cannot wipe out this request. runJob() reads stopping_ once its pipeline has
// returned, to tell a stop from a cancel.
void JobQueue::stop() {
  {
    Locked lock(mutex_);
    stopping_ = true;
    cancelled_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// mkdtemp writes the unique suffix over the X's in place, hence the writable string that is then
// returned.
std::string JobQueue::newSpool() const {
  std::string pattern = directory_ + "/spool/job-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a spool directory in " + directory_ +
                             "/spool: " + std::strerror(errno));
  }
  return pattern;
}

// Stored and printing jobs do not count against the limit: they wait for the press, not for this
// queue's thread.
int JobQueue::activeJobs() const {
  int active = 0;
  for (const auto& [id, job] : jobs_) {
    active += job.state == JobState::QUEUED || job.state == JobState::RENDERING;
  }
  return active;
}

// By itself this is a snapshot that another submit may outdate. submit() asks again while it holds
// dbMutex_, and that answer is the binding one.
void JobQueue::checkRoom() const {
  Locked lock(mutex_);
  const int active = activeJobs();
  if (active >= limit_) {
    throw QueueFullError("the job queue is full: " + std::to_string(active) +
                         " jobs are queued or rendering (job_queue_limit " +
                         std::to_string(limit_) + "); submit again later");
  }
}

// dbMutex_ is held from the check to the insertion, so two callers cannot both take the last
// place: with a limit of 100 and 99 active, the second finds 100. The database comes first because
// it gives the id, and so the thread cannot start a job that has no row.
std::int64_t JobQueue::submit(JobRecord record) {
  Locked dbLock(dbMutex_);
  checkRoom();
  record.state = JobState::QUEUED;
  record.submitted = UnixNow();
  record.id = database_.insert(record);
  {
    Locked lock(mutex_);
    jobs_[record.id] = record;
    ++version_;
  }
  changed_.notify_all();
  return record.id;
}

std::vector<JobRecord> JobQueue::list() const {
  Locked lock(mutex_);
  std::vector<JobRecord> jobs;
  for (const auto& [id, job] : jobs_) jobs.push_back(job);
  return jobs;
}

std::optional<JobRecord> JobQueue::find(std::int64_t id) const {
  Locked lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::nullopt;
  return found->second;
}

// The version belongs to the whole queue, so a change to another job also ends the wait and
// callers have to check the state themselves. The loop absorbs spurious wakeups. On a timeout the
// job is returned as it stands.
std::optional<JobRecord> JobQueue::waitForChange(
    std::int64_t id, std::uint64_t& version, std::chrono::steady_clock::time_point deadline) const {
  Locked lock(mutex_);
  while (version_ == version && !stopping_) {
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
  }
  version = version_;
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::nullopt;
  return found->second;
}

JobCounters JobQueue::counters() const {
  Locked lock(mutex_);
  return counters_;
}

void JobQueue::countEnd(const JobRecord& job) {
  ++counters_.ended[job.state];
  if (job.state == JobState::STORED)
    counters_.pages += static_cast<std::int64_t>(job.stored.size());
  // A job cancelled before it started has `started` 0 and adds no time. One of 0.3 seconds raises
  // the eight buckets from 0.5 up and leaves 0.1 and 0.25.
  if (job.started > 0 && job.ended >= job.started) {
    const double seconds = job.ended - job.started;
    for (std::size_t i = 0; i < std::size(JobCounters::kBuckets); ++i) {
      if (seconds <= JobCounters::kBuckets[i]) ++counters_.ripBuckets[i];
    }
    ++counters_.ripCount;
    counters_.ripSum += seconds;
  }
}

// dbMutex_ is held throughout, so rows are written in the order of the changes in memory. mutex_
// is released before the write, so readers do not wait for the disk. `edit` runs under mutex_ and
// must not call a method that locks it. An unknown id throws std::out_of_range from the map.
JobRecord JobQueue::change(std::int64_t id, const std::function<void(JobRecord&)>& edit) {
  Locked dbLock(dbMutex_);
  JobRecord changed;
  {
    Locked lock(mutex_);
    JobRecord& job = jobs_.at(id);
    // A job ends once (stored, failed or cancelled); what the press does to it after is counted
    // apart.
    const bool ended = HasEnded(job.state) || job.state == JobState::PRINTING;
    edit(job);
    if (!ended && HasEnded(job.state)) countEnd(job);
    ++version_;
    changed = job;
  }
  changed_.notify_all();
  database_.update(changed);
  return changed;
}

JobRecord JobQueue::cancel(std::int64_t id) {
  // A queued job may start between the look and the change: then it is cancelled as rendering.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<JobRecord> job = find(id);
    if (!job) throw JobNotFoundError("no job " + std::to_string(id));
    if (job->state == JobState::FAILED || job->state == JobState::CANCELLED) {
      throw JobEndedError("job " + std::to_string(id) + " is " + ToString(job->state) + " already");
    }
    if (job->state == JobState::RENDERING) {
      {
        Locked lock(mutex_);
        // By now the thread may have gone on to another job, which this flag would stop instead,
        // hence the test of running_.
        if (running_ == id) cancelled_ = true;
      }
      std::uint64_t version = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      std::optional<JobRecord> now = find(id);
      while (now && now->state == JobState::RENDERING &&
             std::chrono::steady_clock::now() < deadline) {
        now = waitForChange(id, version, deadline);
      }
      if (!now || now->state == JobState::RENDERING) {
        throw std::runtime_error("job " + std::to_string(id) + " did not stop within two minutes");
      }
      if (!KeepsPages(now->state)) return *now;
      // It became stored in between: its pages are removed as a stored job's.
    }
    bool changed = false;
    // The edit judges the state again under the lock, since it may have moved since find(). A job
    // that ended without pages is returned as it is; one that began rendering is left alone and
    // the loop tries again.
    const JobRecord cancelled = change(id, [&changed](JobRecord& record) {
      if (HasEnded(record.state) && !KeepsPages(record.state)) return;
      if (record.state == JobState::RENDERING) return;
      record.reason = KeepsPages(record.state) ? "cancelled once stored: its pages were removed"
                                               : "cancelled before it started";
      record.state = JobState::CANCELLED;
      record.pagesDone = 0;
      record.ended = UnixNow();
      changed = true;
    });
    if (!changed && cancelled.state == JobState::RENDERING) continue;
    // change() has written "cancelled" by now, so a kill during the removal leaves a row from
    // which restore() can finish it.
    if (changed) {
      clearPages(cancelled, cancelled.bitmapIds);
      RemoveSpool(cancelled.spool);
    }
    return cancelled;
  }
  throw std::runtime_error("job " + std::to_string(id) + " could not be cancelled; try again");
}

// A failure is reported and swallowed, so the job's new state stands. The ids stay in the record,
// and restore() asks for their removal again if the server brings them back.
void JobQueue::clearPages(const JobRecord& job, const std::vector<int>& ids) {
  if (ids.empty()) return;
  try {
    clear_(ids);
  } catch (const std::exception& e) {
    std::cerr << "quon serve: job " << job.id << ": cannot remove its bitmaps " << FormatIds(ids)
              << ": " << e.what() << "\n";
  }
}

void JobQueue::runLoop() {
  for (;;) {
    std::optional<JobRecord> next;
    {
      Locked lock(mutex_);
      while (!stopping_) {
        // The map is ordered by id, so the first queued job found is the oldest.
        for (const auto& [id, job] : jobs_) {
          if (job.state == JobState::QUEUED) {
            next = job;
            break;
          }
        }
        if (next) break;
        changed_.wait(mutex_);
      }
      if (stopping_) return;
      // Set under the lock that picked the job, so a cancel meant for the previous job cannot
      // carry over to this one.
      running_ = next->id;
      cancelled_ = false;
    }
    runJob(std::move(*next));
    Locked lock(mutex_);
    running_ = 0;
  }
}

void JobQueue::runJob(JobRecord job) {
  const std::int64_t id = job.id;
  job = change(id, [](JobRecord& record) {
    record.state = JobState::RENDERING;
    record.started = UnixNow();
    record.pagesDone = 0;
    record.reason.clear();
  });
  const bool streams = job.streamsPages();
  // The page count is changed in memory only, without change(), which spares a database write for
  // each page. Nothing is lost by that: restore() sets it to 0 for a job that was rendering.
  ImportProgress progress(
      stdout, false,
      [this, id](int stored) {
        {
          Locked lock(mutex_);
          jobs_.at(id).pagesDone = stored;
          ++version_;
        }
        changed_.notify_all();
      },
      [this, id, streams](int index, int bitmapId) {
        if (!streams) return;
        Locked lock(mutex_);
        std::vector<int>& ids = jobs_.at(id).renderedIds;
        // Pages may arrive out of order, and 0 marks a gap. If index 2 comes first, the list
        // becomes 0, 0, id, and waitForPage() holds the press at index 0 until that is filled.
        if (ids.size() <= static_cast<std::size_t>(index)) ids.resize(index + 1, 0);
        ids[index] = bitmapId;
      });
  const std::function<void(const std::vector<int>&)> beforePersist =
      [this, id](const std::vector<int>& ids) {
        // change() returns after the row is written, so the ids are on disk before the pipeline
        // goes on to make the bitmaps persistent.
        change(id, [&ids](JobRecord& record) { record.bitmapIds = ids; });
      };
  std::vector<ImportedPage> pages;
  std::string failure;
  bool interrupted = false;
  try {
    pages = pipeline_(JobRun{job, cancelled_, progress, beforePersist});
  } catch (const InterruptedError&) {
    interrupted = true;
  } catch (const std::exception& e) {
    failure = e.what();
    // Once a cancel is asked for, an error of another type also counts as the interruption, as the
    // stop itself may have caused it.
    interrupted = cancelled_;
  }
  bool stopping = false;
  {
    Locked lock(mutex_);
    stopping = stopping_;
  }
  // The inputs go before the end is told: a job that ended has none left.
  if (!(interrupted && stopping)) RemoveSpool(job.spool);
  // Three outcomes: the pipeline returned its pages; the unit stops and the job goes back to the
  // queue, its spool still in place; or it was cancelled or failed. The first and last are counted
  // by change(), the requeued one is not, as it has not ended.
  const JobRecord ended = change(id, [&](JobRecord& record) {
    record.ended = UnixNow();
    record.renderedIds.clear();
    if (!interrupted && failure.empty()) {
      // cancel() sets the flag under mutex_, which is held here too. So a cancel either comes
      // before this line and is seen, or comes later and finds a stored job whose pages it removes
      // itself.
      record.state = cancelled_ ? JobState::CANCELLED : JobState::STORED;
      // The hook may have filled the ids already, so the list is rebuilt and not appended to.
      record.bitmapIds.clear();
      record.stored.clear();
      for (const ImportedPage& page : pages) {
        record.bitmapIds.push_back(page.bitmapId);
        record.stored.push_back(PageOf(page));
      }
      record.pagesDone = static_cast<int>(pages.size());
      record.pagesTotal = record.pagesDone;
      if (record.state == JobState::CANCELLED) {
        record.reason = "cancelled as it was stored: its pages were removed";
        record.pagesDone = 0;
      }
    } else if (interrupted && stopping) {
      record.state = JobState::QUEUED;
      record.started = 0;
      record.ended = 0;
      record.pagesDone = 0;
      record.reason = "the unit stopped while it rendered the job; it starts again";
    } else {
      record.state = interrupted ? JobState::CANCELLED : JobState::FAILED;
      record.reason =
          interrupted ? "cancelled while it rendered: none of its pages were kept" : failure;
      record.pagesDone = 0;
    }
  });
  // Comes after change(), so the end state is in the database before pages go. The list is empty
  // if the pipeline never reached its hook, and then nothing is asked of the server.
  if (!KeepsPages(ended.state)) clearPages(ended, ended.bitmapIds);
}

namespace {
// The press's waits look again at this interval because its stop flags, and new entries in
// renderedIds, are set without a notification.
constexpr auto kPressPoll = std::chrono::milliseconds(100);
}  // namespace

std::optional<JobRecord> JobQueue::waitForPressJob(std::int64_t after,
                                                   const std::atomic<bool>& stop) const {
  Locked lock(mutex_);
  while (!stop && !stopping_) {
    // upper_bound starts strictly after `after`: with 7 given, and job 5 stored, 8 failed and 9
    // queued, it returns 9. A job that is still queued is returned as well, so a later stored one
    // does not overtake it.
    for (auto job = jobs_.upper_bound(after); job != jobs_.end(); ++job) {
      const JobState state = job->second.state;
      if (state == JobState::QUEUED || state == JobState::RENDERING || state == JobState::STORED ||
          state == JobState::PRINTING) {
        return job->second;
      }
    }
    changed_.wait_for(mutex_, kPressPoll);
  }
  return std::nullopt;
}

// A stored job is first made printing, and the outer loop then reads it anew. The inner loop has
// to be left for that, because change() takes dbMutex_, which must not be locked while mutex_ is
// held.
std::optional<int> JobQueue::waitForPage(std::int64_t id, std::size_t index,
                                         const std::function<bool()>& stop) {
  for (;;) {
    bool toPrint = false;
    {
      Locked lock(mutex_);
      for (;;) {
        if (stop() || stopping_) return std::nullopt;
        const auto found = jobs_.find(id);
        if (found == jobs_.end()) return std::nullopt;
        const JobRecord& job = found->second;
        if (job.state == JobState::STORED) {
          toPrint = true;
          break;
        }
        if (job.state == JobState::PRINTING || job.state == JobState::DONE) {
          if (index < job.bitmapIds.size()) return job.bitmapIds[index];
          return std::nullopt;
        }
        if (job.state == JobState::FAILED || job.state == JobState::CANCELLED) return std::nullopt;
        // A press that began during rendering goes on with bitmapIds once the job is stored, so
        // both lists must put a page at the same index.
        if (job.state == JobState::RENDERING && index < job.renderedIds.size() &&
            job.renderedIds[index] != 0) {
          return job.renderedIds[index];
        }
        changed_.wait_for(mutex_, kPressPoll);
      }
    }
    if (toPrint) {
      change(id, [](JobRecord& record) {
        // Tested again because a cancel may have come in while no lock was held; a cancelled job
        // must not return to printing.
        if (record.state == JobState::STORED) {
          record.state = JobState::PRINTING;
          record.reason.clear();
        }
      });
    }
  }
}

// Copies just the state, which suits the sink's check before each page better than find() with its
// whole record.
std::optional<JobState> JobQueue::stateOf(std::int64_t id) const {
  Locked lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::nullopt;
  return found->second.state;
}

// STORED is accepted as well: the job still has it if the press asked for no page after it was
// stored. The count is made here because change() counts a job's first end alone, and `done` keeps
// a job cancelled meanwhile out of it.
void JobQueue::pressed(std::int64_t id) {
  bool done = false;
  change(id, [&done](JobRecord& record) {
    if (record.state != JobState::PRINTING && record.state != JobState::STORED) return;
    record.state = JobState::DONE;
    done = true;
  });
  if (!done) return;
  Locked lock(mutex_);
  ++counters_.ended[JobState::DONE];
}

// Acts on a printing job only, so one that was cancelled or failed keeps its own state and reason.
void JobQueue::unpressed(std::int64_t id, const std::string& reason) {
  change(id, [&reason](JobRecord& record) {
    if (record.state != JobState::PRINTING) return;
    record.state = JobState::STORED;
    record.reason = reason;
  });
}

}  // namespace kestrin::dovrel::quon::tool
