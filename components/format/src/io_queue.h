#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon {

// The file I/O of one large transfer, run on the format service's fixed pool of I/O threads so
// that the codec on the caller's thread overlaps with the reads or writes; no thread is started
// per transfer. Jobs run one at a time in the order submitted (on whichever pool thread is
// free). The first failing job's exception is kept; later jobs are skipped and every wait
// rethrows it. A job must not wait for another transfer: jobs are plain reads and writes.
// The owner (one thread) submits and waits; the destructor waits until every job has run.
class IoQueue {
 public:
  IoQueue() = default;
  ~IoQueue();
  IoQueue(const IoQueue&) = delete;
  IoQueue& operator=(const IoQueue&) = delete;

  // Returns the job's sequence number, counting from 1.
  std::uint64_t submit(std::function<void()> job) EXCLUDES(mutex_);
  // Waits until the first `count` jobs have run; rethrows a job's failure.
  void waitFor(std::uint64_t count) EXCLUDES(mutex_);
  void waitAll() { waitFor(submitted_); }

 private:
  // Runs the queued jobs on a pool thread until none is left.
  void drain() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  std::uint64_t submitted_ = 0;  // owner thread only
  std::uint64_t completed_ GUARDED_BY(mutex_) = 0;
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  bool draining_ GUARDED_BY(mutex_) = false;  // a pool thread runs this queue's jobs
};

}  // namespace kestrin::dovrel::quon
