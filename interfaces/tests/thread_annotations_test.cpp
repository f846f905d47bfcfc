// The annotated lock types: condition waits, relockable and shared locks.
#include "interfaces/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "testing/deadlock_watchdog.h"
#include "testing/event_counter.h"

namespace {

using kestrin::dovrel::quon::CondVar;
using kestrin::dovrel::quon::Locked;
using kestrin::dovrel::quon::Mutex;
using kestrin::dovrel::quon::SharedLocked;
using kestrin::dovrel::quon::SharedMutex;
using kestrin::test::DeadlockWatchdog;
using kestrin::test::EventCounter;
using namespace std::chrono_literals;

// A flag that one thread raises and another waits for.
struct Flag {
  Mutex mutex;
  CondVar changed;
  bool raised GUARDED_BY(mutex) = false;

  // Changes the flag under the mutex, so a waiter can't miss it between testing its predicate and
  // going to sleep.
  void raise() {
    Locked lock(mutex);
    raised = true;
    changed.notifyAll();
  }
};

TEST(CondVarTest, AWaitReturnsOnceAnotherThreadChangesTheState) {
  DeadlockWatchdog watchdog("a wait missed the notification");
  Flag flag;
  std::thread raiser([&] { flag.raise(); });
  {
    Locked lock(flag.mutex);
    // The raiser may run before or after this point. If the flag is already up, the predicate is
    // true at once and no notification is needed.
    flag.changed.wait(flag.mutex, [&]() REQUIRES(flag.mutex) { return flag.raised; });
    EXPECT_TRUE(flag.raised);
  }
  raiser.join();
}

TEST(CondVarTest, TimedWaitsAnswerFalseWhenTheDeadlinePasses) {
  Flag flag;
  Locked lock(flag.mutex);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      flag.changed.waitFor(flag.mutex, 20ms, [&]() REQUIRES(flag.mutex) { return flag.raised; }));
  EXPECT_FALSE(flag.changed.waitUntil(flag.mutex, std::chrono::steady_clock::now() + 20ms,
                                      [&]() REQUIRES(flag.mutex) { return flag.raised; }));
  // The two waits run one after the other, 20 ms each, so together they must take at least 40 ms.
  // An early return from either could show here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  flag.raised = true;
  // With the flag up, even a zero timeout answers true: the result follows the predicate, not the
  // clock.
  EXPECT_TRUE(
      flag.changed.waitFor(flag.mutex, 0ms, [&]() REQUIRES(flag.mutex) { return flag.raised; }));
}

// The wait lends the caller's hold of the mutex and gives it back, also when the predicate
// throws: the caller's Locked releases it exactly once and another thread can take it.
TEST(CondVarTest, APredicateThatThrowsLeavesTheMutexHeldByTheCaller) {
  DeadlockWatchdog watchdog("the mutex was left locked");
  Flag flag;
  {
    Locked lock(flag.mutex);
    EXPECT_THROW(flag.changed.wait(flag.mutex, []() -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
    flag.raised = true;
  }
  // Takes the mutex from another thread, which would block until the watchdog steps in if the
  // throwing wait had left it locked.
  std::thread other([&] {
    Locked lock(flag.mutex);
    EXPECT_TRUE(flag.raised);
  });
  other.join();
}

TEST(LockedTest, UnlockAndLockAgainLetAnotherThreadIn) {
  DeadlockWatchdog watchdog("Locked did not release its mutex");
  Flag flag;
  Locked lock(flag.mutex);
  // Without this release, raise would block on the mutex and the join below would never return.
  lock.unlock();
  std::thread raiser([&] { flag.raise(); });
  raiser.join();
  // Locked again before the flag is read, since raised is guarded by the mutex.
  lock.lock();
  EXPECT_TRUE(flag.raised);
}

TEST(SharedLockedTest, ReadersHoldTogetherAndAWriterWaitsForThem) {
  DeadlockWatchdog watchdog("a reader waited for another reader");
  SharedMutex mutex;
  EventCounter secondReaderIn;
  EventCounter writerIn;
  int value = 0;
  std::thread writer;
  {
    SharedLocked first(mutex);
    // Joined while first is still held, so the second reader can finish only if both share the
    // mutex.
    std::thread([&] {
      SharedLocked second(mutex);
      secondReaderIn.add();
    }).join();
    EXPECT_EQ(secondReaderIn.value(), 1);
    writer = std::thread([&] {
      Locked lock(mutex);
      value = 1;
      writerIn.add();
    });
    // Waits a bounded 50 ms for something that must not happen. The writer can enter only after
    // this scope releases first.
    EXPECT_FALSE(writerIn.waitFor(1, 50ms)) << "the writer got in beside a reader";
  }
  EXPECT_TRUE(writerIn.waitFor(1));
  writer.join();
  // Read without the mutex, which is sound because the writer has been joined.
  EXPECT_EQ(value, 1);
}

}  // namespace
