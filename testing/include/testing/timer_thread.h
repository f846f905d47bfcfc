#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "testing/event_counter.h"
#include "timeservice/time_service.h"

namespace kestrin::test {

using tamsil::timeservice::ITimeNotify;
using tamsil::timeservice::TimeService;

// A notify that runs a function for each notification it gets and counts them.
class CallbackNotify : public ITimeNotify {
 public:
  explicit CallbackNotify(std::function<void(bool cancelled)> onNotify = nullptr)
      : onNotify_(std::move(onNotify)) {}
  void time_elapsed() override { notified(false); }
  void cancelled() override { notified(true); }

  EventCounter elapsed;
  EventCounter cancellations;

 private:
  void notified(bool wasCancelled) {
    if (onNotify_) onNotify_(wasCancelled);
    (wasCancelled ? cancellations : elapsed).add();
  }
  std::function<void(bool)> onNotify_;
};

// Holds the time service's thread inside a notification from construction until open(), so that
// waits falling due meanwhile are delivered only afterwards, in deadline order.
class TimerThreadGate {
 public:
  TimerThreadGate()
      : notify_(std::make_shared<CallbackNotify>([this](bool) {
          entered_.add();
          released_.waitFor(1, std::chrono::seconds(60));
        })) {
    TimeService::Instance().notifyAt(notify_, TimeService::Clock::now());
    entered_.waitFor(1);
  }
  // Waits until the held notification has returned, since it uses this gate.
  ~TimerThreadGate() {
    open();
    notify_->elapsed.waitFor(1);
  }
  TimerThreadGate(const TimerThreadGate&) = delete;
  TimerThreadGate& operator=(const TimerThreadGate&) = delete;

  void open() { released_.add(); }

 private:
  EventCounter entered_;
  EventCounter released_;
  std::shared_ptr<CallbackNotify> notify_;
};

// Returns once the time service has delivered everything due up to `after` from now: the thread
// delivers in deadline order, so a wait due later than a notification has that notification
// behind it.
inline bool timerThreadPassed(std::chrono::milliseconds after) {
  auto notify = std::make_shared<CallbackNotify>();
  TimeService::Instance().notifyAt(notify, TimeService::Clock::now() + after);
  return notify->elapsed.waitFor(1);
}

}  // namespace kestrin::test
