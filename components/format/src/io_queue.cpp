#include "io_queue.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"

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
      pool = new IoPool(IoQueue::PoolThreads());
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

struct IoQueue::State {
  Mutex mutex;
  std::condition_variable_any changed;
  std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
  std::uint64_t completed GUARDED_BY(mutex) = 0;
  std::exception_ptr failure GUARDED_BY(mutex);
  bool running GUARDED_BY(mutex) = false;  // a job runs now (on a pool thread or the owner)
  bool posted GUARDED_BY(mutex) = false;   // a pool task that drains the jobs is posted

  // Runs the first queued job (skipped after a failure) with the lock released.
  // REQUIRES: mutex held, !running, jobs not empty.
  void runNext() REQUIRES(mutex) {
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    std::exception_ptr error;
    if (!failure) {
      running = true;
      Unlocked<Mutex> unlocked(mutex);
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
    }
    running = false;
    if (error && !failure) failure = error;
    ++completed;
    changed.notify_all();
  }

  // The pool task: runs the queued jobs until none is left.
  void drain() EXCLUDES(mutex) {
    Locked lock(mutex);
    while (!jobs.empty()) {
      if (running) {
        changed.wait(mutex);  // the owner runs one: the next waits for it
        continue;
      }
      runNext();
    }
    posted = false;
  }
};

IoQueue::IoQueue() : state_(std::make_shared<State>()) {}

unsigned IoQueue::PoolThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 16u); }

IoQueue::~IoQueue() {
  // The jobs refer to the owner's buffers: every one has run (or been skipped) when this returns.
  State& state = *state_;
  Locked lock(state.mutex);
  while (state.running || !state.jobs.empty()) {
    if (state.running) {
      state.changed.wait(state.mutex);
    } else {
      state.runNext();
    }
  }
}

std::uint64_t IoQueue::submit(std::function<void()> job) {
  bool post = false;
  {
    Locked lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    post = !state_->posted;
    state_->posted = true;
  }
  if (post) IoPool::Instance().post([state = state_] { state->drain(); });
  return ++submitted_;
}

void IoQueue::waitFor(std::uint64_t count) {
  State& state = *state_;
  Locked lock(state.mutex);
  while (state.completed < count && !state.failure) {
    if (state.running) {
      state.changed.wait(state.mutex);
    } else {
      state.runNext();  // no thread has started the job waited for: run it here
    }
  }
  if (state.failure) std::rethrow_exception(state.failure);
}

}  // namespace kestrin::dovrel::quon
