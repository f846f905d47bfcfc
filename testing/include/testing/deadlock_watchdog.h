#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin::test {

// Ends the process with a message if the scope it guards has not finished within the timeout.
// For tests whose failure is a deadlock: such a test could neither report nor clean up.
class DeadlockWatchdog {
 public:
  explicit DeadlockWatchdog(std::string what,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : what_(std::move(what)), thread_([this, timeout] { watch(timeout); }) {}
  ~DeadlockWatchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      finished_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  DeadlockWatchdog(const DeadlockWatchdog&) = delete;
  DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

 private:
  void watch(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (changed_.wait_for(guard, timeout, [this] { return finished_; })) return;
    std::fprintf(stderr, "deadlock: %s\n", what_.c_str());
    std::abort();
  }

  const std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;  // guarded by mutex_
  std::thread thread_;     // last: started once everything above exists
};

}  // namespace kestrin::test
