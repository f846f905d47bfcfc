// The owner's start and end on the real services: a store and a runtime directory of its own
// under a temporary directory, the embedded administration server and libquon.so.

#include "quon/unit_owner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "storage/i_bitmap_storage.h"
#include "subprocess/subprocess.h"
#include "support/shared_bitmap_memory.h"
#include "tolmi/embedded_admin_server.h"
#include "wem/wem.h"

namespace kestrin::dovrel::quon {
namespace {

namespace fs = std::filesystem;
using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::IBitmap;
using iface::quoni::IQuon;
using iface::quoni::OpenMode;
using ::testing::HasSubstr;

constexpr int kSize = 64 * 1024;
constexpr const char* kMarker = iface::filemanageri::DirectoryFileManager::kRunningMarker;

class UnitOwnerTest : public ::testing::Test {
 protected:
  UnitOwnerTest() {
    char pattern[] = "/tmp/quon-owner-XXXXXX";
    root_ = mkdtemp(pattern);
    settings_.emplace(settingsFor(root_ + "/store"));
    iface::tolmi::EmbeddedAdminServer::Instance()->reset();
    wem::setStandardErrorSink(false);
  }
  ~UnitOwnerTest() override {
    wem::setStandardErrorSink(true);
    settings_.reset();
    fs::remove_all(root_);
  }

  // Only the store differs between calls; the runtime directory stays root_/run. BadStoreTest
  // depends on that, since the owner it starts last must cope with whatever the failed one left
  // there.
  Settings settingsFor(const std::string& store) const {
    Settings settings = Settings::Defaults();
    settings.storeDirectory = store;
    settings.runtimeDirectory = root_ + "/run";
    settings.sharedMemorySize = std::int64_t{64} << 20;
    settings.sharedMemoryWarmBytes = std::int64_t{16} << 20;
    settings.syncWrites = false;
    settings.ripUnitId = "rip1";
    return settings;
  }
  std::string marker() const { return root_ + "/store/" + kMarker; }

  // A new bitmap of this unit whose byte i is (seed + i), written through the owner's mapping.
  // `beforeStore`, when given, runs with the bitmap's id before anything of it is stored.
  static std::shared_ptr<IBitmap> store(UnitOwner& owner, unsigned char seed, int* bitmapId,
                                        const std::function<void(int)>& beforeStore = {}) {
    BitmapInfo info;
    info.setSize(kSize);
    std::string unit;
    std::shared_ptr<IBitmap> bitmap = owner.quon().createBitmap(info, *bitmapId, unit);
    if (beforeStore) beforeStore(*bitmapId);
    BitmapData data = bitmap->open(OpenMode::WRITE);
    auto* bytes = static_cast<unsigned char*>(owner.memory().address(data.getOffset(), kSize));
    for (int i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
    bitmap->close();
    return bitmap;
  }
  // A job of `pages` bitmaps as a job makes them: each named by the job's mark before it is
  // stored, then all made persistent, then the job commits. Returns their ids.
  static std::vector<int> commitJob(UnitOwner& owner, int pages, unsigned char seed) {
    std::unique_ptr<JobMark> mark = owner.beginJob();
    std::vector<std::shared_ptr<IBitmap>> handles;
    std::vector<int> ids(static_cast<std::size_t>(pages));
    for (int& id : ids) {
      handles.push_back(store(owner, seed, &id, [&mark](int named) { mark->add(named); }));
    }
    iface::tolmi::EmbeddedAdminServer::Instance()->persist("rip1", ids);
    mark->commit();
    return ids;
  }
  static bool readsBack(UnitOwner& owner, int bitmapId, unsigned char seed) {
    std::shared_ptr<IBitmap> bitmap = owner.quon().attach(bitmapId, "");
    if (!bitmap) return false;
    BitmapData data = bitmap->open(OpenMode::READ);
    auto* bytes =
        static_cast<const unsigned char*>(owner.memory().address(data.getOffset(), kSize));
    bool same = data.getSize() == kSize;
    for (int i = 0; same && i < kSize; ++i) same = bytes[i] == static_cast<unsigned char>(seed + i);
    bitmap->close();
    return same;
  }

  std::string root_;
  // Optional because the settings need root_, which is known only in the constructor's body.
  std::optional<ScopedSettings> settings_;
};

TEST_F(UnitOwnerTest, APersistentBitmapSurvivesAStopAndASecondStart) {
  int id = 0;
  {
    UnitOwner owner;
    EXPECT_EQ(owner.storeDirectory(), fs::canonical(root_ + "/store").string());
    EXPECT_FALSE(owner.recoveryValidated());
    EXPECT_EQ(IQuon::GetServer().get(), &owner.quon());
    EXPECT_EQ(owner.memory().name(), SharedBitmapMemory::segmentName());
    EXPECT_TRUE(fs::exists(marker()));
    std::shared_ptr<IBitmap> bitmap = store(owner, 7, &id);
    // Persisted while the handle is held; the release after it is what lets stop() disconnect
    // within its deadline.
    iface::tolmi::EmbeddedAdminServer::Instance()->persist("rip1", {id});
    bitmap.reset();

    owner.stop();
    EXPECT_EQ(IQuon::GetServer(), nullptr);
    EXPECT_TRUE(SharedBitmapMemory::segmentName().empty());
    EXPECT_FALSE(fs::exists(marker()));
    owner.stop();  // does nothing once stopped
  }
  UnitOwner again;
  EXPECT_FALSE(again.recoveryValidated());
  // The first owner's mapping is gone, so the bytes have to come from the store.
  EXPECT_TRUE(readsBack(again, id, 7));
}

TEST_F(UnitOwnerTest, AnUnorderlyStopLeavesTheMarkerAndTheDestructorEndsInOrder) {
  {
    UnitOwner owner;
    // end() skips the file manager's shutdown() here, and the destructor then returns at once
    // because the stage is STOPPED, so the marker stays for the next start.
    owner.stop(/*orderly=*/false);
    EXPECT_EQ(IQuon::GetServer(), nullptr);
    EXPECT_TRUE(fs::exists(marker()));
  }
  {
    UnitOwner owner;
    EXPECT_TRUE(owner.recoveryValidated());
  }  // no stop(): the destructor ends it in order
  EXPECT_EQ(IQuon::GetServer(), nullptr);
  EXPECT_FALSE(fs::exists(marker()));
  UnitOwner third;
  EXPECT_FALSE(third.recoveryValidated());
}

TEST_F(UnitOwnerTest, AStopWithAHandleAttachedFailsAtItsDeadlineAndALaterStopCompletesIt) {
  UnitOwnerDeadlines deadlines;
  // Not a multiple of 1000, so Describe() puts "300 ms" in the message; 2000 would read "2 s".
  deadlines.disconnect = std::chrono::milliseconds(300);
  UnitOwner owner(deadlines);
  int id = 0;
  std::shared_ptr<IBitmap> held = store(owner, 1, &id);

  const auto begin = std::chrono::steady_clock::now();
  try {
    owner.stop();
    FAIL() << "stop() returned with a handle attached";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("did not disconnect from " + owner.storeDirectory() +
                                    " within 300 ms: bitmaps are still attached"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - begin, deadlines.disconnect);
  // end() returned false before it reached unregisterServer() and shutdown(), so the registration
  // and the marker both remain.
  EXPECT_NE(IQuon::GetServer(), nullptr);  // still registered
  EXPECT_TRUE(fs::exists(marker()));

  // The release lets the pending disconnect finish; stop() waits for that same one again.
  held.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool stopped = false;
  // A failed stop() blocks for up to 300 ms on the pending disconnect, so the loop does not spin;
  // the 60 seconds bound a disconnect that never completes.
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    try {
      owner.stop();
      stopped = true;
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(IQuon::GetServer(), nullptr);
  EXPECT_FALSE(fs::exists(marker()));
}

// The null check comes before start(), so no file manager is created and the store directory never
// appears.
TEST_F(UnitOwnerTest, AnEmptyServerIsRefused) {
  EXPECT_THROW(UnitOwner(std::shared_ptr<IQuonServer>()), std::invalid_argument);
  EXPECT_FALSE(fs::exists(root_ + "/store"));
}

// A store the owner cannot start on: where it lies under root, what makes it so (returning a
// descriptor to close at the end, or -1), the cause the error must name, and whether the file
// manager got as far as writing its marker, which the failed start must then leave.
struct BadStore {
  const char* name;
  const char* store;
  std::function<int(const std::string& root)> prepare;
  const char* cause;
  bool leavesMarker;
};
void PrintTo(const BadStore& bad, std::ostream* out) { *out << bad.name; }

class BadStoreTest : public UnitOwnerTest, public ::testing::WithParamInterface<BadStore> {
 protected:
  // Runs before the base destructor, so the lock is dropped before the tree is removed.
  ~BadStoreTest() override {
    if (held_ >= 0) ::close(held_);
  }
  int held_ = -1;
};

TEST_P(BadStoreTest, TheStartFailsNamingTheStoreAndLeavesNothingRunning) {
  const BadStore& bad = GetParam();
  const std::string directory = root_ + "/" + bad.store;
  held_ = bad.prepare(root_);
  {
    // Replaces the fixture's settings for this block only; the owner after it starts on
    // root_/store again.
    ScopedSettings scoped(settingsFor(directory));
    try {
      // The constructor throws, so ~UnitOwner() does not run; the constructor's own catch block
      // has to undo the partial start.
      UnitOwner owner;
      FAIL() << "the owner started on " << directory;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(directory));
      EXPECT_THAT(e.what(), HasSubstr(bad.cause));
    }
    EXPECT_EQ(IQuon::GetServer(), nullptr);
    EXPECT_TRUE(SharedBitmapMemory::segmentName().empty());
    // The failed start ends with orderly false, which leaves a marker already written. Below a
    // regular file, exists() gives false rather than throwing, since "not a directory" counts as
    // not found.
    EXPECT_EQ(fs::exists(directory + "/" + kMarker), bad.leavesMarker);
  }
  // The server's mutex, the registry and the shared memory are free for the next owner.
  UnitOwner owner;
  int id = 0;
  std::shared_ptr<IBitmap> bitmap = store(owner, 3, &id);
  EXPECT_GT(id, 0);
}

int MakeFile(const std::string& path) {
  std::ofstream(path) << "not a store";
  return -1;
}

// Takes the store's lock as another running server holds it; the descriptor keeps it.
int HoldStoreLock(const std::string& directory) {
  fs::create_directories(directory);
  // flock() belongs to the open file description, so this lock also keeps out a second open of the
  // file within this same process.
  const int fd = ::open((directory + "/LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  return fd;
}

// Only the held store leaves a marker: start() creates the file manager before it connects to the
// storage, while the other two cases fail on the path itself. The names become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Stores, BadStoreTest,
    ::testing::Values(BadStore{"BelowARegularFile", "file/store",
                               [](const std::string& root) { return MakeFile(root + "/file"); },
                               "Not a directory", false},
                      BadStore{"ARegularFile", "file",
                               [](const std::string& root) { return MakeFile(root + "/file"); },
                               "Not a directory", false},
                      BadStore{
                          "HeldByAnotherServer", "held",
                          [](const std::string& root) { return HoldStoreLock(root + "/held"); },
                          "is in use by process", true}),
    [](const ::testing::TestParamInfo<BadStore>& param) { return std::string(param.param.name); });

// A job of the owner program killed at a point of its commit; what a start after it keeps.
struct KilledJob {
  const char* name;
  const char* killAt;  // the child's KILL_AT
  bool kept;           // the job's pages are there after the next start
};
void PrintTo(const KilledJob& job, std::ostream* out) { *out << job.name; }

class KilledJobTest : public UnitOwnerTest, public ::testing::WithParamInterface<KilledJob> {
 protected:
  // Runs the owner program on this test's store until it ends; the ids it printed, and its
  // exit status (128 + the signal that ended it) in *ended.
  std::vector<int> runChild(const char* killAt, int* ended) const {
    const std::string out = root_ + "/child.out";
    process::SpawnOptions options;
    options.argv = {QUON_OWNER_JOB_CHILD, "3", killAt};
    options.environment = std::vector<std::string>{"QUON_STORE=" + root_ + "/store",
                                                   "QUON_RUNTIME_DIR=" + root_ + "/run",
                                                   "QUON_SHM_SIZE=64M",
                                                   "QUON_SHM_WARM=16M",
                                                   "QUON_SYNC=0",
                                                   "QUON_RIP_UNIT=rip1"};
    options.redirects = {process::Redirect::File(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC)};
    options.ownProcessGroup = false;
    process::Subprocess child(options);
    const std::optional<int> status = child.waitFor(std::chrono::seconds(120));
    if (status) {
      *ended = *status;
    } else {
      child.signal(SIGKILL);
      *ended = child.wait();
      ADD_FAILURE() << "the owner program did not end within 120 s";
    }
    std::ifstream printed(out);
    std::vector<int> ids;
    for (int id = 0; printed >> id;) ids.push_back(id);
    return ids;
  }
};

// The owner finishes what a killed job left before its recovery, whatever program ran the job:
// the pages of a job killed before its commit are gone, those of a job killed after its commit
// record stay, and the pages of the jobs before and of no job stay in either case.
TEST_P(KilledJobTest, TheNextStartKeepsACommittedJobAndRemovesAnUnfinishedOne) {
  const KilledJob& job = GetParam();
  std::vector<int> before;
  int loose = 0;
  {
    UnitOwner owner;
    before = commitJob(owner, 2, 40);
    std::shared_ptr<IBitmap> bitmap = store(owner, 50, &loose);  // a bitmap of no job
    iface::tolmi::EmbeddedAdminServer::Instance()->persist("rip1", {loose});
    bitmap.reset();
    owner.stop();
  }
  int ended = 0;
  const std::vector<int> killed = runChild(job.killAt, &ended);
  ASSERT_EQ(ended, 128 + SIGKILL);
  ASSERT_EQ(killed.size(), 3u);

  iface::tolmi::EmbeddedAdminServer::Instance()->reset();
  UnitOwner owner;
  const UnfinishedJobs& jobs = owner.unfinishedJobs();
  // The child's pages have no thumbnail step: each one's store reaches the disk with its job's
  // commit, so a job killed before it leaves only temporary files, which the open removes, and
  // nothing for the start to remove.
  EXPECT_TRUE(jobs.removedIds.empty()) << jobs.removedIds.front();
  EXPECT_EQ(jobs.committedIds, job.kept ? killed : std::vector<int>{});
  EXPECT_TRUE(jobs.unprovenMarks.empty());
  for (int id : before) EXPECT_TRUE(readsBack(owner, id, 40)) << id;
  EXPECT_TRUE(readsBack(owner, loose, 50));
  for (int id : killed) {
    EXPECT_EQ(fs::exists(root_ + "/store/" + BitmapFileName(id)), job.kept) << id;
  }
  // No mark and no temporary file is left.
  for (const auto& entry : fs::directory_iterator(root_ + "/store")) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, KilledJobTest,
                         ::testing::Values(KilledJob{"BeforeItsCommit", "stored", false},
                                           KilledJob{"AfterItsCommitRecord", "recorded", true}),
                         [](const ::testing::TestParamInfo<KilledJob>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kestrin::dovrel::quon
