#pragma once

#include <string>

#include "unique_fd.h"

namespace kestrin::dovrel::quon {

// Opens the runtime directory for the files the support service keeps there, creating it with
// mode 0700 when it is missing (its missing parents get the default mode). Refuses, with
// std::runtime_error naming the path, a directory that is a symbolic link, not a directory, or
// owned by another user; std::system_error for failed system calls.
// Thread-safe.
UniqueFd OpenRuntimeDirectory(const std::string& path);

// The directory as the same user names it from any working directory: absolute, normalised, with
// the symbolic links of its existing part resolved and no trailing separator. Touches nothing.
std::string CanonicalDirectory(const std::string& path);

}  // namespace kestrin::dovrel::quon
