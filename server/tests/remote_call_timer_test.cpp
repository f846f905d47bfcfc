// A remote call is counted once with its time, as failed exactly when it ends by an exception.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "quon_admin/remote_call_timer.h"
#include "statistics/atomic_statistics.h"

namespace {

using kestrin::dovrel::quon::RemoteCallTimer;
using kestrin::dovrel::quon::statistics::AtomicStatistics;
using kestrin::dovrel::quon::statistics::RemoteCall;

TEST(RemoteCallTimerTest, CountsTheCallWithItsTimeAndWhetherItThrew) {
  AtomicStatistics statistics;
  {
    RemoteCallTimer counted(statistics, RemoteCall::OPEN);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  try {
    RemoteCallTimer counted(statistics, RemoteCall::OPEN);
    throw std::runtime_error("the owning unit is gone");
  } catch (const std::runtime_error&) {
  }
  // A timer made while another exception unwinds counts its own call only.
  try {
    struct Unwinding {
      AtomicStatistics& statistics;
      ~Unwinding() { RemoteCallTimer counted(statistics, RemoteCall::RELEASE); }
    } unwinding{statistics};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  const auto counted = statistics.snapshot();
  const auto open = static_cast<int>(RemoteCall::OPEN);
  const auto release = static_cast<int>(RemoteCall::RELEASE);
  EXPECT_EQ(counted.remoteCalls[open], 2u);
  EXPECT_EQ(counted.remoteFailures[open], 1u);
  EXPECT_GE(counted.remoteSeconds[open].sumSeconds, 0.002);
  EXPECT_EQ(counted.remoteCalls[release], 1u);
  EXPECT_EQ(counted.remoteFailures[release], 0u);
}

}  // namespace
