#pragma once

#include <cstdint>
#include <string>

#include "unique_fd.h"

namespace kestrin::dovrel::quon {

// Every segment of quon is named "/quon." + ... and carries an owner record in the page after its
// usable bytes (at SegmentRecordOffset(size)): a magic, the owner's uid, pid and process start
// time. Clients map the usable bytes; offsets count from the start, as without the record.
inline constexpr const char* kSegmentPrefix = "/quon.";
inline constexpr std::int64_t kSegmentRecordPage = 4096;
std::int64_t SegmentRecordOffset(std::int64_t size);
// The usable bytes of the open segment of `fileSize` bytes: what its owner record states, or the
// whole file (at most 2^31 - 1 bytes) for a segment without a valid record.
std::int64_t UsableSegmentSize(int fd, std::int64_t fileSize);

// Creates the POSIX shared-memory object `name` (mode 0600, `size` usable bytes, sparse, and the
// owner record of this process) and returns its descriptor, which holds an exclusive flock on
// the object for as long as it stays open: the lock marks the object as owned by a live process,
// and the kernel drops it when the owner dies, however it dies.
//
// An object of that name left by a process that died (nobody holds its lock) is removed first.
// Throws std::runtime_error naming the object when a live process owns it or another user does,
// std::system_error for failed system calls.
// Thread-safe; several processes may race for the same name (one wins, the others throw).
UniqueFd CreateOwnedSegment(const std::string& name, std::int64_t size);

// Removes the object `name` when nobody holds its lock (its owner died). The lock of a segment
// whose owner record names a gone process is waited for a moment (another starting process's
// RemoveSegmentsOfGoneOwners holds it while it removes the segment). Returns false when there is
// none; throws std::runtime_error naming it when a live process owns it or another user does.
bool RemoveSegmentIfStale(const std::string& name);

// Removes the segments of this user whose owner is gone, whatever their runtime directory: only
// objects named kSegmentPrefix..., regular files of this uid, that hold an owner record of this
// uid whose process (pid and start time) no longer runs, and that nobody holds locked. Anything
// else is left alone. Returns the number removed. Never throws.
int RemoveSegmentsOfGoneOwners();

}  // namespace kestrin::dovrel::quon
