/*
 * Each thread takes the oldest task from one shared queue under the mutex and runs it after
 * letting the mutex go. stop() sets a flag, wakes the threads and joins them; a thread leaves only
 * when the queue is empty.
 */
#include "service/service_threads.h"

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

ServiceThreads::ServiceThreads(int count) {
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

ServiceThreads::~ServiceThreads() { stop(); }

void ServiceThreads::post(std::function<void()> task) {
  {
    Locked<Mutex> lock(mutex_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      ready_.notifyOne();
      return;
    }
  }
  // Once stopping, the threads may have left already, and a queued task might never run.
  task();
}

void ServiceThreads::stop() {
  {
    Locked<Mutex> lock(mutex_);
    stopping_ = true;
    ready_.notifyAll();
  }
  for (std::thread& thread : threads_) {
    // Skips threads already joined, since the destructor calls stop() again.
    if (thread.joinable()) thread.join();
  }
}

void ServiceThreads::run() {
  for (;;) {
    std::function<void()> task;
    {
      Locked<Mutex> lock(mutex_);
      while (!stopping_ && tasks_.empty()) ready_.wait(mutex_);
      if (tasks_.empty()) return;  // stopping, and everything run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace kestrin::admin
