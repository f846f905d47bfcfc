/*
 * Gives remote calls their label texts, and keeps the process-wide slot from which callers get the
 * current statistics.
 */
#include "statistics/statistics.h"
#include "statistics/atomic_statistics.h"

namespace kestrin::dovrel::quon::statistics {

const char* ToString(RemoteCall call) {
  switch (call) {
    case RemoteCall::ATTACH:
      return "attach";
    case RemoteCall::OPEN:
      return "open";
    case RemoteCall::CLOSE:
      return "close";
    case RemoteCall::RELEASE:
      return "release";
  }
  return "unknown";
}

platform::ServiceSlot<std::shared_ptr<IStatistics>>& IStatistics::Provider() {
  // Built on the first call, which C++ makes thread-safe, with an AtomicStatistics as the initial
  // service.
  static platform::ServiceSlot<std::shared_ptr<IStatistics>> slot(
      std::make_shared<AtomicStatistics>());
  return slot;
}

std::shared_ptr<IStatistics> IStatistics::GetStatistics() { return Provider().get(); }

}  // namespace kestrin::dovrel::quon::statistics
