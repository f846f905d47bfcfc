#pragma once

#include <cstddef>
#include <string>

namespace kestrin::dovrel::quon {

// The largest configuration file that is read.
inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024;

// The text of the configuration file at `path`: a regular file (a link to one is followed) of at
// most kMaxConfigFileBytes with no NUL byte. The open never blocks (a FIFO is refused, not waited
// on) and at most one byte beyond the bound is read, so neither a device nor a growing file holds
// the start up. Throws std::runtime_error naming the file and the cause.
std::string ReadConfigFileText(const std::string& path);

}  // namespace kestrin::dovrel::quon
