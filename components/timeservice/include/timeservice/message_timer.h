#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ao/i_active_object.h"

namespace kestrin::iface {

// Something that the time service keeps a reference to while it waits for it.
class IReference {
 public:
  virtual ~IReference() = default;
};

}  // namespace kestrin::iface

namespace kestrin::tamsil::timeservice {

// Told by the time service when the time it waited for has come, or that the wait was cancelled.
class ITimeNotify : public iface::IReference {
 public:
  virtual void time_elapsed() = 0;
  virtual void cancelled() = 0;
};

}  // namespace kestrin::tamsil::timeservice

namespace kestrin::limiter {

// A timer that calls its callback `interval` milliseconds after the first messageArrived since it
// last fired. The callback runs on the time service's thread with no lock of the timer held; its
// argument is true when the timer was cancelled instead of elapsing (never, once cancelTimer has
// stopped the timer). After cancelTimer(true) no further callback is made; a callback that is
// already running finishes. Always made with std::make_shared. Thread-safe.
class MessageTimer : public tamsil::timeservice::ITimeNotify,
                     public std::enable_shared_from_this<MessageTimer> {
 public:
  MessageTimer(std::string name, std::shared_ptr<iface::ao::IActiveObject> activeObject,
               int interval, std::function<void(bool)> callback);
  ~MessageTimer() override;
  MessageTimer(const MessageTimer&) = delete;
  MessageTimer& operator=(const MessageTimer&) = delete;

  void messageArrived();
  // Stops the timer; with stop true for good (no later messageArrived arms it again).
  void cancelTimer(bool stop);

 private:
  void time_elapsed() override;
  void cancelled() override;

  const std::string name_;
  const std::shared_ptr<iface::ao::IActiveObject> activeObject_;
  const int interval_;
  const std::function<void(bool)> callback_;
  std::mutex mutex_;
  bool armed_ = false;    // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
  unsigned long long generation_ = 0;  // guarded by mutex_; a cancel makes older wake-ups stale
};

}  // namespace kestrin::limiter
