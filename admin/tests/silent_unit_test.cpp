// A unit that stops answering, beside units that keep working: the others' requests must not
// wait for it. The silent unit's client face blocks in attach, so its link answers nothing.

#include <atomic>
#include <random>
#include <thread>

#include "service_fixture.h"

namespace kestrin::admin {
namespace {

using namespace std::chrono_literals;

class SilentUnitTest : public AdminServiceFixture {
 protected:
  void SetUp() override {
    // No request for the silent unit ends by its deadline while the test runs: the other units'
    // requests can only complete beside the waiting ones.
    start([](AdminService::Options& options) { options.answerDeadline = 600s; });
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

  // Requests for bitmaps 1 to `count` of the silent unit, each on a thread of its own that waits
  // for the answer; returns once the silent unit holds the first of them at its gate (its link
  // runs attaches one after the other, so the others wait at the server).
  void silence(int count) {
    silent_->closeGate();
    auto requester = connect("R-silent", std::make_shared<RecordingClient>("R-silent"));
    for (int id = 1; id <= count; ++id) {
      stuck_.emplace_back([this, requester, id] {
        try {
          requester->attachRemote(id, "S");
        } catch (const std::exception&) {
          // When the unit answers at the end of the test.
        }
        ++answered_;
      });
    }
    ASSERT_TRUE(silent_->waitForBlocked(1));
  }

  // The silent unit still waits, and none of its requests was answered meanwhile.
  void expectStillSilent() {
    EXPECT_TRUE(silent_->waitForBlocked(1));
    EXPECT_EQ(answered_.load(), 0);
  }

  std::shared_ptr<RecordingClient> silent_;
  std::vector<std::shared_ptr<RecordingClient>> owners_;  // the links hold their faces weakly
  std::vector<std::thread> stuck_;
  std::atomic<int> answered_{0};
};

// Every bitmap of the other units, one after the other, attached and released while eight
// requests wait for the silent unit: none of them waits for it, since nothing of the server that
// they need is held while a unit is silent.
TEST_F(SilentUnitTest, ASilentUnitDelaysNoRequestForTheBitmapsOfOtherUnits) {
  auto requester = connect("R", std::make_shared<RecordingClient>("R"));
  silence(8);
  for (const char* owner : {"O1", "O2", "O3"}) {
    for (int id = 100; id <= 199; ++id) {
      ASSERT_EQ(requester->attachRemote(id, owner).getBitmapId(), id);
      requester->releaseRemote(id, owner);
    }
  }
  expectStillSilent();
}

// Four requesting units attach and release bitmaps of three working owners at once, beside the
// eight requests that wait for the silent unit: every pair completes, none fails, and the silent
// unit's requests still wait. (The rates alone and beside a silent unit are measured by
// bench/tolmi/remote_access_bench, BM_RemoteAttachBesideASilentUnit.)
TEST_F(SilentUnitTest, WorkingUnitsCompleteEveryRequestBesideASilentOne) {
  constexpr int kRequesters = 4;
  constexpr int kPairs = 150;
  std::vector<std::shared_ptr<ITolmiConnection>> requesters;
  for (int i = 0; i < kRequesters; ++i) {
    std::string name = "R";  // appended piece by piece: GCC 12 misreads "R" + std::string&&
    name += std::to_string(i);
    requesters.push_back(connect(name, std::make_shared<RecordingClient>(name)));
  }
  silence(8);
  std::atomic<int> completed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequesters; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
      const std::string owners[] = {"O1", "O2", "O3"};
      for (int pair = 0; pair < kPairs; ++pair) {
        const std::string& owner = owners[random() % 3];
        int id = 100 + static_cast<int>(random() % 100);
        try {
          requesters[i]->attachRemote(id, owner);
          requesters[i]->releaseRemote(id, owner);
          ++completed;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(completed.load(), kRequesters * kPairs);
  EXPECT_EQ(failures.load(), 0);
  expectStillSilent();
}

}  // namespace
}  // namespace kestrin::admin
