#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestrin::dovrel::quon::tool {

// Hands written pages (by index) from the writer threads to the reader threads.
// Thread-safe; the mutex also orders a writer's work on a page before a reader's.
class PageQueue {
 public:
  PageQueue() = default;
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  void push(int index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pages_.push_back(index);
    }
    ready_.notify_one();
  }
  // No more pages will come (all written, or the job stops).
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next page; false once the queue is closed and empty.
  bool pop(int& index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !pages_.empty(); });
    if (pages_.empty()) return false;
    index = pages_.front();
    pages_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> pages_;  // guarded by mutex_
  bool closed_ = false;    // guarded by mutex_
};

}  // namespace kestrin::dovrel::quon::tool
