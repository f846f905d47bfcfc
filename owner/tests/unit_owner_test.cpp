// The owner's start and end on the real services: a store and a runtime directory of its own
// under a temporary directory, the embedded administration server and libquon.so.

#include "quon/unit_owner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "settings/settings.h"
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

// Gives each test a fresh root directory and settings that point into it. Owners are locals of the
// test body and are therefore gone before the destructor drops the settings and deletes the tree.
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
  static std::shared_ptr<IBitmap> store(UnitOwner& owner, unsigned char seed, int* bitmapId) {
    BitmapInfo info;
    info.setSize(kSize);
    std::string unit;
    // Fills in *bitmapId. The returned handle stays attached until the caller drops it, and stop()
    // cannot finish before then.
    std::shared_ptr<IBitmap> bitmap = owner.quon().createBitmap(info, *bitmapId, unit);
    BitmapData data = bitmap->open(OpenMode::WRITE);
    auto* bytes = static_cast<unsigned char*>(owner.memory().address(data.getOffset(), kSize));
    // The cast wraps at 256: with seed 7, byte 248 is 255 and byte 249 is 0.
    for (int i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
    bitmap->close();
    return bitmap;
  }
  // False when the bitmap cannot be attached, has another size or differs in a byte. The handle is
  // local, so it does not hold up a later stop().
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

}  // namespace
}  // namespace kestrin::dovrel::quon
