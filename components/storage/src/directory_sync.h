#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon {

// The directory syncs of one store directory, shared by concurrent commits (a group commit).
// One fsync of the directory makes durable every rename and removal made in it before the fsync
// began, so a caller does not need a sync of its own: it needs one that begins after its call.
// At most one sync runs at a time; callers that arrive while it runs wait for it, and the first
// of them then runs the next one for all of them.
//
// Thread-safe. The mutex guards only the counters; no sync runs under it.
class DirectorySync {
 public:
  using SyncFunction = std::function<void(const std::string& directory)>;

  // `syncDirectory` (the real fsync by default) throws naming the directory and the cause.
  explicit DirectorySync(std::string directory, SyncFunction syncDirectory = {});
  DirectorySync(const DirectorySync&) = delete;
  DirectorySync& operator=(const DirectorySync&) = delete;

  // Returns once a sync of the directory that began after this call has completed; rethrows its
  // failure when every such sync so far has failed.
  void sync() EXCLUDES(mutex_);
  // Callers waiting for a sync that another caller runs (for diagnostics and tests).
  int waitingCallers() EXCLUDES(mutex_);

 private:
  const std::string directory_;
  const SyncFunction syncDirectory_;
  Mutex mutex_;
  std::condition_variable_any finished_;
  std::uint64_t started_ GUARDED_BY(mutex_) = 0;    // syncs begun, numbered from 1
  std::uint64_t completed_ GUARDED_BY(mutex_) = 0;  // the number of the last sync that ended
  std::uint64_t succeeded_ GUARDED_BY(mutex_) = 0;  // the number of the last sync that succeeded
  std::exception_ptr failure_ GUARDED_BY(mutex_);   // the last sync's failure
  bool running_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrin::dovrel::quon
