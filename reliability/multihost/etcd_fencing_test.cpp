// The active administration server cut off from the etcd majority while units and commands still
// reach it, with the servers' default lease: it must answer nothing once its successor serves,
// and a clear it passed on to a unit before it stopped, whose store write never landed, must not
// let the successor confirm a persist of a bitmap whose file is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "etcd_lab.h"

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EtcdFencingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = EtcdLab::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<EtcdLab>("");  // the default lease
    ASSERT_EQ(lab_->startAdmin(0).rfind("active: ", 0), 0u) << lab_->logs();
    ASSERT_EQ(lab_->admin(0)->readLine(30s).value_or(""), "listening on " + lab_->server(0))
        << lab_->logs();
    ASSERT_EQ(lab_->startAdmin(1).rfind("standby: ", 0), 0u) << lab_->logs();
    ASSERT_EQ(cluster().startUnit("A"), "ready A") << lab_->logs();
    ASSERT_EQ(cluster().startUnit("B"), "ready B") << lab_->logs();
  }

  void TearDown() override {
    if (HasFailure() && lab_) std::cout << lab_->logs();
    lab_.reset();
  }

  QuonCluster& cluster() { return lab_->cluster(); }

  // The active server's host cut from the other etcd hosts; the units and the operator's host
  // still reach it.
  void cutFromEtcd() {
    lab_->faults().partition("adm1", "adm2");
    lab_->faults().partition("adm1", "etcd3");
  }

  // Until the second server listens; false when it does not within the deadline.
  bool successorListens() { return lab_->admin(1)->readUntil("listening on ", 60s).has_value(); }

  bool listed(const std::string& text, const std::string& address) {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      EtcdLab::Result ls = lab_->adminCommand("ops", {"ls"}, address);
      if (ls.code == 0 && ls.out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);  // polling the server, not a wait for a thread
    }
    return false;
  }

  std::unique_ptr<EtcdLab> lab_;
};

// The cut-off server's own etcd member leads when the cut comes: it goes on answering renewals
// for a while, but no read that needs a quorum. The old server is asked, then the new one, again
// and again: once the new one has answered, the old one answers nothing more; it has ended (by
// itself, status 3) before its successor listens.
TEST_F(EtcdFencingTest, ACutOffActiveServerStopsBeforeItsSuccessorServes) {
  ASSERT_EQ(cluster().command("B", "create 1"), "created 1");
  if (lab_->etcdLeader() != "adm1") {
    ASSERT_TRUE(lab_->moveEtcdLeader("adm1")) << lab_->logs();
  }
  cutFromEtcd();
  std::optional<Clock::time_point> newAnswered, oldEnded, newListens;
  int oldAnswers = 0, oldAnswersAfterNew = 0, newAnswers = 0;
  const auto end = Clock::now() + 90s;
  while (Clock::now() < end && newAnswers < 5) {
    const Clock::time_point asked = Clock::now();
    if (lab_->adminCommand("ops", {"ls"}, lab_->server(0)).code == 0) {
      ++oldAnswers;
      if (newAnswered && asked > *newAnswered) ++oldAnswersAfterNew;
    }
    if (lab_->adminCommand("ops", {"ls"}, lab_->server(1)).code == 0) {
      ++newAnswers;
      if (!newAnswered) newAnswered = Clock::now();
    }
    if (!oldEnded && lab_->admin(0)->wait(0ms)) oldEnded = Clock::now();
    if (!newListens && lab_->admin(1)->readUntil("listening on ", 20ms)) newListens = Clock::now();
  }
  ASSERT_TRUE(newAnswered) << "the standby never served\n" << lab_->logs();
  EXPECT_GT(oldAnswers, 0);  // it served at first
  EXPECT_EQ(oldAnswersAfterNew, 0) << "two servers answered at once";
  ASSERT_TRUE(oldEnded) << "the cut-off server runs on\n" << lab_->logs();
  ASSERT_TRUE(newListens);
  EXPECT_LT(*oldEnded, *newListens) << "the cut-off server ended after its successor listened";
  EXPECT_EQ(lab_->forgetAdmin(0, 1s), 3);
}

// persist B 1 is confirmed while B holds the page. The active server is cut off from etcd; a
// clear of the page reaches it and may reach the unit, which clears the flag (the page stays: B
// holds it), but its store write cannot land (the command fails). The standby takes over with
// "persistent" in etcd; B registers there and says what it has. A persist that is confirmed now
// must hold: when B lets go of the page, its file stays.
TEST_F(EtcdFencingTest, AConfirmedPersistKeepsItsFileWhenAFailoverFollowsALostClear) {
  ASSERT_EQ(cluster().command("B", "create 1"), "created 1");
  ASSERT_TRUE(listed("unit B connected bitmaps=1", "")) << lab_->logs();
  ASSERT_EQ(lab_->adminCommand("ops", {"persist", "B", "1"}).code, 0) << lab_->logs();

  cutFromEtcd();
  EtcdLab::Result cleared = lab_->adminCommand("ops", {"clear", "B", "1"}, lab_->server(0));
  EXPECT_NE(cleared.code, 0) << "a clear was confirmed without its store write: " << cleared.out;
  ASSERT_TRUE(successorListens()) << lab_->logs();
  ASSERT_TRUE(listed("unit B connected", lab_->server(1))) << lab_->logs();

  EtcdLab::Result persisted = lab_->adminCommand("ops", {"persist", "B", "1"});
  ASSERT_EQ(persisted.code, 0) << persisted.err;  // B has the page
  EXPECT_EQ(cluster().command("B", "persistent"), "persistent 1");
  ASSERT_EQ(cluster().command("B", "release"), "released 1");
  EXPECT_TRUE(std::filesystem::exists(cluster().harnessPath("B", 1)))
      << "persist was confirmed (" << persisted.out << ") and the file is gone";
  EXPECT_TRUE(listed("unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1 persistent\n",
                     lab_->server(1)))
      << lab_->adminCommand("ops", {"ls"}).out;
}

}  // namespace
}  // namespace quon_multihost
