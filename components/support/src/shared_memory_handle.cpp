#include "shared_memory_handle.h"

#include <utility>

#include "shared_memory_service.h"
#include "shared_segment.h"
#include "support_trace.h"

namespace kestrin::dovrel::quon {
namespace {

constexpr const char* kAllocateOperation = "kestrin::dovrel::quon::SharedMemoryHandle::allocate";

}  // namespace

SharedMemoryHandle::SharedMemoryHandle(std::shared_ptr<SharedMemoryService> service)
    : service_(std::move(service)) {}

SharedMemoryHandle::~SharedMemoryHandle() { release(); }

int SharedMemoryHandle::allocate(int size) {
  release();
  if (size < 1) return -1;
  std::shared_ptr<SharedSegment> segment = service_->currentSegment();
  if (!segment) {
    SUPPORT_TRACE(1, kAllocateOperation,
                  "No shared memory to allocate %d bytes from: it is not initialised", size);
    return -1;
  }
  std::optional<Extent> block = segment->allocate(size);
  if (!block) {
    SUPPORT_TRACE(2, kAllocateOperation, "Shared memory %s has no room for %d bytes",
                  segment->name().c_str(), size);
    return -1;
  }
  block_ = *block;
  address_ = segment->address(block_.offset);
  segment_ = std::move(segment);
  return static_cast<int>(block_.offset);
}

void SharedMemoryHandle::release() {
  if (!segment_) return;
  std::shared_ptr<SharedSegment> segment = std::exchange(segment_, nullptr);
  address_ = nullptr;
  segment->release(std::exchange(block_, Extent{}));
}

}  // namespace kestrin::dovrel::quon
