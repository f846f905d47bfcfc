// Two administration servers on one etcd cluster of three members, units on hosts of their own,
// all on simulated hosts: the active server's host dies (and the etcd member on it), one etcd
// member's host dies, a unit is cut off from the active server for longer than its session
// lives. QUON_MULTIHOST_FAILOVERS rounds of failover (1 by default; run.sh --long: 20), timed
// from the kill to a listing that is whole again, median and worst.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "etcd_lab.h"

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EtcdMultiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = EtcdLab::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<EtcdLab>(LeaseTime());
    ASSERT_EQ(lab_->startAdmin(0).rfind("active: ", 0), 0u) << logs();
    ASSERT_EQ(lab_->admin(0)->readLine(30s).value_or(""), "listening on " + lab_->server(0))
        << logs();
    ASSERT_EQ(lab_->startAdmin(1).rfind("standby: ", 0), 0u) << logs();
    ASSERT_EQ(cluster().startUnit("A"), "ready A") << logs();
    ASSERT_EQ(cluster().startUnit("B"), "ready B") << logs();
  }

  void TearDown() override {
    if (HasFailure() && lab_) std::cout << logs();
    lab_.reset();
  }

  QuonCluster& cluster() { return lab_->cluster(); }

  // The leadership lease of the servers: the default where the test times the failover. The other
  // tests are about one etcd member's death and a unit cut off; there a lease that outlasts etcd's
  // election of a new leader, which a loaded machine can stretch past 2 s, keeps the active server
  // active throughout.
  static std::string LeaseTime() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return test == "TheStandbyServesWhenTheActiveServersHostDies" || test == "FailoverOfEachFault"
               ? ""  // the default
               : "10";
  }

  std::optional<Clock::time_point> waitForListing(const std::string& listing,
                                                  std::chrono::seconds deadline = 30s) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      EtcdLab::Result ls = lab_->adminCommand("ops", {"ls"});
      last_ = ls.code == 0 ? ls.out : "(ls failed) " + ls.err;
      if (last_ == listing) return Clock::now();
      std::this_thread::sleep_for(50ms);  // polling the server, not a wait for a thread
    }
    return std::nullopt;
  }

  std::string logs() const {
    return (lab_ ? lab_->logs() : std::string()) + "---- last listing\n" + last_ + "\n";
  }

  std::unique_ptr<EtcdLab> lab_;
  std::string last_;
};

const char* const kWhole =
    "unit A connected bitmaps=0 attached-by-others=0\n"
    "unit B connected bitmaps=2 attached-by-others=1\n"
    "  bitmap 1\n  bitmap 2 persistent\n";

TEST_F(EtcdMultiHostTest, TheStandbyServesWhenTheActiveServersHostDies) {
  ASSERT_EQ(cluster().command("B", "create 2"), "created 1 2");
  ASSERT_EQ(cluster().command("A", "hold B 1"), "held " + cluster().remotePath("B", 1));
  ASSERT_EQ(lab_->adminCommand("ops", {"persist", "B", "2"}).code, 0) << logs();
  ASSERT_TRUE(waitForListing(kWhole)) << logs();

  const char* rounds = std::getenv("QUON_MULTIHOST_FAILOVERS");
  const int failovers = rounds && *rounds ? std::max(1, std::atoi(rounds)) : 1;
  std::vector<double> seconds, activeAfter;
  int active = 0;
  for (int round = 0; round < failovers; ++round) {
    const int standby = 1 - active;
    const std::string& host = lab_->adminHosts()[active];
    // The host dies with its server and its etcd member: silence, no FIN, no reset.
    const Clock::time_point killed = Clock::now();
    EXPECT_GE(lab_->lab().killHost(host), 2);
    lab_->forgetAdmin(active, 10s);
    lab_->forgetEtcd(host);
    ASSERT_TRUE(lab_->admin(standby)->readUntil("listening on ", 30s)) << logs();
    activeAfter.push_back(std::chrono::duration<double>(Clock::now() - killed).count());
    std::optional<Clock::time_point> served = waitForListing(kWhole);
    ASSERT_TRUE(served) << "round " << round << "\n" << logs();
    seconds.push_back(std::chrono::duration<double>(*served - killed).count());
    // The host comes back: its etcd member rejoins, its server is the standby now.
    lab_->lab().reviveHost(host);
    lab_->startEtcd(host);
    const std::string first = lab_->startAdmin(active);
    ASSERT_EQ(
        first.rfind("standby: the active administration server is " + lab_->server(standby), 0), 0u)
        << first << "\n"
        << logs();
    active = standby;
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(activeAfter.begin(), activeAfter.end());
  std::cout << "failover across hosts (the active server's host killed), " << failovers
            << " round(s): the standby listens after median " << activeAfter[failovers / 2]
            << " s, worst " << activeAfter.back() << " s; a whole listing after median "
            << seconds[seconds.size() / 2] << " s, worst " << seconds.back() << " s\n";
  RecordProperty("failover_median_s", std::to_string(seconds[seconds.size() / 2]));
  RecordProperty("failover_worst_s", std::to_string(seconds.back()));

  // The attachment held across the failover is released once, by its holder, and remote reads
  // go on.
  EXPECT_EQ(cluster().command("A", "drop"), "dropped 1");
  EXPECT_TRUE(
      waitForListing("unit A connected bitmaps=0 attached-by-others=0\n"
                     "unit B connected bitmaps=2 attached-by-others=0\n"
                     "  bitmap 1\n  bitmap 2 persistent\n"))
      << logs();
  EXPECT_EQ(cluster().command("A", "read B 2").rfind("ok checked bitmap 2 of RIP unit B", 0), 0u);
  // The units quit in order, the active server and the standby end on SIGTERM.
  EXPECT_EQ(cluster().stop(), "");
  for (int index : {0, 1}) {
    lab_->admin(index)->kill(SIGTERM);
    EXPECT_EQ(lab_->forgetAdmin(index, 15s), 0) << lab_->adminHosts()[index] << "\n" << logs();
  }
}

// The failover for each kind of fault, timed from the fault to a listing that is whole again
// (both units connected with their bitmaps, persistency and attachment as before): the active
// server's process killed; paused (SIGSTOP, until the standby serves); its host cut off; and the
// loss of etcd's leader (its host cut off, on a host of its own), which deposes nobody and is
// timed until a persistency change is stored again. QUON_MULTIHOST_FAILOVERS rounds of each
// (run.sh --long: 20); skipped without it, as it measures.
TEST_F(EtcdMultiHostTest, FailoverOfEachFault) {
  const char* rounds = std::getenv("QUON_MULTIHOST_FAILOVERS");
  if (!rounds || !*rounds) GTEST_SKIP() << "set QUON_MULTIHOST_FAILOVERS to measure";
  const int failovers = std::max(1, std::atoi(rounds));
  ASSERT_EQ(cluster().command("B", "create 2"), "created 1 2");
  ASSERT_EQ(cluster().command("A", "hold B 1"), "held " + cluster().remotePath("B", 1));
  ASSERT_EQ(lab_->adminCommand("ops", {"persist", "B", "2"}).code, 0) << logs();
  ASSERT_TRUE(waitForListing(kWhole)) << logs();

  int active = 0;
  // The server that lost (or may have lost) its leadership ends by itself; it starts again as
  // the standby.
  auto restart = [&](int index) {
    std::optional<int> status = lab_->forgetAdmin(index, 30s);
    EXPECT_TRUE(status == 3 || status == 128 + SIGKILL) << "status " << status.value_or(-1);
    const std::string first = lab_->startAdmin(index);
    EXPECT_EQ(first.rfind("standby: ", 0), 0u) << first;
  };
  std::map<std::string, std::vector<double>> seconds;
  for (int round = 0; round < failovers; ++round) {
    for (const char* fault : {"kill", "pause", "cut", "etcd leader"}) {
      SCOPED_TRACE(std::string(fault) + ", round " + std::to_string(round));
      const std::string host = lab_->adminHosts()[active];
      if (std::string(fault) == "etcd leader") {
        if (lab_->etcdLeader() != "etcd3") {
          ASSERT_TRUE(lab_->moveEtcdLeader("etcd3"));
        }
        const Clock::time_point cut = Clock::now();
        lab_->faults().isolate("etcd3");
        // Until a change is stored again: the two members left elect a new leader.
        EtcdLab::Result stored;
        for (auto end = cut + 30s; Clock::now() < end;) {
          stored = lab_->adminCommand("ops", {"clear", "B", "2"});
          if (stored.code == 0) break;
        }
        ASSERT_EQ(stored.code, 0) << stored.err << logs();
        seconds[fault].push_back(std::chrono::duration<double>(Clock::now() - cut).count());
        lab_->faults().healHost("etcd3");
        EtcdLab::Result restored = lab_->adminCommand("ops", {"persist", "B", "2"});
        ASSERT_EQ(restored.code, 0) << restored.err;
        EXPECT_FALSE(lab_->admin(active)->wait(0ms)) << "the active server was deposed";
        continue;
      }
      const Clock::time_point faulted = Clock::now();
      if (std::string(fault) == "kill") lab_->admin(active)->kill(SIGKILL);
      if (std::string(fault) == "pause") lab_->admin(active)->kill(SIGSTOP);
      if (std::string(fault) == "cut") lab_->faults().isolate(host);
      std::optional<Clock::time_point> served = waitForListing(kWhole);
      ASSERT_TRUE(served) << logs();
      seconds[fault].push_back(std::chrono::duration<double>(*served - faulted).count());
      if (std::string(fault) == "pause") lab_->admin(active)->kill(SIGCONT);
      if (std::string(fault) == "cut") lab_->faults().healHost(host);
      restart(active);
      active = 1 - active;
    }
  }
  for (auto& [fault, times] : seconds) {
    std::sort(times.begin(), times.end());
    std::cout << "failover (" << fault << "), " << times.size() << " round(s): median "
              << times[times.size() / 2] << " s, worst " << times.back() << " s\n";
  }
  EXPECT_EQ(cluster().command("A", "drop"), "dropped 1");
  EXPECT_EQ(cluster().stop(), "");
}

TEST_F(EtcdMultiHostTest, OneEtcdMemberOfThreeDies) {
  ASSERT_EQ(cluster().command("B", "create 2"), "created 1 2");
  ASSERT_EQ(cluster().command("A", "hold B 1"), "held " + cluster().remotePath("B", 1));
  EXPECT_GE(lab_->lab().killHost("etcd3"), 1);
  lab_->forgetEtcd("etcd3");
  // Persistency changes are stored before they are answered: they need the two members left.
  // When the dead member was etcd's leader, nothing is stored until the two have elected a new
  // one: a command that fails meanwhile is given again, as an operator would.
  EtcdLab::Result persisted = lab_->adminCommand("ops", {"persist", "B", "2"});
  for (auto end = Clock::now() + 30s; persisted.code != 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    persisted = lab_->adminCommand("ops", {"persist", "B", "2"});
  }
  ASSERT_EQ(persisted.code, 0) << persisted.err << logs();
  ASSERT_TRUE(waitForListing(kWhole)) << logs();
  ASSERT_EQ(cluster().command("B", "create 1"), "created 3");
  EXPECT_EQ(cluster().command("A", "read B 3").rfind("ok checked bitmap 3 of RIP unit B", 0), 0u);
  EXPECT_EQ(cluster().command("A", "drop"), "dropped 1");
  EXPECT_EQ(cluster().stop(), "");
}

// A is cut off from the active server longer than its session lives (keepalive: 2 s without an
// answer): the server releases what A held on B. When the partition heals, A registers again
// with its bitmap list and reads B's pages as before.
TEST_F(EtcdMultiHostTest, AUnitCutOffLongerThanItsSessionIsReleasedAndRejoinsWhole) {
  ASSERT_EQ(cluster().command("B", "create 1"), "created 1");
  ASSERT_EQ(cluster().command("A", "hold B 1"), "held " + cluster().remotePath("B", 1));
  ASSERT_TRUE(
      waitForListing("unit A connected bitmaps=0 attached-by-others=0\n"
                     "unit B connected bitmaps=1 attached-by-others=1\n  bitmap 1\n"))
      << logs();
  lab_->faults().partition("h1", "adm1");
  lab_->faults().partition("h1", "adm2");
  EXPECT_TRUE(
      waitForListing("unit A disconnected bitmaps=0 attached-by-others=0\n"
                     "unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1\n"))
      << logs();
  lab_->faults().heal("h1", "adm1");
  lab_->faults().heal("h1", "adm2");
  EXPECT_TRUE(
      waitForListing("unit A connected bitmaps=0 attached-by-others=0\n"
                     "unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1\n"))
      << logs();
  EXPECT_EQ(cluster().command("A", "read B 1").rfind("ok checked bitmap 1 of RIP unit B", 0), 0u);
  EXPECT_EQ(cluster().stop(), "");
}

}  // namespace
}  // namespace quon_multihost
