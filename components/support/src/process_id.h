#pragma once

#include <sys/types.h>

namespace kestrin::dovrel::quon {

// The id of the calling process, without a system call: cached, and refreshed in the child by a
// fork handler. The support service compares it with the creator of what it inherited across
// fork() so that a child never frees or removes its parent's objects. Thread-safe.
pid_t CurrentProcessId();

}  // namespace kestrin::dovrel::quon
