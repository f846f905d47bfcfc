// Segments left by processes that died are removed by the next start of any process of the
// user, and only those; segment names cannot be taken first by another local user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "segment_file.h"
#include "segment_name.h"
#include "settings/settings.h"
#include "support/i_shared_memory_handle.h"
#include "support/shared_bitmap_memory.h"
#include "support_fixture.h"
#include "testing/deadlock_watchdog.h"

namespace kestrin::dovrel::quon {
namespace {

using testing::ChildProcess;
using testing::ParentLink;
using testing::SegmentExists;
using testing::TempDirectory;
using testing::TestSettings;

// A child with a runtime directory of its own that makes its segment, tells its name and waits.
std::unique_ptr<ChildProcess> SegmentOwner(const std::string& runtimeDirectory) {
  auto child = std::make_unique<ChildProcess>([runtimeDirectory](ParentLink& parent) {
    ScopedSettings settings(TestSettings(runtimeDirectory));
    ISharedMemoryHandle::init();
    parent.say(SharedBitmapMemory::segmentName());
    parent.listen();  // until killed
    return 0;
  });
  return child;
}

// An object in /dev/shm under the segments' prefix, removed at the end of the test.
struct PlantedEntry {
  std::string name;  // with the leading '/'
  ~PlantedEntry() {
    ::shm_unlink(name.c_str());
    ::unlink(("/dev/shm" + name).c_str());
  }
};

TEST(SegmentCleanupTest, OnlySegmentsOfThisUserWhoseOwnerIsGoneAreRemoved) {
  TempDirectory deadRuntime, liveRuntime, ownRuntime;
  // Both children are forked while this process runs one thread: a thread running during the
  // fork (the watchdog's) can hold a lock of the allocator that the child then waits for forever.
  auto dead = SegmentOwner(deadRuntime.path());
  auto live = SegmentOwner(liveRuntime.path());
  test::DeadlockWatchdog watchdog("the cleanup of gone owners' segments");
  const auto deadName = dead->listen();
  const auto liveName = live->listen();
  ASSERT_TRUE(deadName && liveName);
  dead->kill();

  const std::string tag = std::to_string(::getpid());
  // No owner record: not provably ours.
  PlantedEntry foreign{std::string(kSegmentPrefix) + "norecord-" + tag};
  {
    const int fd = ::shm_open(foreign.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3 * kSegmentRecordPage), 0);
    ::close(fd);
  }
  // A FIFO must not hang the cleanup.
  PlantedEntry fifo{std::string(kSegmentPrefix) + "fifo-" + tag};
  ASSERT_EQ(::mkfifo(("/dev/shm" + fifo.name).c_str(), 0600), 0);
  // The record of a live pid with another start time: that pid was reused, its owner is gone.
  PlantedEntry reused{std::string(kSegmentPrefix) + "reused-" + tag};
  {
    UniqueFd fd = CreateOwnedSegment(reused.name, 2 * kSegmentRecordPage);
    std::uint64_t startTime = 0;
    const std::int64_t at = SegmentRecordOffset(2 * kSegmentRecordPage) + 16;
    ASSERT_EQ(::pread(fd.get(), &startTime, sizeof startTime, at), 8);
    ++startTime;
    ASSERT_EQ(::pwrite(fd.get(), &startTime, sizeof startTime, at), 8);
  }  // closed: the lock is let go

  ScopedSettings settings(TestSettings(ownRuntime.path()));
  ISharedMemoryHandle::init();
  EXPECT_FALSE(SegmentExists(*deadName)) << "the killed owner's segment stays";
  EXPECT_FALSE(SegmentExists(reused.name));
  EXPECT_TRUE(SegmentExists(*liveName)) << "a live owner's segment was removed";
  EXPECT_TRUE(SegmentExists(foreign.name));
  struct stat info {};
  EXPECT_EQ(::lstat(("/dev/shm" + fifo.name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ISharedMemoryHandle::term();
}

// A unit restarts after a SIGKILL while another process starts: that process's sweep locks the
// killed unit's segment for a moment to remove it. The restarting unit must not take that lock
// for a live owner's. A lock that stays (a process that inherited the segment) still refuses.
TEST(SegmentCleanupTest, AGoneOwnersSegmentLockedByAnotherStartingProcessDoesNotStopARestart) {
  struct Case {
    const char* name;
    bool heldThroughout;
  };
  for (const Case& c : {Case{"locked for a moment by a sweep", false},
                        Case{"locked by a process that stays", true}}) {
    SCOPED_TRACE(c.name);
    TempDirectory runtime;
    // The other process's sweep: it locks the segment, and a moment later removes it and lets go.
    // The sweep of a test process running beside this one may lock or remove the killed unit's
    // segment first; then the case starts again with a new unit.
    std::optional<std::string> segment;
    UniqueFd sweep;
    for (int attempt = 0; attempt < 20 && !sweep.valid(); ++attempt) {
      auto killed = SegmentOwner(runtime.path());
      segment = killed->listen();
      ASSERT_TRUE(segment);
      killed->kill();
      UniqueFd fd(::shm_open(segment->c_str(), O_RDWR, 0));
      if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) sweep = std::move(fd);
    }
    ASSERT_TRUE(sweep.valid()) << "other processes' sweeps took every killed unit's segment";
    std::thread sweeper;
    if (!c.heldThroughout) {
      sweeper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::shm_unlink(segment->c_str());
        sweep.reset();
      });
    }
    ScopedSettings settings(TestSettings(runtime.path()));
    if (c.heldThroughout) {
      try {
        ISharedMemoryHandle::init();
        ADD_FAILURE() << "took over a segment that a running process holds";
        ISharedMemoryHandle::term();
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(*segment + " is in use by another live process"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_TRUE(SegmentExists(*segment));
      ::shm_unlink(segment->c_str());
    } else {
      EXPECT_NO_THROW(ISharedMemoryHandle::init());
      sweeper.join();
      EXPECT_FALSE(SegmentExists(*segment));
      EXPECT_NE(SharedBitmapMemory::segmentName(), *segment);
      ISharedMemoryHandle::term();
    }
  }
}

TEST(SegmentNameTest, NamesAreUnpredictableAndPublishedInThePrivateRuntimeDirectory) {
  TempDirectory runtime;
  ScopedSettings settings(TestSettings(runtime.path()));
  const std::string prefix = SegmentPrefixFor(runtime.path(), "unitA");
  // Another user who knows the directory and the unit creates the names it can derive.
  PlantedEntry squatted{prefix};
  PlantedEntry zeros{prefix + ".0000000000000000"};
  for (const auto* entry : {&squatted, &zeros}) {
    const int fd = ::shm_open(entry->name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ISharedMemoryHandle::init();
  const std::string first = SharedBitmapMemory::segmentName();
  EXPECT_EQ(first.rfind(prefix + ".", 0), 0u) << first;
  EXPECT_NE(first, zeros.name);
  EXPECT_EQ(SharedBitmapMemory::segmentNameFor(runtime.path(), "unitA"), first);
  for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  ISharedMemoryHandle::term();
  EXPECT_EQ(SharedBitmapMemory::segmentNameFor(runtime.path(), "unitA"), "");
  ISharedMemoryHandle::init();
  EXPECT_NE(SharedBitmapMemory::segmentName(), first);
  ISharedMemoryHandle::term();
}

TEST(SegmentNameTest, ARuntimeDirectoryOthersCanWriteIntoIsRefusedSayingWhatToDo) {
  TempDirectory root;
  const std::string open = root.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string link = root.path() + "/link";
  ASSERT_EQ(::symlink(root.path().c_str(), link.c_str()), 0);
  for (const std::string& directory : {open, link}) {
    ScopedSettings settings(TestSettings(directory));
    try {
      ISharedMemoryHandle::init();
      ADD_FAILURE() << "used " << directory;
      ISharedMemoryHandle::term();
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(directory), std::string::npos) << message;
      EXPECT_NE(message.find("--runtime-dir"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace kestrin::dovrel::quon
