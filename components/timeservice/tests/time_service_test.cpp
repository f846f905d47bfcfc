// The time service: deliveries in deadline order, cancelled waits, throwing notifications.
#include "timeservice/time_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/timer_thread.h"
#include "wem/recording_sink.h"
#include "wem/wem.h"

namespace {

using kestrin::tamsil::timeservice::TimeService;
using kestrin::test::CallbackNotify;
using kestrin::test::TimerThreadGate;
using Clock = TimeService::Clock;
using namespace std::chrono_literals;

// Switches the standard error sink off for each test and on again afterwards, also when an ASSERT
// ends the test early, since gtest still runs TearDown.
class TimeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { kestrin::wem::setStandardErrorSink(false); }
  void TearDown() override { kestrin::wem::setStandardErrorSink(true); }
};

TEST_F(TimeServiceTest, DeliversInDeadlineOrderAndNeverEarly) {
  struct Delivery {
    std::string label;
    bool early;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  std::vector<std::shared_ptr<CallbackNotify>> notifies;
  // One common start gives both ties exactly the same deadline, start + 60 ms; reading the clock
  // in each call would set them apart.
  const Clock::time_point start = Clock::now();
  auto schedule = [&](std::string label, std::chrono::milliseconds after) {
    const Clock::time_point deadline = start + after;
    // label and deadline are copied because schedule may have returned before the callback runs.
    auto notify = std::make_shared<CallbackNotify>([&, label, deadline](bool) {
      std::lock_guard<std::mutex> guard(mutex);
      deliveries.push_back({label, Clock::now() < deadline, std::this_thread::get_id()});
    });
    // The service keeps only a weak reference; without this one the notify would be gone at its
    // deadline and Deliver would skip it.
    notifies.push_back(notify);
    TimeService::Instance().notifyAt(notify, deadline);
  };
  schedule("late", 90ms);
  schedule("first", 30ms);
  schedule("tie-1", 60ms);
  schedule("tie-2", 60ms);  // equal deadlines keep the order they were asked in

  // notifies[0] is "late", asked for first but due last, so waiting for it covers the other three.
  ASSERT_TRUE(notifies[0]->elapsed.waitFor(1));
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(deliveries.size(), 4u);
  // Asked for at 90, 30, 60 and 60 ms, delivered at 30, 60, 60 and 90; tie-1 has the lower ticket
  // and so precedes tie-2.
  const std::vector<std::string> expected = {"first", "tie-1", "tie-2", "late"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(deliveries[i].label, expected[i]);
    EXPECT_FALSE(deliveries[i].early) << deliveries[i].label;
    EXPECT_NE(deliveries[i].thread, std::this_thread::get_id());
  }
}

TEST_F(TimeServiceTest, DeliversOnlyLiveUncancelledWaits) {
  auto cancelledWait = std::make_shared<CallbackNotify>();
  auto goneBeforeDeadline = std::make_shared<CallbackNotify>();
  auto cancellation = std::make_shared<CallbackNotify>();
  std::weak_ptr<CallbackNotify> gone = goneBeforeDeadline;
  {
    TimerThreadGate gate;  // everything below falls due while the thread is held
    const Clock::time_point now = Clock::now();
    auto ticket = TimeService::Instance().notifyAt(cancelledWait, now);
    TimeService::Instance().notifyAt(goneBeforeDeadline, now);
    TimeService::Instance().notifyCancelled(cancellation);
    // Takes the wait out of the queue without calling the notify, so neither of its counters may
    // move.
    TimeService::Instance().cancel(ticket);
    TimeService::Instance().cancel(ticket);  // a second cancel of the same ticket is harmless
    // Drops the last strong reference while the wait stays queued; Deliver then fails to lock the
    // weak pointer and returns.
    goneBeforeDeadline.reset();
  }
  // This wait has the latest deadline and the highest ticket, so the two before it have been dealt
  // with once it arrives.
  ASSERT_TRUE(cancellation->cancellations.waitFor(1));
  ASSERT_TRUE(kestrin::test::timerThreadPassed(0ms));
  EXPECT_EQ(cancelledWait->elapsed.value(), 0);
  EXPECT_EQ(cancelledWait->cancellations.value(), 0);
  EXPECT_TRUE(gone.expired()) << "the service kept a strong reference while waiting";
  // A wait queued by notifyCancelled calls cancelled() and not time_elapsed().
  EXPECT_EQ(cancellation->elapsed.value(), 0);
}

TEST_F(TimeServiceTest, ThrowingNotificationIsReportedAndTheThreadGoesOn) {
  // In place before the wait is queued, so that it is there when the report is made.
  kestrin::wem::RecordingSink sink;
  // Deliver must catch this: an exception leaving the thread's function would end the process
  // through std::terminate.
  auto thrower = std::make_shared<CallbackNotify>(
      [](bool) { throw std::runtime_error("limiter send failed"); });
  TimeService::Instance().notifyAt(thrower, Clock::now());
  ASSERT_TRUE(kestrin::test::timerThreadPassed(1ms));
  // The text of what() is passed through "%s", so it arrives unchanged.
  EXPECT_EQ(sink.fatalMessages(), std::vector<std::string>{"limiter send failed"});
}

TEST_F(TimeServiceTest, NotificationMayScheduleAgainAndDropItsLastReference) {
  // The notification runs without the service's lock: it schedules anew, and the last strong
  // reference to it goes away while it runs, so the service must keep it alive until it returns.
  auto holder = std::make_shared<std::shared_ptr<CallbackNotify>>();
  auto next = std::make_shared<CallbackNotify>();
  *holder = std::make_shared<CallbackNotify>([holder, next](bool) {
    TimeService::Instance().notifyAt(next, Clock::now());
    // Empties the pointer that owns this notify; from here only Deliver's strong reference keeps
    // the running callback alive.
    holder->reset();
  });
  std::weak_ptr<CallbackNotify> watch = *holder;
  TimeService::Instance().notifyAt(*holder, Clock::now());
  // The callback has its own copy of holder, so the notify stays alive until the callback empties
  // it.
  holder.reset();
  ASSERT_TRUE(next->elapsed.waitFor(1));
  // The same thread delivers `next` only after the first Deliver has returned and dropped its
  // reference, so the notify is gone by now.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
