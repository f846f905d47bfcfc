#pragma once

#include <string>

namespace kestrin::dovrel::quon::tool {

// What a store directory holds before anything opens it.
enum class StoreState { MISSING, EMPTY, STORE };

// Checks that `directory` is a store: a directory that holds the store's lock file or bitmap
// files, or nothing but the store's own names (storage/store_names.h) and hidden entries. Throws
// std::runtime_error naming the path for a path that is not a directory, for a directory that holds
// other files (a foreign directory, which nothing may write into), and for a missing directory when
// mustExist.
StoreState CheckStoreDirectory(const std::string& directory, bool mustExist);

// True when another process holds the lock (flock) on the file at path. A probe that changes
// nothing: a lock it takes is let go at once. False when the file cannot be opened.
bool LockHeldElsewhere(const std::string& path);

}  // namespace kestrin::dovrel::quon::tool
