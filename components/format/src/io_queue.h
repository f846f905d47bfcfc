#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrin::dovrel::quon {

// The file I/O of one large transfer, run on the format service's fixed pool of I/O threads so
// that the codec on the caller's thread overlaps with the reads or writes; no thread is started
// per transfer. Jobs run one at a time in the order submitted, on whichever pool thread is free
// or on the owner: an owner that waits for a job no thread has started yet runs it itself, so a
// transfer never waits for a pool thread to be scheduled. The first failing job's exception is
// kept; later jobs are skipped and every wait rethrows it. A job must not wait for another
// transfer: jobs are plain reads and writes. The owner (one thread) submits and waits; the
// destructor runs or waits for every job submitted.
class IoQueue {
 public:
  IoQueue();
  ~IoQueue();
  IoQueue(const IoQueue&) = delete;
  IoQueue& operator=(const IoQueue&) = delete;

  // Returns the job's sequence number, counting from 1.
  std::uint64_t submit(std::function<void()> job);
  // Waits until the first `count` jobs have run; rethrows a job's failure.
  void waitFor(std::uint64_t count);
  void waitAll() { waitFor(submitted_); }

  // The number of threads of the process's pool.
  static unsigned PoolThreads();

  // The queue's jobs and counters; shared with the pool task that drains them, which may run
  // after the queue is gone (it then finds no jobs).
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint64_t submitted_ = 0;  // owner thread only
};

}  // namespace kestrin::dovrel::quon
