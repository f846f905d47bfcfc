// The I/O queues of transfers on the shared pool of I/O threads: more transfers than pool
// threads all complete, each in its own order, a failure stays with its own transfer, and an
// owner whose job no pool thread has started runs it itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io_queue.h"

namespace kestrin::dovrel::quon {
namespace {

TEST(IoQueue, ManyTransfersAtOnceEachRunTheirJobsInOrder) {
  constexpr int kTransfers = 40;  // more than the pool has threads
  constexpr int kJobs = 200;
  std::vector<std::vector<int>> order(kTransfers);
  std::vector<std::thread> owners;
  for (int t = 0; t < kTransfers; ++t) {
    owners.emplace_back([&, t] {
      IoQueue queue;
      std::atomic<int> running{0};
      for (int j = 0; j < kJobs; ++j) {
        queue.submit([&, j] {
          EXPECT_EQ(running.fetch_add(1), 0) << "two jobs of one transfer ran at once";
          order[t].push_back(j);
          running.fetch_sub(1);
        });
        if (j % 50 == 49) queue.waitFor(static_cast<std::uint64_t>(j + 1));
      }
      queue.waitAll();
    });
  }
  for (std::thread& owner : owners) owner.join();
  for (int t = 0; t < kTransfers; ++t) {
    ASSERT_EQ(order[t].size(), static_cast<std::size_t>(kJobs)) << "transfer " << t;
    for (int j = 0; j < kJobs; ++j) ASSERT_EQ(order[t][j], j) << "transfer " << t;
  }
}

TEST(IoQueue, AFailedJobSkipsTheLaterOnesOfItsTransferOnlyAndEveryWaitRethrows) {
  IoQueue failing;
  IoQueue healthy;
  std::atomic<int> ranAfterFailure{0};
  std::atomic<int> healthyRan{0};
  failing.submit([] { throw std::runtime_error("pwrite /store/x: No space left on device"); });
  for (int i = 0; i < 10; ++i) {
    failing.submit([&] { ++ranAfterFailure; });
    healthy.submit([&] { ++healthyRan; });
  }
  EXPECT_THROW(failing.waitFor(1), std::runtime_error);
  EXPECT_THROW(failing.waitAll(), std::runtime_error);
  healthy.waitAll();
  EXPECT_EQ(healthyRan.load(), 10);
  EXPECT_EQ(ranAfterFailure.load(), 0);
}

TEST(IoQueue, AnOwnerRunsAJobThatNoPoolThreadHasStartedItself) {
  // Every pool thread is held by a job of another transfer until `release`.
  std::mutex mutex;
  std::condition_variable changed;
  unsigned started = 0;
  bool release = false;
  const unsigned threads = IoQueue::PoolThreads();
  std::vector<std::unique_ptr<IoQueue>> holders;
  for (unsigned i = 0; i < threads; ++i) {
    holders.push_back(std::make_unique<IoQueue>());
    holders.back()->submit([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return started == threads; }))
        << started << " of " << threads << " pool threads took a holding job";
  }
  std::thread::id ranOn;
  {
    IoQueue queue;
    queue.submit([&] { ranOn = std::this_thread::get_id(); });
    queue.waitFor(1);  // the pool is held: only this thread can run the job
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }  // the queue goes while its pool task still waits for a thread
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  holders.clear();
}

}  // namespace
}  // namespace kestrin::dovrel::quon
