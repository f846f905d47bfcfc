/*
 * Answers queries about shared memory from the segment in force in this process, giving an empty
 * name or zero when there is none. segmentNameFor() reads the published name instead, so it also
 * serves processes without a segment.
 */
#include "support/shared_bitmap_memory.h"

#include <memory>

#include "segment_name.h"
#include "shared_memory_service.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {

std::string SharedBitmapMemory::segmentName() {
  auto segment = CurrentSegmentOfThisProcess();
  return segment ? segment->name() : std::string();
}

std::int64_t SharedBitmapMemory::segmentSize() {
  auto segment = CurrentSegmentOfThisProcess();
  return segment ? segment->size() : 0;
}

std::int64_t SharedBitmapMemory::giveBackFreeMemory(std::int64_t atMost) {
  // The local pointer keeps the segment alive during the call, even if term() runs meanwhile.
  auto segment = CurrentSegmentOfThisProcess();
  return segment ? segment->giveBack(atMost) : 0;
}

std::string SharedBitmapMemory::segmentNameFor(const std::string& runtimeDirectory,
                                               const std::string& ripUnitId) {
  return PublishedSegmentName(runtimeDirectory, ripUnitId);
}

}  // namespace kestrin::dovrel::quon
