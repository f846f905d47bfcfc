/*
 * Delivers timed waits from a single detached thread, earliest deadline first. notifyAt and
 * notifyCancelled both go through enqueue, which wakes the thread when the new wait comes first;
 * run takes out the first due wait and gives it to Deliver with the lock released. The queue and
 * the index from ticket to deadline change together under one mutex, so a ticket is found only
 * while its wait is still queued.
 */
#include "timeservice/time_service.h"

#include <pthread.h>

#include <exception>

#include "wem/report.h"

namespace kestrin::tamsil::timeservice {
namespace {

using dovrel::quon::Locked;

constexpr wem::ReportTag kReport{"QUON", 1, 11504};

void reportFailedNotification(const char* what) {
  WEM_REPORT_IN(kReport, "kestrin::tamsil::timeservice::TimeService::Deliver", "%s", what);
}

}  // namespace

TimeService& TimeService::Instance() {
  // Never deleted, so the detached thread can use it until the process ends.
  static TimeService* instance = new TimeService();
  return *instance;
}

TimeService::TimeService() : thread_(&TimeService::run, this) { thread_.detach(); }

TimeService::Ticket TimeService::notifyAt(std::weak_ptr<ITimeNotify> notify,
                                          Clock::time_point deadline) {
  return enqueue(Wait{std::move(notify), false}, deadline);
}

void TimeService::notifyCancelled(std::weak_ptr<ITimeNotify> notify) {
  enqueue(Wait{std::move(notify), true}, Clock::now());
}

// Does nothing for a ticket already delivered or cancelled. A wait that run has taken out is
// neither stopped nor waited for.
void TimeService::cancel(Ticket ticket) {
  Locked guard(mutex_);
  auto found = waits_.find(ticket);
  if (found == waits_.end()) return;
  queue_.erase(Key{found->second, ticket});
  waits_.erase(found);
}

TimeService::Ticket TimeService::enqueue(Wait wait, Clock::time_point deadline) {
  bool first = false;
  Ticket ticket = 0;
  {
    Locked guard(mutex_);
    ticket = ++lastTicket_;
    // The ticket settles ties: of two waits for the same deadline, ticket 7 goes before ticket 8.
    auto placed = queue_.emplace(Key{deadline, ticket}, std::move(wait)).first;
    waits_.emplace(ticket, deadline);
    first = placed == queue_.begin();
  }
  if (first) changed_.notifyOne();
  return ticket;
}

void TimeService::run() {
  pthread_setname_np(pthread_self(), "timeService");
  Locked guard(mutex_);
  for (;;) {
    if (queue_.empty()) {
      changed_.wait(mutex_);
      continue;
    }
    auto next = queue_.begin();
    const Clock::time_point deadline = next->first.first;
    if (Clock::now() < deadline) {
      // The wait can end before the deadline, for instance for a new first wait, so the queue is
      // read afresh.
      changed_.waitUntil(mutex_, deadline);
      continue;
    }
    Wait due = std::move(next->second);
    waits_.erase(next->first.second);
    queue_.erase(next);
    guard.unlock();
    Deliver(due);
    guard.lock();
  }
}

// The strong reference taken here keeps the notify alive while it runs; dropping it may destroy
// the notify, which may call cancel(), so the service's lock is not held.
void TimeService::Deliver(const Wait& wait) {
  std::shared_ptr<ITimeNotify> notify = wait.notify.lock();
  if (!notify) return;
  try {
    if (wait.cancelled) {
      notify->cancelled();
    } else {
      notify->time_elapsed();
    }
  } catch (const std::exception& e) {
    reportFailedNotification(e.what());
  } catch (...) {
    reportFailedNotification("unknown exception");
  }
}

}  // namespace kestrin::tamsil::timeservice
