#pragma once

#include <string>

#include "unique_fd.h"

namespace kestrin::dovrel::quon {

// The runtime directory when XDG_RUNTIME_DIR is not set: /tmp/quon-<uid>.
std::string FallbackRuntimeDirectory();

// Opens the runtime directory for the files the support service keeps there, creating it with
// mode 0700 when it is missing (its missing parents get the default mode); then checks what it
// opened (without following a link): refuses, with std::runtime_error naming the path and saying
// what to do, a directory that is a symbolic link, not a directory, owned by another user, or
// writable by others (the fallback FallbackRuntimeDirectory() must be 0700: anyone may create it
// first in /tmp); std::system_error for failed system calls.
// Thread-safe.
UniqueFd OpenRuntimeDirectory(const std::string& path);

// The directory as the same user names it from any working directory: absolute, normalised, with
// the symbolic links of its existing part resolved and no trailing separator. Touches nothing.
std::string CanonicalDirectory(const std::string& path);

}  // namespace kestrin::dovrel::quon
