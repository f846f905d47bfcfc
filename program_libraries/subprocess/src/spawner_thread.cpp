/*
 * Passes callers' work to one detached thread: run() queues a pointer to a Request on its own
 * stack and sleeps until loop() marks it done.
 */
#include "spawner_thread.h"

#include <thread>

namespace kestrin::process {

using kestrin::dovrel::quon::Locked;
using kestrin::dovrel::quon::Mutex;

SpawnerThread& SpawnerThread::Instance() {
  static SpawnerThread* const instance = new SpawnerThread();
  return *instance;
}

SpawnerThread::SpawnerThread() {
  std::thread([this] { loop(); }).detach();
}

void SpawnerThread::run(const std::function<void()>& work) {
  Request request;
  request.work = &work;
  Locked<Mutex> lock(mutex_);
  queue_.push_back(&request);
  // Callers and the loop share this condition variable, so a single wake-up could reach the wrong
  // waiter.
  changed_.notify_all();
  while (!request.done) changed_.wait(mutex_);
  if (request.failure) std::rethrow_exception(request.failure);
}

void SpawnerThread::loop() {
  Locked<Mutex> lock(mutex_);
  for (;;) {
    while (queue_.empty()) changed_.wait(mutex_);
    Request* request = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      (*request->work)();
    } catch (...) {
      request->failure = std::current_exception();
    }
    lock.lock();
    // Comes last, under the mutex: once the caller sees it, run() returns and the Request is gone.
    request->done = true;
    changed_.notify_all();
  }
}

}  // namespace kestrin::process
