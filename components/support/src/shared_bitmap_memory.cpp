#include "support/shared_bitmap_memory.h"

#include <memory>

#include "segment_name.h"
#include "shared_memory_service.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {
namespace {

std::shared_ptr<SharedSegment> currentSegment() {
  auto service =
      std::dynamic_pointer_cast<SharedMemoryService>(ISharedMemoryHandle::Provider().get());
  return service ? service->currentSegment() : nullptr;
}

}  // namespace

std::string SharedBitmapMemory::segmentName() {
  auto segment = currentSegment();
  return segment ? segment->name() : std::string();
}

std::int64_t SharedBitmapMemory::segmentSize() {
  auto segment = currentSegment();
  return segment ? segment->size() : 0;
}

std::string SharedBitmapMemory::segmentNameFor(const std::string& runtimeDirectory,
                                               const std::string& ripUnitId) {
  return PublishedSegmentName(runtimeDirectory, ripUnitId);
}

}  // namespace kestrin::dovrel::quon
