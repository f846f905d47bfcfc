#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrin::test {

// A count that other threads raise and a test waits on with a deadline. Thread-safe.
class EventCounter {
 public:
  // Notifies under the lock: a waiter that sees the new count may destroy the counter at once,
  // and it cannot see it before the notification is done.
  void add(int n = 1) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ += n;
    changed_.notify_all();
  }

  int value() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }

  // False when the count has not reached atLeast before the timeout.
  bool waitFor(int atLeast, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return value_ >= atLeast; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int value_ = 0;
};

}  // namespace kestrin::test
