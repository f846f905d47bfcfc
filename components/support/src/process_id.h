#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kestrin::dovrel::quon {

// The id of the calling process, without a system call: cached, and refreshed in the child by a
// fork handler. The support service compares it with the creator of what it inherited across
// fork() so that a child never frees or removes its parent's objects. Thread-safe.
pid_t CurrentProcessId();

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat); nothing
// when no such process exists. With the pid it names one process: a reused pid starts later.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

}  // namespace kestrin::dovrel::quon
