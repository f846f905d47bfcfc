#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "block_allocator.h"
#include "interfaces/thread_annotations.h"
#include "unique_fd.h"

namespace kestrin::dovrel::quon {

// One POSIX shared-memory segment of this process, mapped read-write, and the allocator of its
// blocks. Offsets count from the start of the segment. Freed blocks stay mapped and backed up to
// the warm bound; the pages beyond it are punched out of the segment, which gives them back to
// the operating system.
//
// The segment's name is removed by unlink() (or by the destructor, if nobody did); the mapping
// goes with the object, that is with the last shared handle: the service's and those of the
// memory handles that hold a block. Only the process that created the segment may allocate in
// it or remove its name; a forked child sees ownedByThisProcess() false.
// Thread-safe: all operations may be called from any thread.
class SharedSegment {
 public:
  // Creates and maps the segment, removing a stale one of the same name (CreateOwnedSegment).
  static std::shared_ptr<SharedSegment> Create(const std::string& name, std::int64_t size,
                                               std::int64_t warmBound);
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  const std::string& name() const { return name_; }
  std::int64_t size() const { return size_; }
  bool ownedByThisProcess() const;

  // A block of at least `size` bytes; nothing when the segment has no room or size < 1.
  std::optional<Extent> allocate(std::int64_t size);
  // REQUIRES: block came from allocate() of this segment and was not released yet.
  void release(const Extent& block);
  void setWarmBound(std::int64_t warmBound);
  // Gives back up to about `atMost` bytes (whole pages) of the freed memory that is still backed,
  // from the highest offsets down; the warm bound stays. Returns the bytes given back.
  std::int64_t giveBack(std::int64_t atMost);
  // The address of the byte at offset in this process.
  void* address(std::int64_t offset) const { return static_cast<char*>(base_) + offset; }

  // Removes the segment's name (once); the mapping stays. No-op in a forked child.
  void unlink();

  std::int64_t bytesInUse() const;
  std::int64_t warmBytes() const;

 private:
  SharedSegment(std::string name, std::int64_t size, std::int64_t warmBound, UniqueFd fd,
                void* base);
  void discard(std::int64_t offset, std::int64_t length) REQUIRES(mutex_);

  const std::string name_;
  const std::int64_t size_;
  const pid_t creator_;
  const UniqueFd fd_;  // holds the flock that marks the segment as owned by a live process
  void* const base_;
  mutable Mutex mutex_;
  BlockAllocator allocator_ GUARDED_BY(mutex_);
  bool unlinked_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestrin::dovrel::quon
