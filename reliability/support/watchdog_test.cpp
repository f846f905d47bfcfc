// The stall watchdog ends a stalled process with every thread's stack.
#include "support/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace kestrin::reliability {
namespace {

using namespace std::chrono_literals;

// A worker that waits for something that never happens, as a deadlocked one does.
[[noreturn]] void WaitForever() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) never.wait(lock);
}

TEST(StallWatchdogDeathTest, StalledWorkerEndsTheProcessWithTheStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StallWatchdog watchdog(1s);
        watchdog.track("stuck worker");
        WaitForever();
      },
      "deadlock: stuck worker made no progress for 1 s.*=== end of stacks");
}

}  // namespace
}  // namespace kestrin::reliability
