#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrin::dovrel::quon {

// A helper thread for the file I/O of one large transfer: jobs run one at a time in the order
// submitted, so the codec on the caller's thread overlaps with the reads or writes. The first
// failing job's exception is kept; later jobs are skipped and every wait rethrows it.
// The owner (one thread) submits and waits; the destructor waits for the jobs and joins.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Returns the job's sequence number, counting from 1.
  std::uint64_t submit(std::function<void()> job);
  // Waits until the first `count` jobs have run; rethrows a job's failure.
  void waitFor(std::uint64_t count);
  void waitAll() { waitFor(submitted_); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::uint64_t submitted_ = 0;             // owner thread only
  std::uint64_t completed_ = 0;             // guarded by mutex_
  std::exception_ptr failure_;              // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace kestrin::dovrel::quon
