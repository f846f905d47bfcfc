// The group commit of a store directory: concurrent callers share directory syncs, and none
// returns before a sync that began after its call has completed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "directory_sync.h"

namespace kestrin::dovrel::quon {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// A directory sync that waits until the test lets it end, and counts the syncs begun.
class HeldSync {
 public:
  void operator()(const std::string& directory) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int number = ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    if (number == failing_) throw std::runtime_error("sync " + directory + ": Input/output error");
  }
  // Lets the syncs up to `number` end.
  void release(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = number;
    changed_.notify_all();
  }
  void failSync(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = number;
  }
  bool waitForBegun(int number) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return begun_ >= number; });
  }
  int begun() {
    std::lock_guard<std::mutex> lock(mutex_);
    return begun_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
  int released_ = 0;
  int failing_ = 0;
};

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DirectorySync, CallersArrivingDuringASyncShareTheNextOneAndWaitForIt) {
  HeldSync held;
  DirectorySync group("/store", [&](const std::string& d) { held(d); });
  std::atomic<int> returned{0};
  std::thread first([&] {
    group.sync();
    ++returned;
  });
  ASSERT_TRUE(held.waitForBegun(1));

  // Their renames came after the running sync began: it does not cover them.
  constexpr int kLate = 8;
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&] {
      group.sync();
      ++returned;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return group.waitingCallers() == kLate; }));
  held.release(1);
  ASSERT_TRUE(WaitUntil([&] { return returned.load() == 1; }));
  ASSERT_TRUE(held.waitForBegun(2));
  EXPECT_EQ(returned.load(), 1) << "a late caller returned before a sync that began after it";

  held.release(2);
  first.join();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(returned.load(), 1 + kLate);
  EXPECT_EQ(held.begun(), 2) << "the late callers did not share one sync";
}

// The failed sync's callers get its error; callers that arrived while it ran are covered by the
// next sync, which succeeds.
TEST(DirectorySync, AFailedSyncFailsItsCallerAndNotThoseOfTheNextSync) {
  HeldSync held;
  DirectorySync group("/store", [&](const std::string& d) { held(d); });
  held.failSync(1);
  std::string failure;
  std::thread first([&] {
    try {
      group.sync();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  ASSERT_TRUE(held.waitForBegun(1));
  std::atomic<int> succeeded{0};
  std::vector<std::thread> late;
  for (int i = 0; i < 3; ++i) {
    late.emplace_back([&] {
      group.sync();
      ++succeeded;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return group.waitingCallers() == 3; }));
  held.release(100);
  first.join();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(failure, "sync /store: Input/output error");
  EXPECT_EQ(succeeded.load(), 3);
  EXPECT_EQ(held.begun(), 2);
}

}  // namespace
}  // namespace kestrin::dovrel::quon
