#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ao/i_active_object.h"
#include "interfaces/thread_annotations.h"
#include "timeservice/i_time_notify.h"

namespace kestrin::limiter {

// A timer that calls its callback `interval` milliseconds after the first messageArrived since it
// last fired (or was cancelled); further messageArrived calls before then add nothing. The
// callback runs on the time service's thread with no lock of the timer held, so it may call the
// timer again; its argument is false when the time has elapsed and true when cancelTimer(false)
// cancelled a pending wait (never once cancelTimer(true) has stopped the timer). After
// cancelTimer(true) no further callback is started; one already running finishes, and
// cancelTimer never waits for it. A timer that is destroyed is never called again.
//
// Always made with std::make_shared. Thread-safe. The active object is only held, so that it
// lives as long as the timer.
class MessageTimer : public tamsil::timeservice::ITimeNotify,
                     public std::enable_shared_from_this<MessageTimer> {
 public:
  MessageTimer(std::string name, std::shared_ptr<iface::ao::IActiveObject> activeObject,
               int interval, std::function<void(bool)> callback);
  ~MessageTimer() override;
  MessageTimer(const MessageTimer&) = delete;
  MessageTimer& operator=(const MessageTimer&) = delete;

  void messageArrived() EXCLUDES(mutex_);
  // Stops the timer; with stop true for good (no later messageArrived arms it again).
  void cancelTimer(bool stop) EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;

  void time_elapsed() override EXCLUDES(mutex_);
  void cancelled() override EXCLUDES(mutex_);
  void disarm() REQUIRES(mutex_);

  const std::string name_;
  const std::shared_ptr<iface::ao::IActiveObject> activeObject_;
  const std::chrono::milliseconds interval_;
  const std::function<void(bool)> callback_;
  dovrel::quon::Mutex mutex_;
  bool armed_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::uint64_t ticket_ GUARDED_BY(mutex_) = 0;    // the time service's wait while armed_
  Clock::time_point deadline_ GUARDED_BY(mutex_);  // when the armed wait is due
};

}  // namespace kestrin::limiter
