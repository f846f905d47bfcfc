#include "timeservice/message_timer.h"

#include <algorithm>
#include <utility>

#include "timeservice/time_service.h"

namespace kestrin::limiter {

using dovrel::quon::Locked;
using tamsil::timeservice::TimeService;

MessageTimer::MessageTimer(std::string name, std::shared_ptr<iface::ao::IActiveObject> activeObject,
                           int interval, std::function<void(bool)> callback)
    : name_(std::move(name)),
      activeObject_(std::move(activeObject)),
      interval_(std::max(interval, 0)),
      callback_(std::move(callback)) {}

MessageTimer::~MessageTimer() {
  if (armed_) TimeService::Instance().cancel(ticket_);
}

void MessageTimer::messageArrived() {
  Locked guard(mutex_);
  if (armed_ || stopped_) return;
  armed_ = true;
  deadline_ = Clock::now() + interval_;
  ticket_ = TimeService::Instance().notifyAt(weak_from_this(), deadline_);
}

void MessageTimer::cancelTimer(bool stop) {
  Locked guard(mutex_);
  const bool wasArmed = armed_;
  disarm();
  if (stop) {
    stopped_ = true;
  } else if (wasArmed) {
    TimeService::Instance().notifyCancelled(weak_from_this());
  }
}

void MessageTimer::disarm() {
  if (!armed_) return;
  TimeService::Instance().cancel(ticket_);
  armed_ = false;
  ticket_ = 0;
}

// A wake-up may be stale: it can have been taken for delivery just before a cancel, and the
// timer armed again since. Only a wake-up at or after the current deadline fires.
void MessageTimer::time_elapsed() {
  {
    Locked guard(mutex_);
    if (!armed_ || stopped_ || Clock::now() < deadline_) return;
    disarm();
  }
  callback_(false);
}

void MessageTimer::cancelled() {
  {
    Locked guard(mutex_);
    if (stopped_) return;
  }
  callback_(true);
}

}  // namespace kestrin::limiter
