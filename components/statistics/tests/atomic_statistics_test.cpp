// The counters: every event of many threads is counted, latencies fall into the right buckets,
// and the table comes from its source only while one is set.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "statistics/atomic_statistics.h"

namespace {

using kestrin::dovrel::quon::statistics::AtomicStatistics;
using kestrin::dovrel::quon::statistics::kLatencyBounds;
using kestrin::dovrel::quon::statistics::RemoteCall;
using kestrin::dovrel::quon::statistics::TableState;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Eight threads record 5000 rounds each on one object, 40000 in all. The exact totals would come
// out short if an increment were lost between threads.
TEST(AtomicStatisticsTest, EveryEventOfManyThreadsIsCounted) {
  AtomicStatistics statistics;
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&statistics] {
      for (int i = 0; i < kEach; ++i) {
        statistics.stored(1000, 100, microseconds(50));
        statistics.loaded(1000, microseconds(20));
        // Every tenth round fails, 500 per thread, which gives the kAll / 10 failures expected
        // below.
        statistics.remoteCall(RemoteCall::OPEN, i % 10 == 0, milliseconds(2));
        statistics.reported(i % 2 == 0);
      }
    });
  }
  // The snapshot must wait for the joins: counters read while threads still run could be behind.
  for (std::thread& thread : threads) thread.join();
  const auto s = statistics.snapshot();
  constexpr std::uint64_t kAll = kThreads * kEach;
  EXPECT_EQ(s.stores, kAll);
  EXPECT_EQ(s.storeBytes, kAll * 1000);
  EXPECT_EQ(s.storedBytes, kAll * 100);
  EXPECT_EQ(s.storeSeconds.count, kAll);
  // 40000 times 50 microseconds is 2 seconds. The sum is kept in whole nanoseconds, so the
  // tolerance only has to cover floating-point rounding.
  EXPECT_NEAR(s.storeSeconds.sumSeconds, kAll * 50e-6, 1e-6);
  EXPECT_EQ(s.loads, kAll);
  EXPECT_EQ(s.remoteCalls[static_cast<int>(RemoteCall::OPEN)], kAll);
  EXPECT_EQ(s.remoteFailures[static_cast<int>(RemoteCall::OPEN)], kAll / 10);
  EXPECT_EQ(s.remoteCalls[static_cast<int>(RemoteCall::CLOSE)], 0u);
  // Half the rounds report fatal and half do not; only their sum is checked.
  EXPECT_EQ(s.fatalReports + s.traces, kAll);
}

TEST(AtomicStatisticsTest, ALatencyFallsIntoTheFirstBucketThatHoldsIt) {
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t bucket;
  } cases[] = {
      {std::chrono::nanoseconds(0), 0},
      {microseconds(100), 0},  // a bound belongs to its bucket (le)
      {microseconds(101), 1},
      {milliseconds(30), 8},  // 0.025 < 0.030 <= 0.05
      {std::chrono::seconds(3), kLatencyBounds.size()},
  };
  // A fresh object for each case, so that the histogram holds just this one latency.
  for (const Case& c : cases) {
    AtomicStatistics statistics;
    statistics.loaded(1, c.took);
    const auto histogram = statistics.snapshot().loadSeconds;
    for (std::size_t i = 0; i < histogram.buckets.size(); ++i) {
      // Checks the empty buckets too, so a latency counted twice or in a neighbouring bucket
      // fails. The 3 second case lands in the extra bucket after the last bound.
      EXPECT_EQ(histogram.buckets[i], i == c.bucket ? 1u : 0u)
          << c.took.count() << " ns, bucket " << i;
    }
  }
}

TEST(AtomicStatisticsTest, TheTableComesFromItsSourceWhileOneIsSet) {
  AtomicStatistics statistics;
  EXPECT_FALSE(statistics.table());
  statistics.setTableSource([&statistics] {
    // The source may use the statistics itself: no lock of theirs is held while it runs.
    statistics.reported(true);
    TableState table;
    table.bitmaps.push_back({7, true, false});
    table.memoryLimit = 1 << 20;
    return std::optional<TableState>(table);
  });
  const auto table = statistics.table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->bitmaps.at(0).bitmapId, 7);
  // The source ran once, in the one table() call made while it was set, so its own report is
  // counted once.
  EXPECT_EQ(statistics.snapshot().fatalReports, 1u);
  // A null source takes the table away again, and table() returns nothing as it did at the start.
  statistics.setTableSource(nullptr);
  EXPECT_FALSE(statistics.table());
}

}  // namespace
