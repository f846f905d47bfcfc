// The active object's scoped lock: recursive per thread, exclusive between threads.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "ao/i_active_object.h"
#include "testing/event_counter.h"

namespace {

using kestrin::iface::ao::IActiveObject;
using kestrin::iface::ao::IObjectFactory;
using kestrin::test::EventCounter;
using ScopedLock = IActiveObject::scoped_lock;

class ScopedLockTest : public ::testing::Test {
 protected:
  // What isLocked answers on a thread other than the caller's.
  bool lockedOnAnotherThread() {
    bool answer = true;
    std::thread([&] { answer = activeObject->isLocked(); }).join();
    return answer;
  }

  std::shared_ptr<IActiveObject> activeObject =
      IObjectFactory::GetObjectFactory()->createActiveObject("lockTest");
};

TEST_F(ScopedLockTest, IsRecursiveOnTheHoldingThreadAndAnswersPerThread) {
  EXPECT_FALSE(activeObject->isLocked());
  {
    ScopedLock outer(activeObject);
    EXPECT_TRUE(outer.ownsLock());
    EXPECT_TRUE(activeObject->isLocked());
    EXPECT_FALSE(lockedOnAnotherThread());
    {
      ScopedLock inner(activeObject);  // would deadlock on a plain mutex
      EXPECT_TRUE(activeObject->isLocked());
    }
    EXPECT_TRUE(activeObject->isLocked()) << "the inner lock released the outer one";
  }
  EXPECT_FALSE(activeObject->isLocked());
}

TEST_F(ScopedLockTest, TasksOfTheObjectDoNotHoldItsLock) {
  bool lockedInTask = true;
  EventCounter done;
  activeObject->post([&] {
    lockedInTask = activeObject->isLocked();
    done.add();
  });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_FALSE(lockedInTask);
}

TEST_F(ScopedLockTest, UnlockAndLockChangeWhatTheThreadHolds) {
  ScopedLock lock(activeObject);
  lock.unlock();
  EXPECT_FALSE(lock.ownsLock());
  EXPECT_FALSE(activeObject->isLocked());
  lock.unlock();  // a second unlock must not release someone else's hold

  EventCounter otherHolds;
  EventCounter release;
  std::thread other([&] {
    ScopedLock held(activeObject);
    otherHolds.add();
    release.waitFor(1);
  });
  ASSERT_TRUE(otherHolds.waitFor(1));
  EXPECT_FALSE(activeObject->isLocked());
  release.add();
  lock.lock();  // waits for the other thread to let go
  EXPECT_TRUE(lock.ownsLock());
  EXPECT_TRUE(activeObject->isLocked());
  other.join();
}

TEST_F(ScopedLockTest, ExcludesOtherThreads) {
  constexpr int kRounds = 20000;
  long counter = 0;  // unsynchronised apart from the lock
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      ScopedLock lock(activeObject);
      ++counter;
    }
  };
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
  EXPECT_EQ(counter, 2L * kRounds);
}

TEST_F(ScopedLockTest, RejectsAMissingActiveObject) {
  EXPECT_THROW({ ScopedLock lock(nullptr); }, std::invalid_argument);
}

}  // namespace
