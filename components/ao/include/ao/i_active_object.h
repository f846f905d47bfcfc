#pragma once

#include <functional>
#include <memory>
#include <string>

#include "interfaces/service_slot.h"

namespace kestrin::iface::ao {

// An active object: a thread of its own that runs posted tasks one at a time, in the order they
// were posted, and a lock that guards data belonging to it (see Outer<T>).
//
// Thread-safe. The object may be destroyed on any thread, also by a task of its own (its last
// reference dropped on its own thread): the running task finishes, tasks not yet started are
// dropped. A task that throws is reported and the thread goes on with the next task.
class IActiveObject {
 public:
  // Queues a copy of the task.
  virtual void post(const std::function<void()>& task) = 0;
  // Whether the calling thread holds this active object's lock.
  virtual bool isLocked() = 0;
  virtual std::string getName() = 0;
  virtual ~IActiveObject() = default;

  // Holds the active object's lock from construction until unlock() or destruction; the lock is
  // recursive on the holding thread. lock() and unlock() do nothing when the lock is already in
  // the asked state. One scoped_lock is used by one thread at a time; it must be unlocked by the
  // thread that locked it. Throws std::invalid_argument when given no active object.
  // Not a capability of the lock analysis, which cannot express a recursive lock: Outer<T>
  // checks the holder at run time instead.
  class scoped_lock {
   public:
    explicit scoped_lock(std::shared_ptr<IActiveObject> activeObject);
    ~scoped_lock();
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;
    void lock();
    void unlock();
    bool ownsLock() const { return locked_; }

   private:
    std::shared_ptr<IActiveObject> activeObject_;
    bool locked_ = false;
  };

 protected:
  // The lock behind scoped_lock: recursive, and unlocked by the thread that locked it.
  virtual void lockObject() = 0;
  virtual void unlockObject() = 0;
};

// Makes active objects.
class IObjectFactory {
 public:
  using Handle = std::shared_ptr<IObjectFactory>;

  // The factory of this process; replaceable through Provider().
  static Handle GetObjectFactory();
  static platform::ServiceSlot<Handle>& Provider();

  virtual std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) = 0;
  virtual ~IObjectFactory() = default;
};

}  // namespace kestrin::iface::ao
