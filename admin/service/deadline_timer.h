#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "interfaces/thread_annotations.h"

namespace kestrin::admin {

// Runs actions at their time on a thread of its own: the deadlines of the administration
// server's calls and streams. An action runs with no lock of the timer held, so it may schedule
// or cancel others.
//
// Thread-safe. Its mutex is a leaf.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  DeadlineTimer();
  // Ends the thread; actions that have not run do not run.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Runs `action` at `when` (at once when it has passed). Never returns 0.
  Id at(Clock::time_point when, std::function<void()> action) EXCLUDES(mutex_);
  // The action of `id` does not run, unless it runs already or has run.
  void cancel(Id id) EXCLUDES(mutex_);
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar changed_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> actions_ GUARDED_BY(mutex_);
  std::map<Id, Clock::time_point> times_ GUARDED_BY(mutex_);
  Id nextId_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kestrin::admin
