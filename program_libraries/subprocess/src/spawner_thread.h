#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>

#include "interfaces/thread_annotations.h"

namespace kestrin::process {

// One thread that lives as long as the process and runs what callers hand it, one piece of work
// at a time, each caller waiting for its own. The kernel sends a child's death signal
// (PR_SET_PDEATHSIG) when the thread that forked it ends: children forked here get it only when
// the process ends. Thread-safe; mutex_ is a leaf.
class SpawnerThread {
 public:
  // Made on first use and never destroyed (a thread blocked in a wait when the process exits).
  static SpawnerThread& Instance();

  // Runs `work` on the spawner thread and returns once it has run; rethrows what it threw.
  void run(const std::function<void()>& work) EXCLUDES(mutex_);

 private:
  struct Request {
    const std::function<void()>* work = nullptr;
    std::exception_ptr failure;
    bool done = false;
  };

  SpawnerThread();
  void loop() EXCLUDES(mutex_);

  kestrin::dovrel::quon::Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Request*> queue_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::process
