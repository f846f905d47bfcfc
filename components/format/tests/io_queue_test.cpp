// The I/O queues of transfers on the shared pool of I/O threads: more transfers than pool
// threads all complete, each in its own order, and a failure stays with its own transfer.

#include <atomic>
#include <memory>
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

}  // namespace
}  // namespace kestrin::dovrel::quon
