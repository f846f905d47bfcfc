// The job queue of a served unit with a pipeline of the test's: the restart's rules over every
// state the database may hold (a kill between any two steps of a job), the bitmaps it asks to
// remove, and a job's end: stored, failed with its reason, cancelled while it renders, and back
// in the queue after an orderly stop.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "cli/exit_status.h"
#include "jobs/job_database.h"
#include "jobs/job_queue.h"

namespace {

using namespace kestrin::dovrel::quon::tool;

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-job-queue-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<JobQueue> queue(JobPipeline pipeline) {
    return std::make_unique<JobQueue>(dir_, 3, std::move(pipeline),
                                      [this](const std::vector<int>& ids) {
                                        std::lock_guard lock(mutex_);
                                        cleared_.push_back(ids);
                                      });
  }
  std::string spool(const std::string& name) {
    const std::string path = dir_ + "/spool/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
  // The job once it is in one of the states, waiting on the queue's changes.
  static JobRecord awaitState(const JobQueue& jobs, std::int64_t id, std::set<JobState> states) {
    std::uint64_t version = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<JobRecord> job = jobs.find(id);
    while (job && states.count(job->state) == 0 && std::chrono::steady_clock::now() < deadline) {
      job = jobs.waitForChange(id, version, deadline);
    }
    EXPECT_TRUE(job && states.count(job->state) != 0) << "job " << id;
    return job.value_or(JobRecord{});
  }

  std::string dir_;
  std::mutex mutex_;
  std::vector<std::vector<int>> cleared_;
};

// What a kill leaves in the database, state by state, and what the restart makes of it: only
// bitmaps the recovery brought back and no kept job holds are removed.
TEST_F(JobQueueTest, ARestartTakesEveryStateTheDatabaseMayHold) {
  struct Case {
    JobState before;
    std::vector<int> ids;
    bool spooled;
    JobState after;
    std::vector<int> cleared;
  };
  const std::vector<Case> cases = {
      {JobState::QUEUED, {}, true, JobState::QUEUED, {}},
      {JobState::QUEUED, {}, false, JobState::FAILED, {}},
      // Killed while rendering, before its ids were known, and between their record and the
      // "stored" (the pages persistent): the pages the recovery brought back go.
      {JobState::RENDERING, {}, true, JobState::FAILED, {}},
      {JobState::RENDERING, {2, 3}, true, JobState::FAILED, {2}},
      {JobState::STORED, {4}, false, JobState::STORED, {}},
      // Killed between a stored job's "cancelled" and the removal of its pages.
      {JobState::CANCELLED, {5, 6}, false, JobState::CANCELLED, {5, 6}},
      // Killed while a press took its pages: stored, to be pressed again; a pressed job stays.
      {JobState::PRINTING, {10}, false, JobState::STORED, {}},
      {JobState::DONE, {11}, false, JobState::DONE, {}},
  };
  std::vector<std::int64_t> ids;
  {
    JobDatabase database(dir_ + "/jobs.db");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      JobRecord record;
      record.name = "job " + std::to_string(i);
      record.state = cases[i].before;
      record.bitmapIds = cases[i].ids;
      record.spool = cases[i].spooled ? spool("job-" + std::to_string(i)) : dir_ + "/spool/gone";
      record.inputs = {"input"};
      ids.push_back(database.insert(record));
    }
  }
  spool("job-never-queued");
  auto jobs = queue([](const JobRun&) -> std::vector<ImportedPage> { throw InterruptedError(""); });
  const std::vector<std::string> notes = jobs->restore({2, 4, 5, 6, 9, 10, 11});
  // The queued one, the lost inputs, the two rendering ones, the printing one.
  EXPECT_EQ(notes.size(), 5u);
  std::vector<int> cleared;
  for (const auto& call : cleared_) cleared.insert(cleared.end(), call.begin(), call.end());
  std::vector<int> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::optional<JobRecord> job = jobs->find(ids[i]);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, cases[i].after);
    if (cases[i].before == JobState::RENDERING) {
      EXPECT_EQ(job->reason, "the unit stopped while it rendered the job; its pages were removed");
    }
    EXPECT_EQ(std::filesystem::exists(job->spool), cases[i].after == JobState::QUEUED);
    expected.insert(expected.end(), cases[i].cleared.begin(), cases[i].cleared.end());
  }
  EXPECT_EQ(cleared, expected);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/spool/job-never-queued"));
  // The restart's states are in the database: a second restart changes nothing more.
  jobs.reset();
  cleared_.clear();
  auto again = queue([](const JobRun&) -> std::vector<ImportedPage> { return {}; });
  EXPECT_EQ(again->restore({}).size(), 1u);  // the queued one only
  EXPECT_EQ(again->find(ids[3])->state, JobState::FAILED);
}

// A job's end: stored with its pages, its ids recorded before they become persistent; failed with
// the pipeline's reason; cancelled while rendering; back in the queue when the queue stops.
TEST_F(JobQueueTest, AJobEndsStoredFailedCancelledOrBackInTheQueue) {
  std::mutex gate;
  std::condition_variable opened;
  bool started = false;
  std::vector<int> recorded;
  auto jobs = queue([&](const JobRun& run) -> std::vector<ImportedPage> {
    if (run.job.name == "fails") throw std::runtime_error("Ghostscript said: no");
    if (run.job.name == "endless") {
      {
        std::lock_guard lock(gate);
        started = true;
      }
      opened.notify_all();
      while (!run.cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      throw InterruptedError("interrupted");
    }
    run.progress.pageStored();
    run.progress.pageStored();
    run.beforePersist({7, 8});
    recorded = run.job.bitmapIds;
    std::vector<ImportedPage> pages(2);
    pages[0].bitmapId = 7;
    pages[1].bitmapId = 8;
    return pages;
  });
  jobs->restore({});
  jobs->start();
  JobRecord job;
  job.spool = jobs->newSpool();
  job.name = "stores";
  const std::int64_t stored = jobs->submit(job);
  const JobRecord storedJob = awaitState(*jobs, stored, {JobState::STORED});
  EXPECT_EQ(storedJob.bitmapIds, (std::vector<int>{7, 8}));
  EXPECT_EQ(storedJob.pagesDone, 2);
  EXPECT_FALSE(std::filesystem::exists(job.spool)) << "an ended job's inputs are removed";

  job.spool = jobs->newSpool();
  job.name = "fails";
  const JobRecord failed = awaitState(*jobs, jobs->submit(job), {JobState::FAILED});
  EXPECT_EQ(failed.reason, "Ghostscript said: no");

  job.spool = jobs->newSpool();
  job.name = "endless";
  const std::int64_t endless = jobs->submit(job);
  awaitState(*jobs, endless, {JobState::RENDERING});
  job.spool = jobs->newSpool();
  const std::int64_t second = jobs->submit(job);
  job.spool = jobs->newSpool();
  jobs->submit(job);
  job.spool = jobs->newSpool();
  EXPECT_THROW(jobs->submit(job), QueueFullError);
  EXPECT_EQ(jobs->cancel(endless).state, JobState::CANCELLED);
  EXPECT_THROW(jobs->cancel(endless), JobEndedError);
  EXPECT_THROW(jobs->cancel(999), JobNotFoundError);
  awaitState(*jobs, second, {JobState::RENDERING});
  jobs->stop();
  EXPECT_EQ(jobs->find(second)->state, JobState::QUEUED);
  EXPECT_TRUE(std::filesystem::exists(jobs->find(second)->spool));

  const JobCounters counters = jobs->counters();
  EXPECT_EQ(counters.ended.at(JobState::STORED), 1);
  EXPECT_EQ(counters.ended.at(JobState::FAILED), 1);
  EXPECT_EQ(counters.ended.at(JobState::CANCELLED), 1);
  EXPECT_EQ(counters.pages, 2);
  EXPECT_EQ(counters.ripCount, 3);
  // The stored job's pages were never asked to go; the cancelled one had none.
  for (const auto& call : cleared_) EXPECT_NE(call, (std::vector<int>{7, 8}));
}

// The press's side of the queue: a job whose pages stream gives each page as it is stored, while
// it renders, and becomes printing once stored; one whose pages may still change (an import at
// the automatic depth) gives none before it is stored; the press's end makes a job done, counted
// once and without a second rendering time; a cancelled job gives no page.
TEST_F(JobQueueTest, ThePressTakesPagesAsTheyAreStoredAndEndsTheJobDone) {
  std::mutex gate;
  std::condition_variable changed;
  int released = 0;  // pages the pipeline may store
  const auto allow = [&](int pages) {
    {
      std::lock_guard lock(gate);
      released = pages;
    }
    changed.notify_all();
  };
  auto jobs = queue([&](const JobRun& run) -> std::vector<ImportedPage> {
    if (run.job.name == "cancelled") {
      while (!run.cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      throw InterruptedError("interrupted");
    }
    std::vector<ImportedPage> pages(2);
    for (int i = 0; i < 2; ++i) {
      std::unique_lock lock(gate);
      changed.wait(lock, [&] { return released > i; });
      lock.unlock();
      pages[i].bitmapId = 21 + i;
      run.progress.pageStored(i, pages[i].bitmapId);
    }
    run.beforePersist({21, 22});
    return pages;
  });
  jobs->restore({});
  jobs->start();
  const auto never = [] { return false; };
  const auto stateOf = [&jobs](std::int64_t id) { return jobs->find(id)->state; };

  JobRecord job;
  job.spool = jobs->newSpool();
  job.kind = JobKind::PRINT;
  const std::int64_t streams = jobs->submit(job);
  allow(1);
  EXPECT_EQ(jobs->waitForPage(streams, 0, never), 21);
  EXPECT_EQ(stateOf(streams), JobState::RENDERING) << "page 1 goes out while the job renders";
  allow(2);
  EXPECT_EQ(jobs->waitForPage(streams, 1, never), 22);
  EXPECT_EQ(jobs->waitForPage(streams, 2, never), std::nullopt);
  EXPECT_EQ(stateOf(streams), JobState::PRINTING);
  jobs->pressed(streams);
  EXPECT_EQ(stateOf(streams), JobState::DONE);

  allow(0);
  job.spool = jobs->newSpool();
  job.kind = JobKind::IMPORT;
  job.bits = 0;
  const std::int64_t waits = jobs->submit(job);
  std::optional<JobState> seen;
  std::thread press([&] {
    EXPECT_EQ(jobs->waitForPage(waits, 0, never), 21);
    seen = stateOf(waits);
  });
  awaitState(*jobs, waits, {JobState::RENDERING});
  allow(2);
  press.join();
  EXPECT_EQ(seen, JobState::PRINTING) << "a page that may still change waits for the store";
  jobs->unpressed(waits, "the press stopped");
  EXPECT_EQ(stateOf(waits), JobState::STORED);

  job.spool = jobs->newSpool();
  job.name = "cancelled";
  const std::int64_t cancelled = jobs->submit(job);
  awaitState(*jobs, cancelled, {JobState::RENDERING});
  std::thread canceller([&] { jobs->cancel(cancelled); });
  EXPECT_EQ(jobs->waitForPage(cancelled, 0, never), std::nullopt);
  canceller.join();
  EXPECT_EQ(stateOf(cancelled), JobState::CANCELLED);
  jobs->pressed(cancelled);
  EXPECT_EQ(stateOf(cancelled), JobState::CANCELLED);

  const JobCounters counters = jobs->counters();
  EXPECT_EQ(counters.ended.at(JobState::STORED), 2);
  EXPECT_EQ(counters.ended.at(JobState::DONE), 1);
  EXPECT_EQ(counters.ripCount, 3) << "a job's rendering is counted once";
}

}  // namespace
