/*
 * Ties a block of shared memory to the lifetime of a handle. allocate() remembers the segment it
 * took the block from, so release() returns the block to that same segment even after init() or
 * term() has replaced or retired the service's current one.
 */
#include "shared_memory_handle.h"

#include <utility>

#include "shared_memory_service.h"
#include "shared_segment.h"
#include "wem/report.h"

namespace kestrin::dovrel::quon {

SharedMemoryHandle::SharedMemoryHandle(std::shared_ptr<SharedMemoryService> service)
    : service_(std::move(service)) {}

SharedMemoryHandle::~SharedMemoryHandle() { release(); }

int SharedMemoryHandle::allocate(int size) {
  // Done before any check, so a failed allocation leaves the handle empty with a null address.
  release();
  if (size < 1) return -1;
  std::shared_ptr<SharedSegment> segment = service_->currentSegment();
  if (!segment) {
    WEM_TRACE("SUPPORT", 1, "No shared memory to allocate %d bytes from: it is not initialised",
              size);
    return -1;
  }
  std::optional<Extent> block = segment->allocate(size);
  if (!block) {
    WEM_TRACE("SUPPORT", 2, "Shared memory %s has no room for %d bytes", segment->name().c_str(),
              size);
    return -1;
  }
  block_ = *block;
  address_ = segment->address(block_.offset);
  segment_ = std::move(segment);
  // The cast loses nothing: checkSizes() limits the service's segments to 2^31 - 1 bytes.
  return static_cast<int>(block_.offset);
}

void SharedMemoryHandle::release() {
  if (!segment_) return;
  std::shared_ptr<SharedSegment> segment = std::exchange(segment_, nullptr);
  address_ = nullptr;
  segment->release(std::exchange(block_, Extent{}));
}

}  // namespace kestrin::dovrel::quon
