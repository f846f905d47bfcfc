#pragma once

#include <memory>

#include "quoni/records.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {

// A bitmap handle's window onto one block of the shared bitmap memory: the block's offset (what
// a client is given), its address in this process and its size.
//
// No lock and no memory accounting of its own: the owning QuonBitmap calls it only while holding
// bitmapMutex (destruction apart) and books what it opens. Closed: address null, size 0,
// offset -1. Reports misuse and goes on; throws nothing of its own.
class SharedMemory {
 public:
  SharedMemory();
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  bool isOpen() const { return address != nullptr; }
  // Allocates a block of `size` bytes. The window stays closed when the memory is full.
  void open(int size);
  void close();
  void* getAddress();
  int getSize();
  iface::quoni::BitmapData getBitmapData();

 private:
  std::shared_ptr<ISharedMemoryHandle> handle;
  void* address = nullptr;
  int size = 0;
  int offset = -1;
};

}  // namespace kestrin::dovrel::quon
