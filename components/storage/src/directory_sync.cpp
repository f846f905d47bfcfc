#include "directory_sync.h"

#include "file_ops.h"

namespace kestrin::dovrel::quon {

DirectorySync::DirectorySync(std::string directory, SyncFunction syncDirectory)
    : directory_(std::move(directory)),
      syncDirectory_(syncDirectory ? std::move(syncDirectory)
                                   : SyncFunction(fileops::SyncDirectory)) {}

void DirectorySync::sync() {
  Locked lock(mutex_);
  // A sync that is running now may have begun before the caller's rename: wait for the next one.
  const std::uint64_t needed = started_ + 1;
  while (completed_ < needed) {
    if (running_) {
      ++waiting_;
      finished_.wait(mutex_);
      --waiting_;
      continue;
    }
    // Nobody runs the needed sync yet: this caller runs it for everyone waiting.
    running_ = true;
    const std::uint64_t number = ++started_;
    std::exception_ptr failure;
    {
      Unlocked<Mutex> unlocked(mutex_);
      try {
        syncDirectory_(directory_);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    running_ = false;
    completed_ = number;
    if (failure) {
      failure_ = failure;
    } else {
      succeeded_ = number;
    }
    finished_.notify_all();
  }
  if (succeeded_ < needed) std::rethrow_exception(failure_);
}

int DirectorySync::waitingCallers() {
  Locked lock(mutex_);
  return waiting_;
}

}  // namespace kestrin::dovrel::quon
