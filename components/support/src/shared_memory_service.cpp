/*
 * Keeps one segment for the process in step with the settings and hands it to handles and views.
 * When init() cannot keep the current segment, it retires it, clears away what dead processes
 * left, creates a new one and publishes its name, in that order. The mutex guards the segment
 * together with the directory and unit it was published under, which are needed to withdraw the
 * name after the settings have changed.
 */
#include "shared_memory_service.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "segment_file.h"
#include "segment_name.h"
#include "settings/settings.h"
#include "shared_memory_handle.h"
#include "support/shared_bitmap_memory.h"
#include "wem/report.h"

namespace kestrin::dovrel::quon {
namespace {

void checkSizes(const Settings& settings) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
  if (settings.sharedMemorySize < 1 || settings.sharedMemorySize > kLargest) {
    throw std::invalid_argument(
        "sharedMemorySize must lie between 1 and " + std::to_string(kLargest) +
        " bytes (offsets are signed 32-bit), got " + std::to_string(settings.sharedMemorySize));
  }
  if (settings.sharedMemoryWarmBytes < 0) {
    throw std::invalid_argument("sharedMemoryWarmBytes must not be negative, got " +
                                std::to_string(settings.sharedMemoryWarmBytes));
  }
}

}  // namespace

SharedMemoryService::~SharedMemoryService() { retire(); }

void SharedMemoryService::init() {
  const Settings settings = CurrentSettings();
  // Checked before anything is touched, so invalid sizes leave the current segment in force.
  checkSizes(settings);
  const std::string prefix = SegmentPrefixFor(settings.runtimeDirectory, settings.ripUnitId);
  Locked lock(mutex_);
  // In a forked child this is the parent's segment: the child just drops its reference, without
  // going through retire().
  if (segment_ && !segment_->ownedByThisProcess()) segment_.reset();
  // The random end of the name is left out of the comparison. With equal prefix and size the
  // segment stays, and only the warm bound is updated.
  if (segment_ && segment_->name().rfind(prefix + ".", 0) == 0 &&
      segment_->size() == settings.sharedMemorySize) {
    segment_->setWarmBound(settings.sharedMemoryWarmBytes);
    return;
  }
  retire();
  // Segments of processes of this user that died, whatever their runtime directory.
  RemoveSegmentsOfGoneOwners();
  // A live owner of this runtime directory and unit keeps its segment; a dead one's goes.
  const std::string published = PublishedSegmentName(settings.runtimeDirectory, settings.ripUnitId);
  // Throws when a live process owns the published segment, before its published name could be
  // overwritten. The former segment of this service is already retired by then.
  if (!published.empty()) RemoveSegmentIfStale(published);
  auto segment = SharedSegment::Create(NewSegmentName(prefix), settings.sharedMemorySize,
                                       settings.sharedMemoryWarmBytes);
  PublishSegmentName(settings.runtimeDirectory, settings.ripUnitId, segment->name());
  // Set only after publishing succeeded; if that throws, the service is left without a segment.
  segment_ = std::move(segment);
  runtimeDirectory_ = settings.runtimeDirectory;
  ripUnitId_ = settings.ripUnitId;
}

void SharedMemoryService::term() {
  Locked lock(mutex_);
  if (!segment_) return;
  const std::string name = segment_->name();
  retire();
  WEM_TRACE("SUPPORT", 2, "Removed shared memory %s", name.c_str());
}

void SharedMemoryService::retire() {
  if (!segment_) return;
  // A forked child must leave the published name alone, since clients still find the parent's
  // segment by it.
  if (segment_->ownedByThisProcess()) {
    WithdrawSegmentName(runtimeDirectory_, ripUnitId_, segment_->name());
  }
  segment_->unlink();
  segment_.reset();
}

std::shared_ptr<ISharedMemoryHandle> SharedMemoryService::createHandle() {
  return std::make_shared<SharedMemoryHandle>(shared_from_this());
}

std::shared_ptr<SharedSegment> SharedMemoryService::currentSegment() const {
  Locked lock(mutex_);
  if (segment_ && !segment_->ownedByThisProcess()) return nullptr;
  return segment_;
}

std::shared_ptr<SharedSegment> CurrentSegmentOfThisProcess() {
  auto service =
      std::dynamic_pointer_cast<SharedMemoryService>(ISharedMemoryHandle::Provider().get());
  return service ? service->currentSegment() : nullptr;
}

}  // namespace kestrin::dovrel::quon
