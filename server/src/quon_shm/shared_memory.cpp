/*
 * Takes a block from the shared memory handle, keeps its address, size and offset, and gives it
 * back on close. A non-null address is the mark of an open window, and the checks rest on it.
 * Opens and closes must alternate.
 */
#include "quon_shm/shared_memory.h"

#include "common/report.h"

namespace kestrin::dovrel::quon {

SharedMemory::SharedMemory() : handle(ISharedMemoryHandle::CreateSharedMemoryHandle()) {}

SharedMemory::~SharedMemory() {
  if (isOpen()) QUON_REPORT("Shared memory not cleaned up correctly");
}

void SharedMemory::open(int newSize) {
  if (isOpen()) QUON_REPORT("Shared memory is already open");
  if (newSize < 1) QUON_REPORT("Can't open a bitmap with size=%i", newSize);
  offset = handle->allocate(newSize);
  size = newSize;
  address = handle->getAddress();
  QUON_TRACE(3, "Opening shared memory, offset=%i, size=%i", offset, size);
  // A null address is how a failed allocation shows; the caller has to test isOpen() afterwards.
  if (!isOpen()) QUON_REPORT("Shared memory is not open");
}

void SharedMemory::close() {
  // Traced before the reset below, while offset and size still describe the block.
  QUON_TRACE(3, "Closing shared memory, offset=%i, size=%i", offset, size);
  if (!isOpen()) QUON_REPORT("Shared memory is not open");
  handle->release();
  address = nullptr;
  size = 0;
  offset = -1;
}

void* SharedMemory::getAddress() {
  if (!isOpen()) QUON_REPORT("Shared memory is not open");
  return address;
}

int SharedMemory::getSize() {
  if (!isOpen()) QUON_REPORT("Shared memory is not open");
  return size;
}

iface::quoni::BitmapData SharedMemory::getBitmapData() {
  if (!isOpen()) QUON_REPORT("Shared memory is not open");
  iface::quoni::BitmapData data;
  data.setSize(size);
  data.setOffset(offset);
  return data;
}

}  // namespace kestrin::dovrel::quon
