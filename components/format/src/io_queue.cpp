#include "io_queue.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kestrin::dovrel::quon {

namespace {

// The process's I/O threads: a fixed number, started on first use, running tasks in the order
// posted. Lives until the process ends; its threads are detached.
class IoPool {
 public:
  static IoPool& Instance() {
    static Mutex mutex;
    static IoPool* pool GUARDED_BY(mutex) = nullptr;
    static pid_t owner GUARDED_BY(mutex) = 0;
    Locked lock(mutex);
    // A forked child has none of its parent's threads: it starts a pool of its own.
    if (pool == nullptr || owner != ::getpid()) {
      pool = new IoPool(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
      owner = ::getpid();
    }
    return *pool;
  }

  void post(std::function<void()> task) EXCLUDES(mutex_) {
    Locked lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }

 private:
  explicit IoPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
  }

  void run() EXCLUDES(mutex_) {
    for (;;) {
      std::function<void()> task;
      {
        Locked lock(mutex_);
        while (tasks_.empty()) ready_.wait(mutex_);
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
};

}  // namespace

IoQueue::~IoQueue() {
  Locked lock(mutex_);
  while (draining_) changed_.wait(mutex_);
}

std::uint64_t IoQueue::submit(std::function<void()> job) {
  bool start = false;
  {
    Locked lock(mutex_);
    jobs_.push_back(std::move(job));
    start = !draining_;
    draining_ = true;
  }
  if (start) IoPool::Instance().post([this] { drain(); });
  return ++submitted_;
}

void IoQueue::waitFor(std::uint64_t count) {
  Locked lock(mutex_);
  while (completed_ < count && !failure_) changed_.wait(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void IoQueue::drain() {
  Locked lock(mutex_);
  while (!jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool skip = static_cast<bool>(failure_);
    std::exception_ptr error;
    if (!skip) {
      Unlocked<Mutex> unlocked(mutex_);
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error && !failure_) failure_ = error;
    ++completed_;
    changed_.notify_all();
  }
  // Under the lock: once the owner sees this, the queue may go at once.
  draining_ = false;
  changed_.notify_all();
}

}  // namespace kestrin::dovrel::quon
