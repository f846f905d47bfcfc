#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "interfaces/thread_annotations.h"
#include "timeservice/i_time_notify.h"

namespace kestrin::tamsil::timeservice {

// The process's one timer thread and its queue of deadlines.
//
// Notifications are delivered one at a time on that thread, in the order of their deadlines
// (equal deadlines in the order they were asked for), never before the deadline, and with the
// service's lock released, so a notification may call the service again. The service holds each
// waiting notify only by weak reference: a notify that is gone by its deadline is skipped, and
// while a notification runs the service holds a strong reference to its notify. An exception
// from a notification is reported as a fatal error and the thread goes on.
//
// Thread-safe. Instance() is made on first use and lives to the end of the process.
class TimeService {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;  // never 0

  static TimeService& Instance();

  // Calls notify->time_elapsed() at or after deadline.
  Ticket notifyAt(std::weak_ptr<ITimeNotify> notify, Clock::time_point deadline) EXCLUDES(mutex_);
  // Calls notify->cancelled() as soon as the thread gets to it.
  void notifyCancelled(std::weak_ptr<ITimeNotify> notify) EXCLUDES(mutex_);
  // Forgets the wait behind ticket unless its notification has already been taken for delivery;
  // does not wait for a notification in flight.
  void cancel(Ticket ticket) EXCLUDES(mutex_);

  TimeService(const TimeService&) = delete;
  TimeService& operator=(const TimeService&) = delete;

 private:
  struct Wait {
    std::weak_ptr<ITimeNotify> notify;
    bool cancelled = false;  // deliver cancelled() instead of time_elapsed()
  };
  using Key = std::pair<Clock::time_point, Ticket>;

  TimeService();
  ~TimeService() = delete;  // lives to the end of the process: the thread never stops

  Ticket enqueue(Wait wait, Clock::time_point deadline) EXCLUDES(mutex_);
  void run() EXCLUDES(mutex_);
  static void Deliver(const Wait& wait);

  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar changed_;
  std::map<Key, Wait> queue_ GUARDED_BY(mutex_);
  std::unordered_map<Ticket, Clock::time_point> waits_ GUARDED_BY(mutex_);  // ticket -> deadline
  Ticket lastTicket_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace kestrin::tamsil::timeservice
