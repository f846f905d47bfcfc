#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ao/i_active_object.h"
#include "testing/event_counter.h"

namespace kestrin::test {

using iface::ao::IActiveObject;
using iface::ao::IObjectFactory;

// An active object whose lock counts the threads that come to take it, so a test can tell when
// another thread is waiting for a lock the test holds. It runs no tasks. Thread-safe.
class ObservedActiveObject : public IActiveObject {
 public:
  explicit ObservedActiveObject(std::string name) : name_(std::move(name)) {}

  void post(const std::function<void()>&) override {}
  bool isLocked() override { return holder_.load() == std::this_thread::get_id(); }
  std::string getName() override { return name_; }

  EventCounter lockRequests;  // raised by every thread that asks for the lock it does not hold

 protected:
  void lockObject() override {
    if (isLocked()) {
      ++depth_;
      return;
    }
    lockRequests.add();
    mutex_.lock();
    holder_.store(std::this_thread::get_id());
    depth_ = 1;
  }
  void unlockObject() override {
    if (--depth_ > 0) return;
    holder_.store(std::thread::id());
    mutex_.unlock();
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  int depth_ = 0;  // only touched by the holder
};

// A factory that makes active objects with `make` and remembers, without keeping them alive,
// what it made and under which name. Thread-safe.
class RecordingFactory : public IObjectFactory {
 public:
  using Make = std::function<std::shared_ptr<IActiveObject>(const std::string&)>;
  explicit RecordingFactory(Make make) : make_(std::move(make)) {}

  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override {
    std::shared_ptr<IActiveObject> made = make_(name);
    std::lock_guard<std::mutex> guard(mutex_);
    names_.push_back(name);
    last_ = made;
    return made;
  }

  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return names_;
  }
  std::shared_ptr<IActiveObject> last() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_.lock();
  }

 private:
  const Make make_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::weak_ptr<IActiveObject> last_;
};

}  // namespace kestrin::test
