// A job's mark: the pending bit of its pages from their first store to the commit, the end of a
// job without a commit, and a process killed between any two steps of a job, after which a start
// keeps every committed page and leaves no page of a job that did not commit.

#include "storage/job_mark.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/directory_bitmap_storage.h"
#include "storage/store_listing.h"

namespace kestrin::dovrel::quon {
namespace {

namespace fs = std::filesystem;
using Step = JobMark::Step;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content of one bitmap's file: its id, repeated.
std::string Content(int id) { return std::string(64, static_cast<char>('A' + id % 26)); }

// A store through a fresh writable file, as the server's shared-memory path makes it.
void StoreFile(DirectoryBitmapStorage& storage, int id) {
  iface::quoni::BitmapInfo info;
  info.setBitmapId(id);
  info.setSize(64);
  storage.prepareBitmap(info);
  auto file = storage.openBitmapFile(id, true, true);
  file->writeAt(0, Content(id).data(), Content(id).size());
  file->closeFile();
}

// An update that a client writes itself (acquireFile), as a thumbnail is added.
void UpdateByClient(DirectoryBitmapStorage& storage, int id) {
  storage.acquireFile(id, false);
  storage.releaseFile(id, false);
  storage.openBitmapFile(id, true, true)->closeFile();
}

class JobMarkTest : public ::testing::Test {
 protected:
  JobMarkTest() {
    char pattern[] = "/tmp/quon-job-mark-XXXXXX";
    root_ = ::mkdtemp(pattern);
    directory_ = root_ + "/store";
  }
  ~JobMarkTest() override { fs::remove_all(root_); }

  std::shared_ptr<DirectoryBitmapStorage> open(bool sync = false) const {
    return DirectoryBitmapStorage::Open(directory_, StorageOptions{sync});
  }

  std::optional<struct stat> status(int id) const {
    struct stat st {};
    if (::lstat((directory_ + "/" + BitmapFileName(id)).c_str(), &st) != 0) return std::nullopt;
    return st;
  }
  bool pending(int id) const {
    auto st = status(id);
    return st && IsPendingPage(*st);
  }
  std::string read(int id) const {
    auto storage = DirectoryBitmapStorage::Open(directory_, StorageOptions{false, true});
    auto file = storage->openBitmapFile(id, true, false);
    std::string data(static_cast<std::size_t>(file->getSize()), '\0');
    file->readAt(0, data.data(), data.size());
    return data;
  }
  // The entries whose names are the job marks' or temporary files'.
  std::vector<std::string> markEntries() const {
    std::vector<std::string> names;
    for (const StoreEntryName& entry : ListStoreEntries(directory_)) {
      if (entry.what.kind == StoreEntryKind::JOB_MARK ||
          entry.what.kind == StoreEntryKind::TEMPORARY) {
        names.push_back(entry.name);
      }
    }
    return names;
  }

  std::string root_;
  std::string directory_;
};

TEST_F(JobMarkTest, AJobsPagesArePendingFromTheirFirstStoreUntilItsCommit) {
  auto storage = open();
  StoreFile(*storage, 1);  // a bitmap of no job
  auto mark = storage->beginJob();
  EXPECT_TRUE(mark->name().empty());
  EXPECT_TRUE(markEntries().empty()) << "a mark is written only with its first page";
  mark->add(2);
  StoreFile(*storage, 2);
  EXPECT_FALSE(status(2)) << "a job's page is held uncommitted until its file is used";
  storage->openBitmapFile(2, true, false)->closeFile();  // a reader: the held store commits
  mark->add(3);
  StoreFile(*storage, 3);
  UpdateByClient(*storage, 3);  // the held store and the client's write: one commit
  EXPECT_FALSE(pending(1));
  EXPECT_TRUE(pending(2));
  EXPECT_TRUE(pending(3)) << "a client's update of a job's page is pending too";
  EXPECT_EQ(mark->bitmapIds(), (std::vector<int>{2, 3}));

  const std::vector<JobMarkState> during = ReadJobMarks(directory_);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].name, mark->name());
  EXPECT_EQ(during[0].state, JobMarkState::State::UNFINISHED);
  EXPECT_EQ(during[0].bitmapIds, (std::vector<int>{2, 3}));

  mark->commit();
  EXPECT_FALSE(pending(2));
  EXPECT_FALSE(pending(3));
  EXPECT_EQ(status(2)->st_mode & 07777, 0600u);
  EXPECT_TRUE(markEntries().empty());
  EXPECT_TRUE(ReadJobMarks(directory_).empty());
  // After the commit, a store of the job's bitmap is a plain one.
  UpdateByClient(*storage, 2);
  EXPECT_FALSE(pending(2));
  EXPECT_THROW(mark->add(4), std::logic_error);
  mark->commit();  // does nothing once committed
}

TEST_F(JobMarkTest, AJobThatEndsWithoutACommitKeepsItsMarkOnlyWhileAPageIsLeft) {
  auto storage = open();
  {
    auto mark = storage->beginJob();
    mark->add(1);
    StoreFile(*storage, 1);
    storage->removeBitmap(1);  // the server removes a released page that is not persistent
    const std::string name = mark->name();
    mark->end();
    EXPECT_FALSE(fs::exists(directory_ + "/" + name));
  }
  auto mark = storage->beginJob();
  mark->add(2);
  StoreFile(*storage, 2);
  const std::string name = mark->name();
  mark.reset();  // ends it: page 2 is left, so is the mark
  EXPECT_TRUE(fs::exists(directory_ + "/" + name));
  EXPECT_TRUE(pending(2));
  storage.reset();

  storage = open();
  const UnfinishedJobs jobs = storage->finishUnfinishedJobs();
  EXPECT_EQ(jobs.removedIds, (std::vector<int>{2}));
  EXPECT_TRUE(jobs.unprovenMarks.empty());
  EXPECT_EQ(DescribeRemovedJobs(jobs),
            "the 1 page (bitmap 2) of a job that did not end was removed");
  EXPECT_FALSE(status(2));
  EXPECT_TRUE(markEntries().empty());
}

// A crash while a record is appended tears at most the last one, which a start ignores; damage
// anywhere else leaves a mark that proves nothing.
TEST_F(JobMarkTest, ATornLastRecordIsIgnoredAndADamagedRecordBeforeItIsNot) {
  std::string path;
  {
    auto storage = open();
    auto mark = storage->beginJob();
    for (int id : {1, 2}) {
      mark->add(id);
      StoreFile(*storage, id);
    }
    path = directory_ + "/" + mark->name();
  }  // the job ends without its commit: its pages are left, so is its mark
  auto append = [&path](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  };
  append(std::string(7, '\x11'));  // cut short
  std::vector<JobMarkState> marks = ReadJobMarks(directory_);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].state, JobMarkState::State::UNFINISHED) << marks[0].cause;
  append(std::string(16, '\x22'));  // now a whole last record that fails its check
  marks = ReadJobMarks(directory_);
  EXPECT_EQ(marks[0].state, JobMarkState::State::UNFINISHED) << marks[0].cause;
  EXPECT_EQ(marks[0].bitmapIds, (std::vector<int>{1, 2}));

  std::string content = ReadWhole(path);
  content[32 + 4] ^= 1;  // the id of the first record
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  marks = ReadJobMarks(directory_);
  EXPECT_EQ(marks[0].state, JobMarkState::State::UNPROVEN);
  EXPECT_EQ(marks[0].cause, "its record 1 fails its check");
  const UnfinishedJobs jobs = open()->finishUnfinishedJobs();
  EXPECT_TRUE(jobs.removedIds.empty());
  EXPECT_TRUE(pending(1) && pending(2)) << "a mark that proves nothing removed a page";
}

// Where the child is killed: after the n-th time it took a step of its mark, or after its n-th
// store of a page (step unset).
struct CrashPoint {
  const char* name;
  std::optional<Step> step;
  int occurrence;
  bool committed;  // the job's commit record was on the disk: its pages must stay
};
void PrintTo(const CrashPoint& point, std::ostream* out) { *out << point.name; }

class JobCrashTest : public JobMarkTest, public ::testing::WithParamInterface<CrashPoint> {};

// The job of the child: pages 21, 22 and 23 (22 also updated by a client), then the commit;
// killed at the crash point. Never returns.
[[noreturn]] void RunJobUntil(const std::string& directory, const CrashPoint& point) {
  auto storage = DirectoryBitmapStorage::Open(directory, StorageOptions{true});
  auto mark = storage->beginJob();
  int seen = 0;
  mark->observeSteps([&](Step step, int) {
    if (point.step == step && ++seen == point.occurrence) ::raise(SIGKILL);
  });
  int stores = 0;
  auto stored = [&] {
    if (!point.step && ++stores == point.occurrence) ::raise(SIGKILL);
  };
  for (int id : {21, 22, 23}) {
    mark->add(id);
    StoreFile(*storage, id);
    stored();
    if (id == 22) {
      UpdateByClient(*storage, id);
      stored();
    }
  }
  mark->commit();
  ::_exit(0);
}

TEST_P(JobCrashTest, AStartAfterTheCrashKeepsTheCommittedPagesAndNoPageOfAnUnfinishedJob) {
  const CrashPoint& point = GetParam();
  {
    auto storage = open();
    auto earlier = storage->beginJob();  // a job that committed before
    earlier->add(10);
    StoreFile(*storage, 10);
    earlier->commit();
    StoreFile(*storage, 11);  // a bitmap of no job
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunJobUntil(directory_, point);
  int ended = 0;
  ASSERT_EQ(::waitpid(child, &ended, 0), child);
  if (point.step || point.occurrence > 0) {
    ASSERT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << ended;
  } else {
    ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
  }

  auto storage = open(true);
  const UnfinishedJobs jobs = storage->finishUnfinishedJobs();
  EXPECT_TRUE(jobs.unprovenMarks.empty()) << DescribeRemovedJobs(jobs);
  EXPECT_TRUE(jobs.leftAlone.empty()) << DescribeRemovedJobs(jobs);
  for (int id : {10, 11}) {
    EXPECT_EQ(read(id), Content(id)) << id;
    EXPECT_FALSE(pending(id)) << id;
  }
  for (int id : {21, 22, 23}) {
    if (point.committed) {
      EXPECT_EQ(read(id), Content(id)) << id;
      EXPECT_FALSE(pending(id)) << id;
    } else {
      EXPECT_FALSE(status(id)) << "bitmap " << id << " of a job that did not commit is left";
    }
  }
  EXPECT_TRUE(markEntries().empty());
  // Nothing is left for the next start to do.
  storage.reset();
  const UnfinishedJobs again = open(true)->finishUnfinishedJobs();
  EXPECT_TRUE(again.removedIds.empty() && again.committedIds.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Points, JobCrashTest,
    ::testing::Values(CrashPoint{"MarkWrittenNothingStored", Step::CREATED, 1, false},
                      CrashPoint{"FirstPageStored", std::nullopt, 1, false},
                      CrashPoint{"SecondPageNamed", Step::NAMED, 1, false},
                      CrashPoint{"SecondPageUpdatedByAClient", std::nullopt, 3, false},
                      CrashPoint{"EveryPageStored", std::nullopt, 4, false},
                      CrashPoint{"CommitRecorded", Step::COMMIT_RECORDED, 1, true},
                      CrashPoint{"OnePageCommitted", Step::PAGE_COMMITTED, 1, true},
                      CrashPoint{"EveryPageCommitted", Step::PAGE_COMMITTED, 3, true},
                      CrashPoint{"MarkRemoved", Step::REMOVED, 1, true},
                      CrashPoint{"NoCrash", std::nullopt, 0, true}),
    [](const ::testing::TestParamInfo<CrashPoint>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace kestrin::dovrel::quon
