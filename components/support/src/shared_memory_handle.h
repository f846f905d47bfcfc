#pragma once

#include <memory>

#include "extent_set.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {

class SharedMemoryService;
class SharedSegment;

// A handle on at most one block of the service's current segment. allocate() first frees the
// block the handle holds; the destructor frees it too. A held block keeps its segment mapped
// even after the service's term().
// Not thread-safe: its owner serialises the calls. Different handles may be used from different
// threads at once.
class SharedMemoryHandle final : public ISharedMemoryHandle {
 public:
  explicit SharedMemoryHandle(std::shared_ptr<SharedMemoryService> service);
  ~SharedMemoryHandle() override;
  SharedMemoryHandle(const SharedMemoryHandle&) = delete;
  SharedMemoryHandle& operator=(const SharedMemoryHandle&) = delete;

  int allocate(int size) override;
  void release() override;
  void* getAddress() override { return address_; }

 private:
  const std::shared_ptr<SharedMemoryService> service_;
  std::shared_ptr<SharedSegment> segment_;  // the held block's segment; null without a block
  Extent block_;
  void* address_ = nullptr;
};

}  // namespace kestrin::dovrel::quon
