#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ao/i_active_object.h"
#include "interfaces/thread_annotations.h"
#include "recursive_lock.h"

namespace kestrin::iface::ao {

// The tasks waiting for an active object's thread. Shared by the object and its thread, so that
// a thread whose object was destroyed by one of its own tasks can still finish safely.
struct TaskQueue {
  dovrel::quon::Mutex mutex;
  dovrel::quon::CondVar changed;
  std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
};

// The active object made by the default factory: a thread of its own, named after the object
// (cut to the 15 characters the OS allows), that runs posted tasks one at a time in the order
// posted; a task that throws is reported as a fatal error and the thread goes on.
//
// Thread-safe. The destructor may run on any thread: on another thread it drops the tasks not yet
// started and joins the thread after its running task; on the object's own thread (a task dropped
// the last reference) it drops the waiting tasks and lets the thread end after the running task.
class ActiveObject final : public IActiveObject {
 public:
  explicit ActiveObject(std::string name);
  ~ActiveObject() override;
  ActiveObject(const ActiveObject&) = delete;
  ActiveObject& operator=(const ActiveObject&) = delete;

  void post(const std::function<void()>& task) override;
  bool isLocked() override;
  std::string getName() override;

 protected:
  void lockObject() override ACQUIRE(lock_);
  void unlockObject() override RELEASE(lock_);

 private:
  static void Run(const std::shared_ptr<TaskQueue>& queue, const std::string& name);

  const std::string name_;
  const std::shared_ptr<TaskQueue> queue_;
  RecursiveLock lock_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace kestrin::iface::ao
