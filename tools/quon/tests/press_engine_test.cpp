// The press engine with pages in memory: every page delivered once and in order with its bytes
// and counted in the statistics, a page the source has not given yet waited for (and counted as
// an underrun when it comes after its due time), a sink that takes nothing reported as a stalled
// engine with no page lost, and a failed load ending the run with its cause.

#include "press/press_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "statistics/atomic_statistics.h"
#include "statistics/prometheus_text.h"

namespace {

using namespace kestrin::dovrel::quon::tool;
using kestrin::dovrel::quon::statistics::AtomicStatistics;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);

// Page `id` is `id` bytes of the value id. A load of `failing` throws.
class MemoryLoader final : public IPageLoader {
 public:
  explicit MemoryLoader(int failing = 0) : failing_(failing) {}
  std::unique_ptr<IPageLoad> begin(int id) override {
    if (id == failing_) throw std::runtime_error("bitmap " + std::to_string(id) + " is damaged");
    return std::make_unique<Load>(id);
  }

 private:
  struct Load final : IPageLoad {
    explicit Load(int id) : bytes(static_cast<std::size_t>(id), static_cast<std::uint8_t>(id)) {}
    void load() override {}
    const std::uint8_t* data() const override { return bytes.data(); }
    std::size_t size() const override { return bytes.size(); }
    std::vector<std::uint8_t> bytes;
  };
  int failing_;
};

// Records the pages it takes; with `blockFirst`, the first deliver waits for release().
class RecordingSink final : public IPageSink {
 public:
  explicit RecordingSink(bool blockFirst = false) : blocked_(blockFirst) {}
  void deliver(const std::uint8_t* data, std::size_t size) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [this] { return !blocked_; });
    pages_.emplace_back(data, data + size);
    when_.push_back(Clock::now());
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
  }
  // Waits until `count` pages were taken; the time the last of them was.
  Clock::time_point awaitPages(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kDeadline, [&] { return pages_.size() >= count; }));
    return when_.empty() ? Clock::now() : when_.back();
  }
  std::vector<std::vector<std::uint8_t>> pages() {
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_;
  std::vector<std::vector<std::uint8_t>> pages_;
  std::vector<Clock::time_point> when_;
};

// Gives the ids it is given, blocking while it has none, until it is ended.
class GrowingSource final : public IPageSource {
 public:
  std::optional<int> next() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ids_.empty() || ended_; });
    if (ids_.empty()) return std::nullopt;
    const int id = ids_.front();
    ids_.erase(ids_.begin());
    return id;
  }
  void close() override { end(); }
  void add(int id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> ids_;
  bool ended_ = false;
};

std::vector<std::uint8_t> Page(int id) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(id), static_cast<std::uint8_t>(id));
}

TEST(PressEngine, DeliversEveryPageOnceInOrderAndCountsIt) {
  const std::vector<int> ids = {5, 3, 9, 1, 7, 2, 8, 4};
  for (const int depth : {1, 3, 16}) {
    StoredPages source(ids);
    MemoryLoader loader;
    RecordingSink sink;
    AtomicStatistics statistics;
    std::atomic<bool> interrupted{false};
    PressEngine engine(source, loader, sink, {0, depth, 4}, interrupted, &statistics);
    const std::vector<PressedPage> pressed = engine.run();
    ASSERT_EQ(pressed.size(), ids.size()) << depth;
    const auto pages = sink.pages();
    ASSERT_EQ(pages.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(pressed[i].bitmapId, ids[i]);
      EXPECT_EQ(pages[i], Page(ids[i])) << "page " << i << " at depth " << depth;
    }
    const auto counted = statistics.snapshot();
    EXPECT_EQ(counted.pressPages, ids.size());
    EXPECT_EQ(counted.pressUnderruns, 0u);  // unpaced: nothing is due before it is ready
    EXPECT_EQ(counted.pressLateness.count, ids.size());
    const std::string metrics =
        kestrin::dovrel::quon::statistics::RenderUnitMetrics("rip1", counted, std::nullopt);
    EXPECT_NE(metrics.find("quon_press_pages_total{unit=\"rip1\"} 8\n"), std::string::npos);
    EXPECT_NE(metrics.find("quon_press_underruns_total{unit=\"rip1\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("quon_press_lateness_seconds_count{unit=\"rip1\"} 8\n"),
              std::string::npos)
        << metrics;
  }
}

TEST(PressEngine, WaitsForAPageNotStoredYetAndCountsItLate) {
  GrowingSource source;
  MemoryLoader loader;
  RecordingSink sink;
  AtomicStatistics statistics;
  std::atomic<bool> interrupted{false};
  source.add(1);
  source.add(2);
  constexpr double kPpm = 6000;  // a page every 10 ms
  PressEngine engine(source, loader, sink, {kPpm, 4, 2}, interrupted, &statistics);
  std::vector<PressedPage> pressed;
  std::thread press([&] { pressed = engine.run(); });
  // The third page is stored well after its due time: the second page's delivery plus a page's
  // interval and more.
  const Clock::time_point second = sink.awaitPages(2);
  std::this_thread::sleep_until(second + std::chrono::milliseconds(30));
  source.add(3);
  source.end();
  press.join();
  ASSERT_EQ(pressed.size(), 3u);
  EXPECT_EQ(sink.pages().back(), Page(3));
  EXPECT_TRUE(pressed[2].underrun);
  EXPECT_GT(pressed[2].ready, pressed[2].due);
  EXPECT_LT(pressed[2].early(), 0);
  EXPECT_GE(statistics.snapshot().pressUnderruns, 1u);
}

TEST(PressEngine, ASinkThatTakesNothingStallsTheEngineAndLosesNoPage) {
  const std::vector<int> ids = {1, 2, 3, 4, 5, 6};
  StoredPages source(ids);
  MemoryLoader loader;
  RecordingSink sink(true);
  std::atomic<bool> interrupted{false};
  PressEngine engine(source, loader, sink, {60000, 2, 2}, interrupted, nullptr);
  std::mutex mutex;
  std::condition_variable told;
  int stalls = 0;
  engine.setStallListener([&] {
    std::lock_guard lock(mutex);
    ++stalls;
    told.notify_all();
  });
  std::vector<PressedPage> pressed;
  std::thread press([&] { pressed = engine.run(); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, kDeadline, [&] { return stalls > 0; }));
  }
  EXPECT_TRUE(engine.stalled());
  sink.release();
  press.join();
  EXPECT_FALSE(engine.stalled());
  ASSERT_EQ(pressed.size(), ids.size());
  ASSERT_EQ(sink.pages().size(), ids.size());
  EXPECT_GE(Summarize(pressed).stalled + Summarize(pressed).underruns, 1u);
}

TEST(PressEngine, AFailedLoadEndsTheRunWithItsCause) {
  StoredPages source({1, 2, 3, 4});
  MemoryLoader loader(3);
  RecordingSink sink;
  std::atomic<bool> interrupted{false};
  PressEngine engine(source, loader, sink, {0, 2, 2}, interrupted, nullptr);
  try {
    engine.run();
    ADD_FAILURE() << "a damaged page must end the run";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bitmap 3 is damaged");
  }
  EXPECT_LE(sink.pages().size(), 2u);
}

}  // namespace
