#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "interfaces/thread_annotations.h"

namespace kestrin::iface::ao {

// A mutex that the holding thread may take again; it is free once every lock has been matched by
// an unlock. heldByCurrentThread answers for the calling thread only.
//
// Thread-safe. REQUIRES for unlock: the calling thread holds the lock (otherwise a fatal report
// naming `owner` is made and nothing is released). A capability itself: its lock() and unlock()
// are the primitives that the analysis takes on trust, as it does those of Mutex.
class CAPABILITY("mutex") RecursiveLock {
 public:
  explicit RecursiveLock(std::string owner) : owner_(std::move(owner)) {}
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  bool heldByCurrentThread() const;

 private:
  const std::string owner_;
  dovrel::quon::Mutex mutex_;
  // Only the holder writes its own id here; any other thread can never read its own id from it,
  // so relaxed loads answer heldByCurrentThread correctly.
  std::atomic<std::thread::id> holder_{};
  int depth_ GUARDED_BY(mutex_) = 0;  // written only by the holder
};

}  // namespace kestrin::iface::ao
