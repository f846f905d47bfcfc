// The message limiter: batches of a thousand, the timer's firing, failed sends, the final flush.
#include "interfaces/message_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "test_active_objects.h"
#include "testing/deadlock_watchdog.h"
#include "testing/timer_thread.h"
#include "wem/recording_sink.h"
#include "wem/wem.h"

namespace {

using kestrin::iface::ao::IActiveObject;
using kestrin::iface::ao::IObjectFactory;
using kestrin::limiter::LimiterSendingList;
using kestrin::platform::ScopedOverride;
using kestrin::test::DeadlockWatchdog;
using kestrin::test::EventCounter;
using kestrin::test::ObservedActiveObject;
using kestrin::test::RecordingFactory;
using kestrin::test::TimerThreadGate;
using kestrin::test::timerThreadPassed;
using namespace std::chrono_literals;

// Milliseconds, short enough for the tests to wait out a firing. Tests that must not meet one
// build their limiter with 60000 instead.
constexpr int kInterval = 10;
// Each of the three trace texts names a different path that met a stopped limiter: addMessage, the
// timer's firing, or a repeated sendMessagesNow. Counting them separately shows which path ran.
const std::string kDropped = "DecrementLimiter: message received but already stopped sending";
const std::string kNotSentOnTimer =
    "DecrementLimiter: messages not sent on timer, already stopped sending";
const std::string kNotSentAgain = "DecrementLimiter: messages not sent, already stopped sending";

// The second argument is a count, not an end: range(2000, 500) yields 2000 to 2499. It must not be
// negative, since it is cast to an unsigned size.
std::vector<int> range(int first, int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  std::iota(values.begin(), values.end(), first);
  return values;
}

// What the send function was handed, on which thread, and whether that thread held the
// limiter's lock at the time.
struct Send {
  std::vector<int> batch;
  std::thread::id thread;
  // Also false when the fixture's factory has no live active object to ask.
  bool limiterLocked;
};

class MessageLimiterTest : public ::testing::Test {
 protected:
  // Level 2 is needed because the limiter writes its stopped traces only from that level on, and
  // several tests count them.
  void SetUp() override {
    previousLevel_ = kestrin::wem::traceLevel();
    kestrin::wem::setTraceLevel(2);
    kestrin::wem::setStandardErrorSink(false);
  }

  void TearDown() override {
    ASSERT_TRUE(timerThreadPassed(0ms));  // a firing in flight uses the fixture
    // Read after the timer thread has passed, so a fatal message from a late firing fails the test
    // too.
    EXPECT_EQ(sink.fatalMessages(), std::vector<std::string>{}) << "the lock was not held";
    kestrin::wem::setTraceLevel(previousLevel_);
    kestrin::wem::setStandardErrorSink(true);
  }

  // Builds a limiter whose send function records into the fixture. beforeRecording runs first, on
  // the sending thread, so a test can block a send before it is recorded. The function captures
  // this, so no send may outlive the fixture.
  std::shared_ptr<LimiterSendingList<int>> makeLimiter(
      std::function<void()> beforeRecording = nullptr) {
    return std::make_shared<LimiterSendingList<int>>(
        "DecrementLimiter", kInterval, [this, beforeRecording](const std::vector<int>& batch) {
          if (beforeRecording) beforeRecording();
          std::shared_ptr<IActiveObject> limiterObject = factory->last();
          bool locked = limiterObject && limiterObject->isLocked();
          {
            // The guard ends before sendCount is raised. A test woken by the count therefore finds
            // the batch already in sends and the mutex free.
            kestrin::dovrel::quon::Locked guard(sendMutex);
            sends.push_back({batch, std::this_thread::get_id(), locked});
          }
          sendCount.add();
        });
  }

  // Returns a copy, so a test can inspect the result without the mutex while the timer thread may
  // still append.
  std::vector<Send> sent() {
    kestrin::dovrel::quon::Locked guard(sendMutex);
    return sends;
  }

  std::vector<std::size_t> batchSizes() {
    std::vector<std::size_t> sizes;
    for (const Send& s : sent()) sizes.push_back(s.batch.size());
    return sizes;
  }

  void expectNoSendHeldTheLimiterLock() {
    for (const Send& s : sent()) EXPECT_FALSE(s.limiterLocked);
  }

  kestrin::wem::RecordingSink sink;
  // The real factory is fetched while this member is initialised, before useFactory below installs
  // the recording one. Fetched inside the call instead, it would be the recording factory itself,
  // and creation would recurse without end.
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>(
      [real = IObjectFactory::GetObjectFactory()](const std::string& name) {
        return real->createActiveObject(name);
      });
  ScopedOverride<IObjectFactory::Handle> useFactory{IObjectFactory::Provider(), factory};
  kestrin::dovrel::quon::Mutex sendMutex;
  std::vector<Send> sends GUARDED_BY(sendMutex);
  EventCounter sendCount;
  // Comparing a send's thread with this one tells a send made inside a limiter call from one made
  // by the timer's firing.
  const std::thread::id testThread = std::this_thread::get_id();

 private:
  int previousLevel_ = 0;
};

TEST_F(MessageLimiterTest, MakesItsActiveObjectUnderItsNameAndSendsNothingUntilAsked) {
  auto limiter = makeLimiter();
  EXPECT_EQ(factory->names(), std::vector<std::string>{"DecrementLimiter"});
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  EXPECT_EQ(sendCount.value(), 0);
}

// 999 messages stay one short of a full batch, so only the firing can send them, in one batch, in
// order and off the test thread.
TEST_F(MessageLimiterTest, MessagesBelowAThousandGoOutTogetherAtTheFiring) {
  auto limiter = makeLimiter();
  {
    TimerThreadGate gate;  // the interval passes while the timer thread is held
    for (int value : range(0, 999)) limiter->addMessage(int(value));
    EXPECT_EQ(sendCount.value(), 0);
  }
  ASSERT_TRUE(sendCount.waitFor(1));
  // Waits a further interval after the first send, so that a second, unwanted send would show in
  // the size check.
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  auto result = sent();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].batch, range(0, 999));
  EXPECT_NE(result[0].thread, testThread);
  expectNoSendHeldTheLimiterLock();
}

TEST_F(MessageLimiterTest, TheThousandthMessageSendsAtOnceAndTheFiringFindsNothing) {
  auto limiter = makeLimiter();
  {
    TimerThreadGate gate;
    for (int value : range(0, 999)) limiter->addMessage(int(value));
    EXPECT_EQ(sendCount.value(), 0);
    // Values start at 0, so 999 is the thousandth message. The gate still holds the timer thread,
    // so a count of 1 can only come from this call.
    limiter->addMessage(999);
    ASSERT_EQ(sendCount.value(), 1) << "the full batch must go out inside addMessage";
  }
  // Gives a firing time to run after the gate is lifted. An empty batch sent by it would make the
  // result two entries long.
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  auto result = sent();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].batch, range(0, 1000));
  EXPECT_EQ(result[0].thread, testThread);
  expectNoSendHeldTheLimiterLock();
}

TEST_F(MessageLimiterTest, QuickMessagesGoOutInBatchesOfAThousandThenTheRestAtTheFiring) {
  auto limiter = makeLimiter();
  {
    TimerThreadGate gate;
    for (int value : range(0, 2500)) limiter->addMessage(int(value));
    // 2500 messages fill two batches during the loop and leave 500 waiting. The third batch can't
    // appear here because the timer thread is still held.
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{1000, 1000}));
  }
  ASSERT_TRUE(sendCount.waitFor(3));
  auto result = sent();
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].batch, range(0, 1000));
  EXPECT_EQ(result[1].batch, range(1000, 1000));
  EXPECT_EQ(result[2].batch, range(2000, 500));
  EXPECT_NE(result[2].thread, testThread);
  expectNoSendHeldTheLimiterLock();
}

// The flush sends 0 to 9 on the calling thread and stops the limiter. Message 10 is then dropped
// with one trace, and the second flush sends nothing and leaves the other.
TEST_F(MessageLimiterTest, SendMessagesNowFlushesOnceCancelsTheTimerAndStops) {
  auto limiter = makeLimiter();
  {
    TimerThreadGate gate;  // the timer is due, but the flush comes first
    for (int value : range(0, 10)) limiter->addMessage(int(value));
    limiter->sendMessagesNow();
    ASSERT_EQ(sendCount.value(), 1);
    limiter->addMessage(10);
    limiter->sendMessagesNow();
  }
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  auto result = sent();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].batch, range(0, 10));
  EXPECT_EQ(result[0].thread, testThread);
  EXPECT_EQ(sink.count(kDropped), 1);
  EXPECT_EQ(sink.count(kNotSentAgain), 1);
  EXPECT_EQ(sink.count(kNotSentOnTimer), 0) << "the cancelled timer still called back";
  expectNoSendHeldTheLimiterLock();
}

TEST_F(MessageLimiterTest, SendMessagesNowWithoutMessagesSendsNothingButStops) {
  auto limiter = makeLimiter();
  // Stopping doesn't depend on having something to send: with an empty list no batch goes out, yet
  // the next message is already refused.
  limiter->sendMessagesNow();
  limiter->addMessage(1);
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  EXPECT_EQ(sendCount.value(), 0);
  EXPECT_EQ(sink.count(kDropped), 1);
}

// Makes both calls that trace on a stopped limiter, but at level 1, where neither may write.
TEST_F(MessageLimiterTest, StoppedTracesAreWrittenOnlyFromLevelTwo) {
  kestrin::wem::setTraceLevel(1);
  auto limiter = makeLimiter();
  limiter->sendMessagesNow();
  limiter->addMessage(1);
  limiter->sendMessagesNow();
  EXPECT_EQ(sink.traceMessages(), std::vector<std::string>{});
}

// Dropping the last handle does not flush: the five waiting messages are lost. An owner that needs
// them sent must call sendMessagesNow first.
TEST_F(MessageLimiterTest, FiringAfterTheLimiterIsGoneDoesNothing) {
  auto limiter = makeLimiter();
  std::weak_ptr<LimiterSendingList<int>> watch = limiter;
  for (int value : range(0, 5)) limiter->addMessage(int(value));
  limiter.reset();
  EXPECT_TRUE(watch.expired()) << "the timer kept the limiter alive";
  ASSERT_TRUE(timerThreadPassed(std::chrono::milliseconds(kInterval)));
  EXPECT_EQ(sendCount.value(), 0);
}

// The order is forced: the test takes the limiter's lock, lets the firing run into it, then
// flushes. The flush sends 7 under the lock already held, and the firing, once let in, finds the
// limiter stopped and only traces.
TEST_F(MessageLimiterTest, FiringThatWaitedForTheLockDuringTheFlushOnlyTraces) {
  DeadlockWatchdog watchdog("the flush waited for a firing that waits for the flush's lock");
  std::shared_ptr<ObservedActiveObject> observed;
  auto observing = std::make_shared<RecordingFactory>([&](const std::string& name) {
    observed = std::make_shared<ObservedActiveObject>(name);
    return observed;
  });
  // Replaces the fixture's factory for this test, so factory->last() stays empty and limiterLocked
  // says nothing here.
  ScopedOverride<IObjectFactory::Handle> useObserving(IObjectFactory::Provider(), observing);
  auto limiter = makeLimiter();
  {
    TimerThreadGate gate;
    limiter->addMessage(7);
    // Must be taken before the gate opens; otherwise the firing could get the lock first and send
    // the message itself.
    IActiveObject::scoped_lock hold(observed);
    // Read after addMessage and hold, which raise the counter themselves. The next increase then
    // belongs to the firing.
    const int requestsBefore = observed->lockRequests.value();
    gate.open();
    ASSERT_TRUE(observed->lockRequests.waitFor(requestsBefore + 1));  // the firing waits for us

    limiter->sendMessagesNow();  // cancels a timer whose callback is in flight: must not wait
  }
  ASSERT_TRUE(sink.waitFor(kNotSentOnTimer));
  auto result = sent();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].batch, std::vector<int>{7});
}

// The adding thread holds serverMutex and wants the limiter's lock, while the firing's send wants
// serverMutex. Both can finish only if the limiter releases its lock before it calls the send
// function.
TEST_F(MessageLimiterTest, SendFunctionMayTakeALockThatAnAddingThreadHolds) {
  DeadlockWatchdog watchdog("addMessage waits for a lock held by the send function");
  std::mutex serverMutex;
  EventCounter sendWaitsForServer;
  auto limiter = makeLimiter([&] {
    // Raised before the mutex is requested, so the adder goes on while this send is blocked or
    // about to block.
    sendWaitsForServer.add();
    std::lock_guard<std::mutex> guard(serverMutex);
  });
  EventCounter holdsServer;
  std::thread adder;
  {
    TimerThreadGate gate;
    limiter->addMessage(1);
    adder = std::thread([&] {
      std::lock_guard<std::mutex> guard(serverMutex);
      holdsServer.add();
      sendWaitsForServer.waitFor(1);
      limiter->addMessage(2);  // deadlocks if the firing's send still held the limiter lock
    });
    // Waits inside the gate, so that the adder owns serverMutex before the firing can start its
    // send.
    ASSERT_TRUE(holdsServer.waitFor(1));
  }
  // Joining inside the gate's scope would hang: the adder waits for a send that the held timer
  // thread can't begin.
  adder.join();
  ASSERT_TRUE(sendCount.waitFor(1));
  limiter->sendMessagesNow();  // the second message goes out here or at its own firing
  ASSERT_TRUE(sendCount.waitFor(2));
  auto result = sent();
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].batch, std::vector<int>{1});
  EXPECT_EQ(result[1].batch, std::vector<int>{2});
  expectNoSendHeldTheLimiterLock();
}

TEST_F(MessageLimiterTest, FailedSendReachesTheCallerAndLeavesTheLimiterUsable) {
  struct Case {
    const char* label;
    std::function<void(const std::vector<int>&)> send;
    std::function<void(LimiterSendingList<int>&)> expectThrow;
  };
  const std::vector<Case> cases = {
      {"throwing send function",
       [](const std::vector<int>&) { throw std::runtime_error("connection lost"); },
       [](LimiterSendingList<int>& l) { EXPECT_THROW(l.addMessage(999), std::runtime_error); }},
      {"empty send function", nullptr,
       [](LimiterSendingList<int>& l) { EXPECT_THROW(l.addMessage(999), std::bad_function_call); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The long interval keeps the timer out of the test, so the exceptions come from the calls
    // made here.
    auto limiter = std::make_shared<LimiterSendingList<int>>("DecrementLimiter", 60000, c.send);
    for (int value : range(0, 999)) limiter->addMessage(int(value));
    // Adds the thousandth message. The send runs inside addMessage, so its exception comes
    // straight out of that call.
    c.expectThrow(*limiter);
    EXPECT_FALSE(factory->last()->isLocked()) << "the lock was left held";
    limiter->addMessage(1000);  // the batch that failed is gone; this starts a new one
    // A flush with nothing waiting sends nothing and could not throw, so the exception shows that
    // message 1000 was accepted and handed over.
    EXPECT_THROW(limiter->sendMessagesNow(), std::exception);
  }
}

// unique_ptr can't be copied, so this instantiation compiles only while the limiter moves its
// messages all the way into the batch.
TEST_F(MessageLimiterTest, MovesMessagesWithoutCopying) {
  std::vector<int> received;
  auto limiter = std::make_shared<LimiterSendingList<std::unique_ptr<int>>>(
      "DecrementLimiter", 60000, [&](const std::vector<std::unique_ptr<int>>& batch) {
        // The batch is passed as const and keeps its pointers, so the values are read out during
        // the call.
        for (const auto& p : batch) received.push_back(*p);
      });
  for (int value : range(0, 3)) limiter->addMessage(std::make_unique<int>(value));
  limiter->sendMessagesNow();
  EXPECT_EQ(received, range(0, 3));
}

// The object lives on the stack and no shared_ptr owns it, so addMessage can't obtain a shared
// handle to it and throws.
TEST_F(MessageLimiterTest, AddMessageNeedsAnOwningSharedHandle) {
  LimiterSendingList<int> unowned("DecrementLimiter", kInterval, [](const std::vector<int>&) {});
  EXPECT_THROW(unowned.addMessage(1), std::bad_weak_ptr);
}

}  // namespace
