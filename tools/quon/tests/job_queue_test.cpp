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
  const std::vector<std::string> notes = jobs->restore({2, 4, 5, 6, 9});
  EXPECT_EQ(notes.size(), 4u);  // the queued one, the lost inputs, the two rendering ones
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

}  // namespace
