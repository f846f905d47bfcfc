/*
 * Places blocks in one mapped POSIX shared-memory segment and returns freed pages to the system.
 * Create() makes and maps the segment; allocate() and release() then work through allocator_ under
 * mutex_, and when the allocator lets free memory go it calls back into discard() under that same
 * lock. In a process other than the creator, allocate(), release(), giveBack() and unlink() do
 * nothing.
 */
#include "shared_segment.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "process_id.h"
#include "segment_file.h"
#include "wem/report.h"

namespace kestrin::dovrel::quon {
namespace {

std::int64_t pageSize() { return ::sysconf(_SC_PAGESIZE); }

}  // namespace

std::shared_ptr<SharedSegment> SharedSegment::Create(const std::string& name, std::int64_t size,
                                                     std::int64_t warmBound) {
  UniqueFd fd = CreateOwnedSegment(name, size);
  void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      fd.get(), 0);
  if (base == MAP_FAILED) {
    // Saved first, as shm_unlink() may change errno. No object owns the name yet, so it is removed
    // here.
    const int error = errno;
    ::shm_unlink(name.c_str());
    ThrowErrno("Cannot map shared memory " + name, error);
  }
  WEM_TRACE("SUPPORT", 2, "Created shared memory %s, size=%lld", name.c_str(),
            static_cast<long long>(size));
  return std::shared_ptr<SharedSegment>(
      new SharedSegment(name, size, warmBound, std::move(fd), base));
}

// The callback keeps this, which stays valid because the object is neither copied nor moved.
SharedSegment::SharedSegment(std::string name, std::int64_t size, std::int64_t warmBound,
                             UniqueFd fd, void* base)
    : name_(std::move(name)),
      size_(size),
      creator_(CurrentProcessId()),
      fd_(std::move(fd)),
      base_(base),
      // The allocator calls back from its operations, which all run under mutex_.
      allocator_(size, pageSize(), warmBound,
                 [this](std::int64_t offset, std::int64_t length)
                     REQUIRES(mutex_) { discard(offset, length); }) {}

SharedSegment::~SharedSegment() {
  unlink();
  ::munmap(base_, static_cast<std::size_t>(size_));
}

bool SharedSegment::ownedByThisProcess() const { return creator_ == CurrentProcessId(); }

std::optional<Extent> SharedSegment::allocate(std::int64_t size) {
  // Checked before locking: a forked child gets a copy of mutex_ that a thread of the parent may
  // have held, and nobody would unlock it there.
  if (!ownedByThisProcess()) return std::nullopt;
  Locked lock(mutex_);
  return allocator_.allocate(size);
}

void SharedSegment::release(const Extent& block) {
  if (!ownedByThisProcess()) return;
  Locked lock(mutex_);
  allocator_.release(block);
}

void SharedSegment::setWarmBound(std::int64_t warmBound) {
  Locked lock(mutex_);
  allocator_.setWarmBound(warmBound);
}

std::int64_t SharedSegment::giveBack(std::int64_t atMost) {
  if (!ownedByThisProcess()) return 0;
  Locked lock(mutex_);
  const std::int64_t warm = allocator_.warmBytes();
  const std::int64_t bound = allocator_.warmBound();
  // Lowering the bound for a moment makes the allocator discard the excess: with 512 KiB warm and
  // atMost 128 KiB, it drops to 384 KiB. Restoring it brings no page back.
  allocator_.setWarmBound(std::max<std::int64_t>(0, warm - atMost));
  allocator_.setWarmBound(bound);
  return warm - allocator_.warmBytes();
}

void SharedSegment::unlink() {
  if (!ownedByThisProcess()) return;
  Locked lock(mutex_);
  // Later calls, the destructor's included, stop here and cannot remove a newer segment that took
  // the same name.
  if (std::exchange(unlinked_, true)) return;
  ::shm_unlink(name_.c_str());
}

std::int64_t SharedSegment::bytesInUse() const {
  Locked lock(mutex_);
  return allocator_.bytesInUse();
}

std::int64_t SharedSegment::warmBytes() const {
  Locked lock(mutex_);
  return allocator_.warmBytes();
}

// Under mutex_, so no block can be placed in the range while its pages go. The range lies in
// free memory; its contents are lost, which is what freed memory may do.
void SharedSegment::discard(std::int64_t offset, std::int64_t length) {
  if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) {
    return;
  }
  // Kept because madvise() may overwrite errno; the trace reports the first failure.
  const int fallocateError = errno;
  if (::madvise(address(offset), static_cast<std::size_t>(length), MADV_REMOVE) == 0) return;
  WEM_TRACE("SUPPORT", 1, "Cannot give back %lld bytes at offset %lld of shared memory %s: %s",
            static_cast<long long>(length), static_cast<long long>(offset), name_.c_str(),
            ErrnoMessage("fallocate", fallocateError).c_str());
}

}  // namespace kestrin::dovrel::quon
