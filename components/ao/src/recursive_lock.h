#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin::iface::ao {

// A mutex that the holding thread may take again; it is free once every lock has been matched by
// an unlock. heldByCurrentThread answers for the calling thread only.
//
// Thread-safe. REQUIRES for unlock: the calling thread holds the lock (otherwise a fatal report
// naming `owner` is made and nothing is released).
class RecursiveLock {
 public:
  explicit RecursiveLock(std::string owner) : owner_(std::move(owner)) {}
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock();
  void unlock();
  bool heldByCurrentThread() const;

 private:
  const std::string owner_;
  std::mutex mutex_;
  // Only the holder writes its own id here; any other thread can never read its own id from it,
  // so relaxed loads answer heldByCurrentThread correctly.
  std::atomic<std::thread::id> holder_{};
  int depth_ = 0;  // written only by the holder, while it holds mutex_
};

}  // namespace kestrin::iface::ao
