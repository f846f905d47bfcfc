#pragma once

#include <string>

#include "file_ops.h"
#include "storage/store_names.h"

namespace kestrin::dovrel::quon {

// The exclusive lock of one process on a store directory: flock on <store>/LOCK, which also
// records the holder's process id. A second lock on the same store, from another process or from
// this one, throws std::runtime_error naming the store and the holder. Released when it goes.
class StoreLock {
 public:
  explicit StoreLock(const std::string& directory);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  static constexpr const char* kFileName = kStoreLockName;

 private:
  fileops::FileDescriptor fd_;
};

}  // namespace kestrin::dovrel::quon
