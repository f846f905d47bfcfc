// A unit that stops answering, beside units that keep working: the others' requests must not
// wait for it. The silent unit's client face blocks in attach, so its link answers nothing.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "service_fixture.h"

namespace kestrin::iface::tolmi::grpcadmin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SilentUnitTest : public AdminServiceFixture {
 protected:
  void SetUp() override {
    start();
    silent_ = std::make_shared<RecordingClient>("S");
    connect("S", silent_);
    for (const char* name : {"O1", "O2", "O3"}) {
      auto owner = std::make_shared<RecordingClient>(name);
      owner->quiet();
      owners_.push_back(owner);
      connect(name, owner);
    }
  }

  void TearDown() override {
    silent_->openGate();
    for (std::thread& thread : stuck_) thread.join();
  }

  // Requests for bitmaps 1 to `count` of the silent unit, each on a thread of its own that
  // waits for the answer; returns once the silent unit holds the first of them.
  void silence(int count) {
    silent_->closeGate();
    auto requester = connect("R-silent", std::make_shared<RecordingClient>("R-silent"));
    for (int id = 1; id <= count; ++id) {
      stuck_.emplace_back([requester, id] {
        try {
          requester->attachRemote(id, "S");
        } catch (const std::exception&) {
          // At its deadline, or when the unit answers at the end of the test.
        }
      });
    }
    ASSERT_TRUE(silent_->waitForBlocked(1));
  }

  std::shared_ptr<RecordingClient> silent_;
  std::vector<std::shared_ptr<RecordingClient>> owners_;
  std::vector<std::thread> stuck_;
};

TEST_F(SilentUnitTest, ASilentUnitDelaysNoRequestForTheBitmapsOfOtherUnits) {
  auto requester = connect("R", std::make_shared<RecordingClient>("R"));
  silence(8);
  // Every bitmap of the other units, one after the other: none may wait for the silent unit.
  Clock::duration slowest{};
  for (const char* owner : {"O1", "O2", "O3"}) {
    for (int id = 100; id <= 199; ++id) {
      auto begin = Clock::now();
      ASSERT_EQ(requester->attachRemote(id, owner).getBitmapId(), id);
      requester->releaseRemote(id, owner);
      slowest = std::max(slowest, Clock::now() - begin);
    }
  }
  EXPECT_LT(slowest, 2s) << "slowest attach and release: "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
}

// Latencies of attach + release pairs from four requesting units on three working owners, first
// alone, then while eight requests wait for the silent unit. Prints both sets of figures.
TEST_F(SilentUnitTest, StressRunOfWorkingUnitsWithAndWithoutASilentOne) {
  constexpr int kRequesters = 4;
  constexpr auto kPhase = 1500ms;
  std::vector<std::shared_ptr<ITolmiConnection>> requesters;
  for (int i = 0; i < kRequesters; ++i) {
    std::string name = "R";  // appended piece by piece: GCC 12 misreads "R" + std::string&&
    name += std::to_string(i);
    requesters.push_back(connect(name, std::make_shared<RecordingClient>(name)));
  }
  struct Figures {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
  };
  auto phase = [&](const char* name) {
    std::vector<std::vector<double>> latencies(kRequesters);
    std::atomic<int> failures{0};
    const auto end = Clock::now() + kPhase;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequesters; ++i) {
      threads.emplace_back([&, i] {
        std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
        const std::string owners[] = {"O1", "O2", "O3"};
        while (Clock::now() < end) {
          const std::string& owner = owners[random() % 3];
          int id = 100 + static_cast<int>(random() % 100);
          auto begin = Clock::now();
          try {
            requesters[i]->attachRemote(id, owner);
            requesters[i]->releaseRemote(id, owner);
          } catch (const std::exception&) {
            ++failures;
          }
          latencies[i].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<double> all;
    for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    Figures figures;
    figures.count = all.size();
    if (!all.empty()) {
      figures.p50 = all[all.size() / 2];
      figures.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
      figures.max = all.back();
    }
    std::printf(
        "%-28s %6zu attach+release pairs in %lld ms, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name,
        figures.count, static_cast<long long>(kPhase.count()), figures.p50, figures.p99,
        figures.max);
    EXPECT_EQ(failures.load(), 0) << name;
    return figures;
  };

  Figures alone = phase("without a silent unit");
  silence(8);
  Figures beside = phase("beside a silent unit");
  // The working units keep their pace: no request waits for the silent unit.
  EXPECT_GE(beside.count * 3, alone.count);
  EXPECT_LT(beside.max, 1000.0);
}

}  // namespace
}  // namespace kestrin::iface::tolmi::grpcadmin
