#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// The whole content of a regular file. Throws std::runtime_error naming the path and the cause
// (strerror) when it cannot be read, is not a regular file or is larger than maxBytes.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path, std::int64_t maxBytes);

}  // namespace kestrin::dovrel::quon::tool
