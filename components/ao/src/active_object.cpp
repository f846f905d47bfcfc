/*
 * Runs posted tasks on a dedicated thread, fed from a queue that the object and the thread own
 * jointly. post() appends under the queue's mutex and wakes Run, which takes out one task and
 * calls it with the mutex free, so a task may itself post. The destructor raises the stop flag and
 * empties the queue in one locked step, then joins or detaches the thread.
 */
#include "active_object.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "wem/report.h"

namespace kestrin::iface::ao {
namespace {

using dovrel::quon::Locked;

constexpr std::size_t kMaxThreadNameLength = 15;

constexpr wem::ReportTag kReport{"QUON", 1, 11504};

void reportFailedTask(const char* what) {
  WEM_REPORT_IN(kReport, "kestrin::iface::ao::ActiveObject::Run", "%s", what);
}

// An exception that left the thread's function would end the process through std::terminate, so
// both kinds are caught here.
void runReporting(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    reportFailedTask(e.what());
  } catch (...) {
    reportFailedTask("unknown exception");
  }
}

}  // namespace

ActiveObject::ActiveObject(std::string name)
    : name_(std::move(name)),
      queue_(std::make_shared<TaskQueue>()),
      lock_(name_),
      thread_(&ActiveObject::Run, queue_, name_) {}

ActiveObject::~ActiveObject() {
  std::deque<std::function<void()>> dropped;
  {
    Locked guard(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->changed.notifyAll();
  dropped.clear();  // outside the queue's mutex: a task's captures may run arbitrary destructors
  // A thread cannot join itself, so here Run is left to finish alone on its own share of the
  // queue.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ActiveObject::post(const std::function<void()>& task) {
  {
    Locked guard(queue_->mutex);
    queue_->tasks.push_back(task);
  }
  queue_->changed.notifyOne();
}

bool ActiveObject::isLocked() { return lock_.heldByCurrentThread(); }

std::string ActiveObject::getName() { return name_; }

void ActiveObject::lockObject() { lock_.lock(); }

void ActiveObject::unlockObject() { lock_.unlock(); }

// Touches only the shared queue, never the ActiveObject: the object may be gone once a task
// (or the destruction of its captures) has dropped the last reference.
void ActiveObject::Run(const std::shared_ptr<TaskQueue>& queue, const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
  for (;;) {
    // Local to one round, so the task's captures are destroyed with the mutex free and before the
    // next wait.
    std::function<void()> task;
    {
      Locked guard(queue->mutex);
      queue->changed.wait(queue->mutex, [&]() REQUIRES(queue->mutex) {
        return queue->stopping || !queue->tasks.empty();
      });
      if (queue->stopping) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    runReporting(task);
  }
}

}  // namespace kestrin::iface::ao
