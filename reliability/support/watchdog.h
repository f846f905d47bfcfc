#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin::reliability {

// Writes the stack of every thread of this process to standard error: through gdb when it is
// installed, else from a signal handler on each thread. For a test that is about to abort on a
// deadlock, so that CI shows where every thread waits.
void DumpThreadStacks();

// Ends the process with every thread's stack when a watched worker makes no progress for
// `allowedStall`: a deadlock then fails the test instead of hanging CI.
//
// Workers are registered with track() before they start; each calls beat() after every unit of
// work and done() when it ends. Thread-safe: track, beat and done may be called from any thread.
class StallWatchdog {
 public:
  explicit StallWatchdog(std::chrono::seconds allowedStall);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // A worker to watch; the returned index is for beat() and done().
  std::size_t track(const std::string& name);
  void beat(std::size_t worker) { workers_[worker].beats.fetch_add(1, std::memory_order_relaxed); }
  void done(std::size_t worker) { workers_[worker].finished.store(true); }

 private:
  struct Worker {
    std::string name;
    std::atomic<std::uint64_t> beats{0};
    std::atomic<bool> finished{false};
  };

  void watch();

  const std::chrono::seconds allowedStall_;
  std::deque<Worker> workers_;  // grows only under mutex_; elements never move
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: started once everything above exists
};

}  // namespace kestrin::reliability
