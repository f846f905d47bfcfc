// The job's private page buffers: never more lent at once than the pool holds, and a buffer given
// back is the one a later page gets, so its memory is faulted in once.

#include "job/page_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kestrin::dovrel::quon::tool::PageBuffers;

TEST(PageBuffers, ATakeWaitsForABufferGivenBackAndGetsThatOne) {
  PageBuffers buffers(4096, 2);
  PageBuffers::Lease first = buffers.take();
  PageBuffers::Lease second = buffers.take();
  ASSERT_NE(first.data(), second.data());
  EXPECT_EQ(first.size(), 4096u);
  std::uint8_t* const given = first.data();

  std::atomic<bool> taken{false};
  std::uint8_t* third = nullptr;
  std::thread waiter([&] {
    PageBuffers::Lease lease = buffers.take();
    third = lease.data();
    taken = true;
  });
  // Both buffers are out: the third take must not return yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  PageBuffers::Lease moved(std::move(first));  // a moved lease gives its buffer back once
  moved.release();
  waiter.join();
  EXPECT_EQ(third, given);
}

TEST(PageBuffers, ManyThreadsNeverHoldMoreThanThePool) {
  constexpr int kCount = 3;
  PageBuffers buffers(64, kCount);
  std::atomic<int> out{0}, most{0};
  std::vector<std::uint8_t*> seen;
  std::mutex seenMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        PageBuffers::Lease lease = buffers.take();
        const int now = ++out;
        int peak = most.load();
        while (now > peak && !most.compare_exchange_weak(peak, now)) {
        }
        lease.data()[0] = static_cast<std::uint8_t>(i);  // the buffer is this thread's alone
        {
          std::lock_guard<std::mutex> lock(seenMutex);
          if (std::find(seen.begin(), seen.end(), lease.data()) == seen.end())
            seen.push_back(lease.data());
        }
        --out;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), kCount);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(static_cast<int>(seen.size()), kCount);  // only the pool's buffers went round
}

}  // namespace
