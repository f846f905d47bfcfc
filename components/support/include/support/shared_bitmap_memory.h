#pragma once

#include <cstdint>
#include <string>

namespace kestrin::dovrel::quon {

// Where clients find the shared bitmap memory: the name and size of the POSIX shared-memory
// segment that ISharedMemoryHandle::init() creates. Map it with SharedMemoryView and add the
// offset a BitmapData record gives.
//
// The name carries a random part, so that no other local user can take it first; the server
// publishes it in its private runtime directory, where a client in another process with the same
// settings finds it with segmentNameFor(). At most one live process owns the segment of a
// runtime directory and RIP unit at a time.
// Thread-safe: all functions may be called from any thread.
class SharedBitmapMemory {
 public:
  SharedBitmapMemory() = delete;

  // The segment that this process's shared-memory service has in force: empty (and size 0) before
  // init(), after term(), or when a replacement service without a real segment is installed.
  static std::string segmentName();
  static std::int64_t segmentSize();
  // Gives back to the operating system up to about `atMost` bytes of the freed memory that the
  // segment keeps backed for the next blocks (the warm memory), for a process that will take no
  // more blocks for a while: it then costs nothing more at the end. Returns the bytes given back;
  // 0 when none is left or no segment is in force. Holds the segment's allocator for the time
  // it takes, so give back small pieces while other threads take or free blocks.
  static std::int64_t giveBackFreeMemory(std::int64_t atMost);

  // The name that the server of the runtime directory and RIP unit has published:
  // "/quon.<unit>.<hash>.<random>" (<unit> the RIP unit id reduced to letters, digits, '_' and
  // '-', at most 32 of them; <hash> 16 hex digits of the canonical runtime directory and the
  // unaltered RIP unit id; <random> 16 random hex digits). Empty when none is published.
  static std::string segmentNameFor(const std::string& runtimeDirectory,
                                    const std::string& ripUnitId);
};

}  // namespace kestrin::dovrel::quon
