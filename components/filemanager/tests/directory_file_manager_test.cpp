// The file manager's recovery of a store: batches, skipped entries with their cause, real names.
#include "filemanager/directory_file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "storage/bitmap_file_name.h"
#include "testing/deadlock_watchdog.h"
#include "testing/hostile_entry.h"
#include "wem/wem.h"

namespace kestrin::iface::filemanageri {
namespace {

namespace fs = std::filesystem;
using dovrel::quon::BitmapFileName;

// Records what the file manager delivers; tests wait on it with a generous deadline.
class RecordingListener : public IFileRecoveryListener,
                          public IFilesRecoveredListener,
                          public std::enable_shared_from_this<RecordingListener> {
 public:
  explicit RecordingListener(int from = 0) : from_(from) {}

  // The listener passes itself on through shared_from_this, so it must already be owned by a
  // shared_ptr, as Recover arranges with make_shared. The inner scope releases the mutex before
  // the request: filesRecovered takes the same non-recursive mutex and would deadlock if a batch
  // were delivered from within the request.
  void recoveryStarted(std::shared_ptr<IFileRecovery> recovery) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      startedOn_ = std::this_thread::get_id();
    }
    recovery->requestRecoveredFiles(from_, shared_from_this());
  }

  void filesRecovered(const std::vector<RecoveredFile>& files, bool validate, bool last) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back({files, validate, last});
    // Once a last batch has been seen the flag stays set, so a further batch with last false
    // cannot make a waiter block again.
    done_ = done_ || last;
    changed_.notify_all();
  }

  struct Batch {
    std::vector<RecoveredFile> files;
    bool validate;
    bool last;
  };

  // The predicate is checked under the mutex before waiting, so a last batch that came earlier is
  // not missed. On a timeout the test is marked as failed but goes on, and the batches that
  // arrived so far are returned.
  std::vector<Batch> waitForLast() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; }));
    return batches_;
  }

  std::thread::id startedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return startedOn_;
  }

 private:
  int from_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  bool done_ = false;
  std::thread::id startedOn_;
};

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-filemanager-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a pointer to a literal.
    root_ = ::mkdtemp(pattern);
    // Just the path is set here. A test that puts files into the store creates the directory
    // itself before it calls Touch.
    store_ = root_ + "/store";
    wem::setStandardErrorSink(false);
    // The recovery runs on another thread than the test, so the messages are collected under a
    // mutex of their own. The lambda captures the fixture, so the sink has to be removed before
    // the fixture is destroyed.
    sink_ = wem::addSink([this](const wem::Entry& entry) {
      std::lock_guard<std::mutex> lock(reportsMutex_);
      reports_.push_back(entry.message);
    });
  }
  void TearDown() override {
    wem::removeSink(sink_);
    wem::setStandardErrorSink(true);
    fs::remove_all(root_);
  }

  // Each call registers a new listener, so one manager can be asked for its files several times
  // within a test. The thread check shows that recoveryStarted did not run on the caller's thread
  // inside addRecoveryListener.
  std::vector<RecordingListener::Batch> Recover(DirectoryFileManager& manager, int from = 0) {
    auto listener = std::make_shared<RecordingListener>(from);
    manager.addRecoveryListener(listener);
    auto batches = listener->waitForLast();
    EXPECT_NE(listener->startedOn(), std::this_thread::get_id());
    return batches;
  }

  // The store directory must exist: an ofstream that cannot open its file reports nothing here,
  // and the entry would just be missing from the listing.
  void Touch(const std::string& name) { std::ofstream(store_ + "/" + name) << "data"; }

  // Returns a copy taken under the lock, so that a test can search it while the sink may still
  // append.
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(reportsMutex_);
    return reports_;
  }

  std::string root_;
  std::string store_;
  std::uint64_t sink_ = 0;
  std::mutex reportsMutex_;
  std::vector<std::string> reports_;
};

// The store directory is not created here, so Create is given a path that does not exist yet. The
// empty batch matters because a client learns from its last flag that there is nothing more to
// wait for.
TEST_F(FileManagerTest, AnEmptyStoreGivesOneEmptyFinalBatch) {
  auto manager = DirectoryFileManager::Create(store_);
  auto batches = Recover(*manager);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].files.empty());
  EXPECT_TRUE(batches[0].last);
  EXPECT_FALSE(batches[0].validate);
  manager->shutdown();
}

TEST_F(FileManagerTest, DeliversEveryBitmapFileOnceInBatchesAndSkipsTheRest) {
  fs::create_directories(store_);
  constexpr int kFiles = 600;
  for (int id = 1; id <= kFiles; ++id) Touch(BitmapFileName(id));
  Touch("foreign.txt");
  // Id 17 also exists under its proper name among the 600 files. If this entry were delivered too,
  // the set of names would grow to 601 while the set of ids stayed at 600.
  Touch("17.qbm");
  Touch(".tmp-0000000001.qbm-3");
  Touch("LOCK");
  fs::create_directory(store_ + "/" + BitmapFileName(9999));  // a directory with a bitmap's name
  auto manager = DirectoryFileManager::Create(store_);
  auto batches = Recover(*manager);

  std::set<std::string> names;
  std::set<int> ids;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    // The flag must be set on the final batch and on no earlier one, or a client would stop too
    // soon.
    EXPECT_EQ(batches[b].last, b + 1 == batches.size());
    EXPECT_LE(batches[b].files.size(), DirectoryFileManager::kBatchSize);
    EXPECT_FALSE(batches[b].files.empty());
    for (const auto& file : batches[b].files) {
      names.insert(file.getFileName());
      ids.insert(file.getId());
      struct stat st {};
      ASSERT_EQ(::stat(file.getFileName().c_str(), &st), 0);
      // The time is in seconds as a double. For present-day times near 1.7e9 neighbouring doubles
      // lie about 2.4e-7 apart, so the nanoseconds cannot be kept exactly and the comparison
      // allows 1e-6.
      EXPECT_NEAR(file.getFileTime(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9, 1e-6);
    }
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  // The division rounds up: with a batch size of 250, for example, (600 + 249) / 250 gives 3. As
  // no batch may exceed the limit, this is the smallest possible number of batches.
  EXPECT_EQ(batches.size(),
            (kFiles + DirectoryFileManager::kBatchSize - 1) / DirectoryFileManager::kBatchSize);
  EXPECT_TRUE(names.count(store_ + "/" + BitmapFileName(1)));
  auto reports = Reports();
  auto reported = [&](const std::string& name) {
    return std::any_of(reports.begin(), reports.end(),
                       [&](const std::string& r) { return r.find(name) != std::string::npos; });
  };
  EXPECT_TRUE(reported("foreign.txt"));
  // The slash ties the match to the whole file name, so a report about a longer name that ends in
  // 17.qbm does not count.
  EXPECT_TRUE(reported("/17.qbm"));
  EXPECT_TRUE(reported(BitmapFileName(9999)));
  EXPECT_FALSE(reported("LOCK"));
  EXPECT_FALSE(reported(".tmp-"));
  manager->shutdown();
}

// Every hostile kind at one bitmap name in one listing: none blocks it (a FIFO would hold a
// blocking open forever), each is reported with its cause, and a file that the process reads is
// delivered whatever its mode bits say (root reads a file of mode 0000).
TEST_F(FileManagerTest, EntriesThatAreNotReadableRegularFilesAreReportedWithTheirCause) {
  test::DeadlockWatchdog watchdog("listing a store with hostile entries");
  fs::create_directories(store_);
  Touch(BitmapFileName(1));
  // UNREADABLE has no text here because its outcome depends on the process and is settled in the
  // loop below. Any other kind that AllHostileKinds returns needs an entry, since kinds.at throws
  // for a missing one.
  const std::map<test::HostileKind, std::string> kinds{
      {test::HostileKind::FIFO, "a FIFO"},
      {test::HostileKind::DIRECTORY, "a directory"},
      {test::HostileKind::SYMLINK, "a symbolic link"},
      {test::HostileKind::SOCKET, "a socket"}};
  std::map<std::string, std::string> causes;  // name -> what its report must say
  // Starting at 10 keeps these names apart from id 1, the regular file that is also handed to
  // MakeHostileEntry as the target.
  int id = 10;
  for (test::HostileKind kind : test::AllHostileKinds()) {
    const std::string name = BitmapFileName(id++);
    const std::string path = store_ + "/" + name;
    test::MakeHostileEntry(kind, path, store_ + "/" + BitmapFileName(1));
    // The expectation comes from trying the file, not from its mode bits. An empty cause marks an
    // entry that must be delivered and not reported.
    if (kind == test::HostileKind::UNREADABLE) {
      causes[name] = test::ReadableRegularFile(path) ? "" : "not readable";
    } else {
      causes[name] = "not a regular file: " + kinds.at(kind);
    }
  }
  auto manager = DirectoryFileManager::Create(store_);
  auto batches = Recover(*manager);
  manager->shutdown();
  ASSERT_EQ(batches.size(), 1u);
  std::set<std::string> delivered;
  for (const auto& file : batches[0].files)
    delivered.insert(fs::path(file.getFileName()).filename());
  const auto reports = Reports();
  for (const auto& entry : causes) {
    const std::string& name = entry.first;  // clang 14 lambdas cannot capture a structured binding
    const std::string& cause = entry.second;
    SCOPED_TRACE(name);
    EXPECT_EQ(delivered.count(name), cause.empty() ? 1u : 0u);
    // Name and cause must stand in the same message, so a cause reported for one entry cannot
    // satisfy the check for another.
    const bool reported = std::any_of(reports.begin(), reports.end(), [&](const std::string& r) {
      return r.find(name) != std::string::npos && r.find(cause) != std::string::npos;
    });
    EXPECT_EQ(reported, !cause.empty());
  }
  EXPECT_TRUE(delivered.count(BitmapFileName(1)));
}

// The storage knows its files by absolute, resolved paths; a relative store directory or one
// behind a symbolic link must still give those names.
TEST_F(FileManagerTest, FileNamesAreAbsoluteAndResolvedWhateverTheDirectoryGiven) {
  fs::create_directories(store_);
  Touch(BitmapFileName(3));
  fs::create_directory_symlink(store_, root_ + "/link");
  // canonical also resolves links above the store, so the expected name holds where the temporary
  // directory is itself behind a link.
  const std::string resolved = fs::canonical(store_).string() + "/" + BitmapFileName(3);
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It is changed so that the relative names
  // below lead to the store, and set back at the end because TearDown deletes this directory.
  fs::current_path(root_);
  for (const std::string& given :
       {std::string("store"), std::string("link"), std::string("./store/")}) {
    SCOPED_TRACE(given);
    auto manager = DirectoryFileManager::Create(given);
    auto batches = Recover(*manager);
    manager->shutdown();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].files.size(), 1u);
    EXPECT_EQ(batches[0].files[0].getFileName(), resolved);
  }
  fs::current_path(previous);
}

// Skipping 4 of 10 files leaves 6, and the first of them is the one at index 4 of the full
// listing. The comparison relies on both recoveries listing the files in the same order.
TEST_F(FileManagerTest, FromSkipsTheFirstFiles) {
  fs::create_directories(store_);
  for (int id = 1; id <= 10; ++id) Touch(BitmapFileName(id));
  auto manager = DirectoryFileManager::Create(store_);
  auto all = Recover(*manager);
  auto rest = Recover(*manager, 4);
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_EQ(rest[0].files.size(), 6u);
  EXPECT_EQ(rest[0].files.front(), all[0].files[4]);
  manager->shutdown();
}

// The "running" file in the store carries the state from one manager to the next: it exists while
// a manager is open, shutdown removes it, and a manager that finds it at creation asks for
// validation. The three managers are therefore opened strictly one after another.
TEST_F(FileManagerTest, ValidateIsSetAfterARunThatDidNotEndInOrder) {
  fs::create_directories(store_);
  Touch(BitmapFileName(1));
  auto first = DirectoryFileManager::Create(store_);
  EXPECT_FALSE(first->validate());
  EXPECT_TRUE(fs::exists(store_ + "/running"));
  first.reset();  // no orderly shutdown, as if the process was killed

  auto second = DirectoryFileManager::Create(store_);
  EXPECT_TRUE(second->validate());
  auto batches = Recover(*second);
  EXPECT_TRUE(batches.back().validate);
  second->shutdown();
  // A repeated shutdown must do no harm.
  second->shutdown();
  EXPECT_FALSE(fs::exists(store_ + "/running"));

  // The second manager ended in order, so its own need for validation must not pass on to the
  // third.
  auto third = DirectoryFileManager::Create(store_);
  EXPECT_FALSE(third->validate());
  third->shutdown();
}

}  // namespace
}  // namespace kestrin::iface::filemanageri
