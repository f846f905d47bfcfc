// The job's private page buffers: never more lent at once than the pool holds, and a buffer given
// back is the one a later page gets, so its memory is faulted in once.

#include "job/page_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using kestrin::dovrel::quon::tool::PageBuffers;

TEST(PageBuffers, LendsAtMostTheCountAndLendsAGivenBackBufferAgain) {
  PageBuffers buffers(4096, 2);
  std::optional<PageBuffers::Lease> first = buffers.tryTake();
  std::optional<PageBuffers::Lease> second = buffers.tryTake();
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->data(), second->data());
  EXPECT_EQ(first->size(), 4096u);
  first->data()[4095] = 1;  // the whole size is writable
  std::uint8_t* const given = first->data();
  EXPECT_FALSE(buffers.tryTake());  // both are out

  PageBuffers::Lease moved(std::move(*first));  // a moved lease gives its buffer back once
  first.reset();
  EXPECT_FALSE(buffers.tryTake());
  moved.release();
  moved.release();
  std::optional<PageBuffers::Lease> again = buffers.tryTake();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), given);
  EXPECT_FALSE(buffers.tryTake());
}

TEST(PageBuffers, ManyThreadsNeverHoldMoreThanThePool) {
  constexpr int kCount = 3;
  PageBuffers buffers(64, kCount);
  std::atomic<int> out{0}, most{0}, lent{0};
  std::vector<std::uint8_t*> seen;
  std::mutex seenMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::optional<PageBuffers::Lease> lease = buffers.tryTake();
        if (!lease) continue;
        ++lent;
        const int now = ++out;
        int peak = most.load();
        while (now > peak && !most.compare_exchange_weak(peak, now)) {
        }
        lease->data()[0] = static_cast<std::uint8_t>(i);  // the buffer is this thread's alone
        {
          std::lock_guard<std::mutex> lock(seenMutex);
          if (std::find(seen.begin(), seen.end(), lease->data()) == seen.end())
            seen.push_back(lease->data());
        }
        --out;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(lent.load(), 0);  // the first try of all finds every buffer free
  EXPECT_LE(most.load(), kCount);
  EXPECT_LE(static_cast<int>(seen.size()), kCount);  // only the pool's buffers went round
}

}  // namespace
