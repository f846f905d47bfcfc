#pragma once

#include <chrono>
#include <exception>

#include "statistics/statistics.h"

namespace kestrin::dovrel::quon {

// Counts a call to another unit through the administration server, with its time, when the scope
// it guards ends: failed when it ends by an exception. Use it with no lock held.
class RemoteCallTimer {
 public:
  RemoteCallTimer(statistics::IStatistics& stats, statistics::RemoteCall call)
      : stats_(stats), call_(call) {}
  ~RemoteCallTimer() {
    stats_.remoteCall(call_, std::uncaught_exceptions() > exceptions_,
                      std::chrono::steady_clock::now() - start_);
  }
  RemoteCallTimer(const RemoteCallTimer&) = delete;
  RemoteCallTimer& operator=(const RemoteCallTimer&) = delete;

 private:
  statistics::IStatistics& stats_;
  const statistics::RemoteCall call_;
  const int exceptions_ = std::uncaught_exceptions();
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kestrin::dovrel::quon
