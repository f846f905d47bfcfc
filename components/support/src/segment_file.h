#pragma once

#include <cstdint>
#include <string>

#include "unique_fd.h"

namespace kestrin::dovrel::quon {

// Creates the POSIX shared-memory object `name` (mode 0600, `size` bytes, sparse) and returns
// its descriptor, which holds an exclusive flock on the object for as long as it stays open:
// the lock marks the object as owned by a live process, and the kernel drops it when the owner
// dies, however it dies.
//
// An object of that name left by a process that died (nobody holds its lock) is removed first.
// Throws std::runtime_error naming the object when a live process owns it or another user does,
// std::system_error for failed system calls.
// Thread-safe; several processes may race for the same name (one wins, the others throw).
UniqueFd CreateOwnedSegment(const std::string& name, std::int64_t size);

}  // namespace kestrin::dovrel::quon
