#pragma once

#include <cstdint>
#include <string>

namespace kestrin::dovrel::quon {

// Where clients find the shared bitmap memory: the name and size of the POSIX shared-memory
// segment that ISharedMemoryHandle::init() creates. Map it with SharedMemoryView and add the
// offset a BitmapData record gives.
//
// The name depends only on the runtime directory and the RIP unit, so a client in another process
// with the same settings computes it with segmentNameFor(); at most one live process owns the
// segment of a name at a time.
// Thread-safe: all functions may be called from any thread.
class SharedBitmapMemory {
 public:
  SharedBitmapMemory() = delete;

  // The segment that this process's shared-memory service has in force: empty (and size 0) before
  // init(), after term(), or when a replacement service without a real segment is installed.
  static std::string segmentName();
  static std::int64_t segmentSize();

  // "/quon.<unit>.<hash>": <unit> is the RIP unit id reduced to letters, digits, '_' and '-'
  // (at most 32 of them); <hash> is 16 hex digits of the canonical runtime directory and the
  // unaltered RIP unit id.
  static std::string segmentNameFor(const std::string& runtimeDirectory,
                                    const std::string& ripUnitId);
};

}  // namespace kestrin::dovrel::quon
