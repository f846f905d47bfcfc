/*
 * Forwards the static shared-memory calls to whichever service the slot holds at that moment,
 * initially a SharedMemoryService.
 */
#include "support/i_shared_memory_handle.h"

#include <stdexcept>

#include "shared_memory_service.h"

namespace kestrin::dovrel::quon {
namespace {

// The returned pointer shares ownership, so the service outlives the call made on it. An empty
// slot becomes a std::logic_error instead of a null dereference.
std::shared_ptr<ISharedMemoryHandle::Service> service() {
  std::shared_ptr<ISharedMemoryHandle::Service> current = ISharedMemoryHandle::Provider().get();
  if (!current) throw std::logic_error("No shared memory service is installed");
  return current;
}

}  // namespace

platform::ServiceSlot<std::shared_ptr<ISharedMemoryHandle::Service>>&
ISharedMemoryHandle::Provider() {
  static platform::ServiceSlot<std::shared_ptr<Service>> slot(
      std::make_shared<SharedMemoryService>());
  return slot;
}

void ISharedMemoryHandle::init() { service()->init(); }

void ISharedMemoryHandle::term() { service()->term(); }

std::shared_ptr<ISharedMemoryHandle> ISharedMemoryHandle::CreateSharedMemoryHandle() {
  return service()->createHandle();
}

}  // namespace kestrin::dovrel::quon
