// Active objects: tasks one at a time in posted order, reported failures, orderly destruction.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ao/i_active_object.h"
#include "testing/event_counter.h"
#include "wem/recording_sink.h"
#include "wem/wem.h"

namespace {

using kestrin::iface::ao::IActiveObject;
using kestrin::iface::ao::IObjectFactory;
using kestrin::test::EventCounter;

std::shared_ptr<IActiveObject> makeActiveObject(const std::string& name) {
  return IObjectFactory::GetObjectFactory()->createActiveObject(name);
}

// Raises a counter when the last copy of the task that captured it is destroyed.
std::shared_ptr<int> destructionToken(EventCounter& destroyed, std::thread::id& destroyedOn) {
  // The deleter notes the destroying thread before it raises the counter, so a test that has
  // waited for the count finds the id already set.
  return std::shared_ptr<int>(new int(0), [&destroyed, &destroyedOn](int* p) {
    delete p;
    destroyedOn = std::this_thread::get_id();
    destroyed.add();
  });
}

class ActiveObjectTest : public ::testing::Test {
 protected:
  // Some tests provoke fatal reports on purpose; they are kept off standard error while a test
  // runs.
  void SetUp() override { kestrin::wem::setStandardErrorSink(false); }
  void TearDown() override { kestrin::wem::setStandardErrorSink(true); }
};

TEST_F(ActiveObjectTest, RunsTasksOneAtATimeInPostedOrderOnItsOwnThread) {
  constexpr int kTasks = 500;
  std::vector<int> order;  // touched only by the tasks; read after the last one signalled
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  EventCounter allPosted;
  EventCounter done;
  // Declared after the vectors and counters its tasks refer to, so it is destroyed first and its
  // thread joined while they still exist, even when an assertion leaves the test early.
  auto activeObject = makeActiveObject("order");
  // Were two tasks to overlap, the second increment would give 2 and mostRunning would keep it.
  // The vectors have no lock of their own and rely on the very order under test.
  auto record = [&](int index) {
    int now = ++running;
    if (now > mostRunning) mostRunning = now;
    order.push_back(index);
    threads.push_back(std::this_thread::get_id());
    --running;
  };
  // Holds the thread until all 500 tasks are queued. Without this gate task 0 could run early, and
  // the record(500) it posts would land ahead of tasks still to be posted.
  activeObject->post([&] { allPosted.waitFor(1); });
  for (int i = 0; i < kTasks; ++i) {
    activeObject->post([&, i] {
      record(i);
      if (i == 0) {
        // Tasks posted by a task run after everything already queued.
        activeObject->post([&] { record(kTasks); });
        // Posted behind record(500), so once it signals, all 501 entries are in place and no task
        // touches the vectors any more.
        activeObject->post([&] { done.add(); });
      }
    });
  }
  allPosted.add();
  ASSERT_TRUE(done.waitFor(1));

  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks + 1));
  for (int i = 0; i <= kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(mostRunning.load(), 1);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(ActiveObjectTest, ThrowingTaskIsReportedAndTheThreadGoesOn) {
  struct Case {
    const char* label;
    std::function<void()> task;
    std::string expectedMessage;
  };
  const std::vector<Case> cases = {
      {"standard exception", [] { throw std::runtime_error("disk full on /store"); },
       "disk full on /store"},
      {"other exception", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kestrin::wem::RecordingSink sink;
    EventCounter after;
    auto activeObject = makeActiveObject("thrower");
    activeObject->post(c.task);
    activeObject->post([&] { after.add(); });
    // The second task can run only after the first has thrown and been reported, so the sink
    // already holds the report when it is read.
    ASSERT_TRUE(after.waitFor(1));

    auto fatals = sink.fatals();
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].message, c.expectedMessage);
    EXPECT_EQ(fatals[0].severity, 1);
    EXPECT_EQ(fatals[0].errorNumber, 11504);
    EXPECT_EQ(fatals[0].component, "QUON");
    // The report is made on the object's own thread, where the exception was caught.
    EXPECT_NE(fatals[0].thread, std::this_thread::get_id());
  }
}

// The last reference goes away on the object's own thread, either inside a task or with the
// task's captures once it has run (as when a posted task holds the object's owner).
TEST_F(ActiveObjectTest, DestroyedOnItsOwnThreadFinishesTheTaskAndDropsTheRest) {
  for (bool dropInsideTask : {true, false}) {
    SCOPED_TRACE(dropInsideTask ? "dropped inside the task" : "dropped with the task's captures");
    EventCounter go;
    EventCounter taskFinished;
    EventCounter laterRan;
    EventCounter laterDropped;
    std::thread::id droppedOn;
    // A shared pointer to the shared pointer lets the task own the object and also drop it from
    // inside through holder->reset().
    auto holder = std::make_shared<std::shared_ptr<IActiveObject>>(makeActiveObject("self"));
    // A plain reference, because another shared_ptr here would keep the object alive after
    // holder.reset() and its destructor would not run on its own thread.
    IActiveObject& activeObject = **holder;

    // Waiting for go keeps this task running until the second one is queued and the test has given
    // up its holder. If the task does not reset the holder itself, the object dies when Run
    // destroys the finished task at the end of its round.
    activeObject.post([&go, &taskFinished, holder, dropInsideTask] {
      go.waitFor(1);
      if (dropInsideTask) holder->reset();
      taskFinished.add();
    });
    // After this statement the queue has the only copy of the token, so laterDropped rises exactly
    // when the queued task is thrown away.
    activeObject.post(
        [&laterRan, token = destructionToken(laterDropped, droppedOn)] { laterRan.add(); });
    holder.reset();  // from now on only the first task owns the object
    go.add();

    ASSERT_TRUE(taskFinished.waitFor(1));
    ASSERT_TRUE(laterDropped.waitFor(1));
    EXPECT_EQ(laterRan.value(), 0);
    // The destructor ran on the object's thread and cleared the queue there, so the token was
    // destroyed on that thread as well.
    EXPECT_NE(droppedOn, std::this_thread::get_id());
  }
}

TEST_F(ActiveObjectTest, DestroyedFromAnotherThreadJoinsAfterTheRunningTask) {
  EventCounter started;
  EventCounter laterRan;
  EventCounter laterDropped;
  std::thread::id droppedOn;
  std::atomic<bool> runningTaskFinished{false};
  auto activeObject = makeActiveObject("joined");

  activeObject->post([&] {
    started.add();
    // Waits until the destructor has dropped the queued task, so the join really waits for us.
    laterDropped.waitFor(1);
    runningTaskFinished = true;
  });
  activeObject->post(
      [&laterRan, token = destructionToken(laterDropped, droppedOn)] { laterRan.add(); });
  // The first task must have left the queue before the object is destroyed, otherwise the
  // destructor could drop it together with the second.
  ASSERT_TRUE(started.waitFor(1));

  // Runs the destructor on this thread: it clears the queue, which raises laterDropped and
  // releases the running task, and then joins. Joining before clearing would leave the two waiting
  // for each other.
  activeObject.reset();

  // The flag is set after the task's wait, so finding it true right after reset() shows that the
  // destructor waited for the task to end.
  EXPECT_TRUE(runningTaskFinished.load());
  EXPECT_EQ(laterDropped.value(), 1);
  EXPECT_EQ(laterRan.value(), 0);
  EXPECT_EQ(droppedOn, std::this_thread::get_id());
}

TEST_F(ActiveObjectTest, ThreadIsNamedAfterTheObjectWithinTheSystemLimit) {
  struct Case {
    std::string name;
    std::string threadName;
  };
  // The second name has 16 characters, one more than a thread name may have, so the thread loses
  // the final "r" while getName() still returns the whole name.
  const std::vector<Case> cases = {
      {"quonAdmin", "quonAdmin"},
      {"DecrementLimiter", "DecrementLimite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char name[32] = {};
    EventCounter done;
    auto activeObject = makeActiveObject(c.name);
    EXPECT_EQ(activeObject->getName(), c.name);
    activeObject->post([&] {
      pthread_getname_np(pthread_self(), name, sizeof name);
      done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(std::string(name), c.threadName);
  }
}

class NamingFactory : public IObjectFactory {
 public:
  // Records the name and returns null, which shows that the caller gets the replacement's own
  // answer, with no thread started.
  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override {
    names.push_back(name);
    return nullptr;
  }
  std::vector<std::string> names;
};

TEST_F(ActiveObjectTest, FactoryComesFromItsReplaceableProvider) {
  auto defaultFactory = IObjectFactory::GetObjectFactory();
  ASSERT_NE(defaultFactory, nullptr);
  {
    auto replacement = std::make_shared<NamingFactory>();
    // In force until the end of the inner block; the check after it expects the same default
    // factory as before, not a new one.
    kestrin::platform::ScopedOverride<IObjectFactory::Handle> scoped(IObjectFactory::Provider(),
                                                                     replacement);
    EXPECT_EQ(IObjectFactory::GetObjectFactory(), replacement);
    EXPECT_EQ(makeActiveObject("quonAdmin"), nullptr);
    EXPECT_EQ(replacement->names, std::vector<std::string>{"quonAdmin"});
  }
  EXPECT_EQ(IObjectFactory::GetObjectFactory(), defaultFactory);
}

}  // namespace
