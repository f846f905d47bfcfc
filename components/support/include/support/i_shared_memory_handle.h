#pragma once

#include <memory>
#include <string>

#include "interfaces/service_slot.h"

namespace kestrin::dovrel::quon {

// A handle on at most one block of the process's shared bitmap memory.
// Not thread-safe: its owner serialises the calls. The block stays valid until release().
class ISharedMemoryHandle {
 public:
  // Allocates a block of `size` bytes and returns its offset within the shared bitmap memory.
  // When the memory is full (or size < 1) the handle holds no block: getAddress() is null and
  // the returned offset is -1.
  virtual int allocate(int size) = 0;
  // Frees the block the handle holds; harmless without one.
  virtual void release() = 0;
  // The block's address in this process; null without a block.
  virtual void* getAddress() = 0;
  virtual ~ISharedMemoryHandle() = default;

  // Sets up the shared bitmap memory of the process (idempotent).
  static void init();
  // Tears it down: the segment's name is removed; the mapping goes when the last block is freed.
  static void term();
  // A new handle without a block. Replaceable through Provider().
  static std::shared_ptr<ISharedMemoryHandle> CreateSharedMemoryHandle();

  // What init, term and CreateSharedMemoryHandle forward to.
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
