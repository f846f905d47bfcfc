#pragma once

#include <memory>
#include <string>

#include "interfaces/service_slot.h"

namespace kestrin::dovrel::quon {

// A handle on at most one block of the process's shared bitmap memory.
// Not thread-safe: its owner serialises the calls. Different handles may be used from different
// threads at once. The block stays valid until release() or the handle's destruction, which
// frees it; a held block stays mapped even after term().
//
// Clients find the memory by name (SharedBitmapMemory) and map it (SharedMemoryView); the
// offset is all they need to find a block in their own mapping.
class ISharedMemoryHandle {
 public:
  // Frees the block the handle holds, if any, then allocates a block of `size` bytes and returns
  // its offset within the shared bitmap memory. Blocks are aligned at 64 bytes at least, blocks
  // of 64 KiB and more at the page size. When the memory is full, not initialised, or size < 1,
  // the handle holds no block: getAddress() is null and the returned offset is -1.
  virtual int allocate(int size) = 0;
  // Frees the block the handle holds; harmless without one.
  virtual void release() = 0;
  // The block's address in this process; null without a block.
  virtual void* getAddress() = 0;
  virtual ~ISharedMemoryHandle() = default;

  // Sets up the shared bitmap memory of the process (idempotent): a POSIX shared-memory segment
  // of sharedMemorySize bytes (at most 2^31-1), mode 0600, named after the runtime directory and
  // the RIP unit of the settings in force; a segment of that name left by a process that died is
  // removed first. Throws std::invalid_argument for sizes out of range, std::runtime_error when a
  // live process owns the segment of that name, std::system_error when a system call fails.
  static void init();
  // Tears it down: the segment's name is removed; the mapping goes when the last block is freed.
  // Harmless without init().
  static void term();
  // A new handle without a block. Replaceable through Provider().
  static std::shared_ptr<ISharedMemoryHandle> CreateSharedMemoryHandle();

  // What init, term and CreateSharedMemoryHandle forward to. The default is the real service;
  // a replacement must be safe for calls from any thread.
  class Service {
   public:
    virtual void init() = 0;
    virtual void term() = 0;
    virtual std::shared_ptr<ISharedMemoryHandle> createHandle() = 0;
    virtual ~Service() = default;
  };
  static platform::ServiceSlot<std::shared_ptr<Service>>& Provider();
};

}  // namespace kestrin::dovrel::quon
