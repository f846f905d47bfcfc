// The message timer: firing, arming again, cancelling.
#include "timeservice/message_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ao/i_active_object.h"
#include "testing/deadlock_watchdog.h"
#include "testing/timer_thread.h"

namespace {

using kestrin::iface::ao::IObjectFactory;
using kestrin::limiter::MessageTimer;
using kestrin::test::DeadlockWatchdog;
using kestrin::test::EventCounter;
using kestrin::test::TimerThreadGate;
using kestrin::test::timerThreadPassed;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class MessageTimerTest : public ::testing::Test {
 protected:
  // A timer whose callback counts its calls by argument and then runs `then`, if given.
  std::shared_ptr<MessageTimer> makeTimer(int interval, std::function<void()> then = nullptr) {
    // The callback adds to the fixture's counters through `this`, so it must not outlive the
    // fixture.
    return std::make_shared<MessageTimer>(
        "testTimer", IObjectFactory::GetObjectFactory()->createActiveObject("testTimer"), interval,
        [this, then](bool cancelled) {
          (cancelled ? cancellations : firings).add();
          if (then) then();
        });
  }

  // A callback still running uses the counters: let the timer thread finish it first.
  void TearDown() override { ASSERT_TRUE(timerThreadPassed(0ms)); }

  EventCounter firings;
  EventCounter cancellations;
};

// Shows that repeated messages share one wait: while the timer is armed, messageArrived returns
// without moving the deadline.
TEST_F(MessageTimerTest, FiresOnceAfterTheIntervalOnTheTimerThread) {
  constexpr int kInterval = 50;
  std::thread::id callbackThread;
  Clock::time_point firedAt;
  // Both variables are written on the timer thread and read here only after timerThreadPassed has
  // returned.
  auto timer = makeTimer(kInterval, [&] {
    callbackThread = std::this_thread::get_id();
    firedAt = Clock::now();
  });
  // Taken before the timer computes its deadline, so a firing at or after that deadline is at
  // least kInterval after start.
  const Clock::time_point start = Clock::now();
  timer->messageArrived();
  timer->messageArrived();  // already armed: adds no firing
  timer->messageArrived();

  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  EXPECT_EQ(firings.value(), 1);
  EXPECT_EQ(cancellations.value(), 0);
  EXPECT_GE(firedAt - start, std::chrono::milliseconds(kInterval));
  EXPECT_NE(callbackThread, std::this_thread::get_id());
}

TEST_F(MessageTimerTest, ArmsAgainAfterEachFiringAlsoFromItsOwnCallback) {
  DeadlockWatchdog watchdog("the callback ran under the timer's own lock");
  std::weak_ptr<MessageTimer> self;
  // time_elapsed disarms the timer and releases its lock before the callback, so messageArrived
  // can take that lock and arm a new wait.
  auto timer = makeTimer(5, [&] { self.lock()->messageArrived(); });
  // Set before the first messageArrived; no callback can run while `self` is still empty.
  self = timer;
  timer->messageArrived();
  // One firing comes from the call above, the other two from callbacks that armed the timer again.
  ASSERT_TRUE(firings.waitFor(3));
  timer->cancelTimer(true);
  ASSERT_TRUE(timerThreadPassed(0ms));  // the callback in flight uses `self`
}

TEST_F(MessageTimerTest, CancelTimerStopsItForGood) {
  auto timer = makeTimer(0);
  {
    TimerThreadGate gate;  // the wait falls due, but cannot be delivered before the cancel
    timer->messageArrived();
    timer->cancelTimer(true);
    // Refused because the timer is stopped, so no new wait is queued.
    timer->messageArrived();
  }
  ASSERT_TRUE(timerThreadPassed(1ms));
  EXPECT_EQ(firings.value(), 0);
  // Stopping is silent: cancelTimer(true) queues no cancelled notification, so neither counter
  // moves.
  EXPECT_EQ(cancellations.value(), 0);
}

TEST_F(MessageTimerTest, CancelTimerWithoutStopTellsTheCallbackAndMayBeArmedAgain) {
  auto timer = makeTimer(0);
  {
    TimerThreadGate gate;
    timer->messageArrived();
    // The timer was armed, so this queues a notification that calls the callback with true; on a
    // timer not armed it would tell nobody.
    timer->cancelTimer(false);
  }
  ASSERT_TRUE(cancellations.waitFor(1));
  EXPECT_EQ(firings.value(), 0);

  // The cancel cleared the armed flag without setting the stopped one, so this message starts a
  // new wait.
  timer->messageArrived();
  ASSERT_TRUE(firings.waitFor(1));
  EXPECT_EQ(cancellations.value(), 1);
}

TEST_F(MessageTimerTest, CancelDoesNotWaitForACallbackBlockedOnTheCancellersLock) {
  DeadlockWatchdog watchdog("cancelTimer waited for a callback that waits for the canceller");
  std::mutex limiterLock;
  EventCounter entered;
  EventCounter gotLock;
  auto timer = makeTimer(0, [&] {
    entered.add();
    std::lock_guard<std::mutex> guard(limiterLock);
    gotLock.add();
  });
  {
    std::lock_guard<std::mutex> held(limiterLock);
    timer->messageArrived();
    // The callback must be in flight before the cancel; otherwise the cancel could remove the wait
    // and nothing would fire.
    ASSERT_TRUE(entered.waitFor(1));
    timer->cancelTimer(true);  // the callback in flight waits for limiterLock, which we hold
  }
  // The callback can get the lock only after the block above has released it.
  ASSERT_TRUE(gotLock.waitFor(1));
  timer->messageArrived();
  ASSERT_TRUE(timerThreadPassed(1ms));
  // The one firing is the callback that was in flight; the message after the stop adds none.
  EXPECT_EQ(firings.value(), 1);
}

TEST_F(MessageTimerTest, DestroyedTimerIsNeverCalled) {
  constexpr int kInterval = 20;
  auto timer = makeTimer(kInterval);
  std::weak_ptr<MessageTimer> watch = timer;
  timer->messageArrived();
  // The service holds only a weak reference, so this destroys the timer, whose destructor cancels
  // the queued ticket.
  timer.reset();
  EXPECT_TRUE(watch.expired()) << "something kept the timer alive after its owner let go";
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  EXPECT_EQ(firings.value(), 0);
}

}  // namespace
