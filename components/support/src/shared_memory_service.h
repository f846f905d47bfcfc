#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/thread_annotations.h"
#include "shared_segment.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {

// The real shared bitmap memory of the process: one segment, named after the runtime directory
// and the RIP unit of the settings in force at init() with a random part, and published in the
// runtime directory (segment_name.h). Before it creates one, init() removes the segments of this
// user whose owners are gone (RemoveSegmentsOfGoneOwners), and refuses when a live process owns
// the segment published for the same runtime directory and unit.
//
// init() creates the segment (idempotent while the settings name the same segment of the same
// size; with other settings it retires the current segment as term() does and creates the new
// one). term() retires it: its name is removed at once, its mapping when the last block held by
// a handle is freed. The destructor retires a segment that term() did not.
// Thread-safe: every operation may be called from any thread.
class SharedMemoryService final : public ISharedMemoryHandle::Service,
                                  public std::enable_shared_from_this<SharedMemoryService> {
 public:
  SharedMemoryService() = default;
  ~SharedMemoryService() override;
  SharedMemoryService(const SharedMemoryService&) = delete;
  SharedMemoryService& operator=(const SharedMemoryService&) = delete;

  // Throws std::invalid_argument for a size outside 1 .. 2^31-1 or a negative warm bound,
  // std::runtime_error / std::system_error when the segment cannot be created.
  void init() override;
  void term() override;
  std::shared_ptr<ISharedMemoryHandle> createHandle() override;

  // The segment in force in this process; null before init(), after term() and in a forked
  // child of the process that made it.
  std::shared_ptr<SharedSegment> currentSegment() const;

 private:
  // Withdraws the published name and removes the segment's name.
  void retire() REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::shared_ptr<SharedSegment> segment_ GUARDED_BY(mutex_);
  std::string runtimeDirectory_ GUARDED_BY(mutex_);  // where segment_ is published
  std::string ripUnitId_ GUARDED_BY(mutex_);
};

// The segment of the SharedMemoryService installed as this process's shared-memory service
// (currentSegment()); null when another service is installed or it has no segment in force.
std::shared_ptr<SharedSegment> CurrentSegmentOfThisProcess();

}  // namespace kestrin::dovrel::quon
