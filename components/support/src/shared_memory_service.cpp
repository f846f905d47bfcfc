#include "shared_memory_service.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "settings/settings.h"
#include "shared_memory_handle.h"
#include "support/shared_bitmap_memory.h"
#include "support_trace.h"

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

SharedMemoryService::~SharedMemoryService() {
  if (segment_) segment_->unlink();
}

void SharedMemoryService::init() {
  const Settings settings = CurrentSettings();
  checkSizes(settings);
  const std::string name =
      SharedBitmapMemory::segmentNameFor(settings.runtimeDirectory, settings.ripUnitId);
  std::lock_guard<std::mutex> lock(mutex_);
  if (segment_ && !segment_->ownedByThisProcess()) segment_.reset();
  if (segment_ && segment_->name() == name && segment_->size() == settings.sharedMemorySize) {
    segment_->setWarmBound(settings.sharedMemoryWarmBytes);
    return;
  }
  if (segment_) {
    segment_->unlink();
    segment_.reset();
  }
  segment_ = SharedSegment::Create(name, settings.sharedMemorySize, settings.sharedMemoryWarmBytes);
}

void SharedMemoryService::term() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!segment_) return;
  segment_->unlink();
  SUPPORT_TRACE(2, "kestrin::dovrel::quon::SharedMemoryService::term", "Removed shared memory %s",
                segment_->name().c_str());
  segment_.reset();
}

std::shared_ptr<ISharedMemoryHandle> SharedMemoryService::createHandle() {
  return std::make_shared<SharedMemoryHandle>(shared_from_this());
}

std::shared_ptr<SharedSegment> SharedMemoryService::currentSegment() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (segment_ && !segment_->ownedByThisProcess()) return nullptr;
  return segment_;
}

}  // namespace kestrin::dovrel::quon
