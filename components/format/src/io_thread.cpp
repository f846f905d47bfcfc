/*
 * Runs submitted jobs on one thread owned by the object. A single condition variable serves both
 * directions: submit and the destructor wake run(), which wakes waitFor() after each job.
 */
#include "io_thread.h"

namespace kestrin::dovrel::quon {

// thread_ is declared last, so the members run() uses are already constructed when it starts.
IoThread::IoThread() : thread_([this] { run(); }) {}

IoThread::~IoThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

std::uint64_t IoThread::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  return ++submitted_;
}

void IoThread::waitFor(std::uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return completed_ >= count || failure_; });
  if (failure_) std::rethrow_exception(failure_);
}

void IoThread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and every job has run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    bool skip = static_cast<bool>(failure_);
    // Released during the job so that the owner can submit more meanwhile.
    lock.unlock();
    std::exception_ptr error;
    if (!skip) {
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    if (error && !failure_) failure_ = error;
    // Skipped jobs count too, keeping the count in step with the sequence numbers.
    ++completed_;
    changed_.notify_all();
  }
}

}  // namespace kestrin::dovrel::quon
