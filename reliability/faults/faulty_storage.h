#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>

#include "interfaces/thread_annotations.h"
#include "storage/bitmap_storage_wrapper.h"

namespace kestrin::reliability {

// What the disk under a FaultyStorage does.
enum class StorageFault {
  NONE,          // works
  NO_SPACE,      // every write fails with ENOSPC, as on a full disk
  READ_ERROR,    // every read fails with EIO, as on a failing disk
  COMMIT_ERROR,  // every commit (closeFile of a writable file) fails with EIO, as a failing
                 // fsync does; the file is discarded and the stored bitmap stays
};

// The fault in force, shared by a FaultyStorage, the files it opened and the test that switches
// it; and a gate that holds the commits of one bitmap, as a disk whose sync takes as long as the
// test wants. Thread-safe.
class FaultSwitch {
 public:
  void inject(StorageFault fault) { fault_.store(fault); }
  StorageFault current() const { return fault_.load(); }
  void raised() { raised_.fetch_add(1); }
  int raisedCount() const { return raised_.load(); }

  // Commits of the bitmap wait in passCommitGate until releaseCommits().
  void holdCommits(int bitmapId) EXCLUDES(gateMutex_);
  void releaseCommits() EXCLUDES(gateMutex_);
  // Waits until a commit of the held bitmap waits at the gate; false after a generous deadline.
  bool waitForHeldCommit() EXCLUDES(gateMutex_);
  // Called by a commit of the bitmap before it runs.
  void passCommitGate(int bitmapId) EXCLUDES(gateMutex_);

 private:
  std::atomic<StorageFault> fault_{StorageFault::NONE};
  std::atomic<int> raised_{0};
  dovrel::quon::Mutex gateMutex_;
  std::condition_variable_any gateChanged_;
  std::optional<int> heldBitmap_ GUARDED_BY(gateMutex_);
  int waitingCommits_ GUARDED_BY(gateMutex_) = 0;
};

// The real storage with a disk that fails on command: the files it opens fail their reads,
// writes or commits with the error a failing disk gives (std::system_error naming the file and the
// cause, as the storage's own files do) while the switch says so, also files opened before the
// switch. Thread-safe as the target is.
class FaultyStorage final : public dovrel::quon::BitmapStorageWrapper {
 public:
  FaultyStorage(std::shared_ptr<dovrel::quon::IBitmapStorage> target,
                std::shared_ptr<FaultSwitch> faults);

  std::shared_ptr<dovrel::quon::IStorageFile> openBitmapFile(int bitmapId, bool durable,
                                                             bool forWriting) override;

 private:
  std::shared_ptr<FaultSwitch> faults_;
};

// The storage factory of the process (IBitmapStorage::Provider()) with the real storage behind a
// fault switch: install it with ScopedOverride.
dovrel::quon::IBitmapStorage::Factory FaultyStorageFactory(std::shared_ptr<FaultSwitch> faults);

}  // namespace kestrin::reliability
