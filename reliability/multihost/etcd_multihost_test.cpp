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
#include <memory>
#include <thread>

#include "faults.h"
#include "lab.h"
#include "quon_cluster.h"

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kEtcd = "/usr/bin/etcd";

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EtcdMultiHostTest : public ::testing::Test {
 protected:
  // The hosts: the two administration servers with an etcd member each, a third etcd member,
  // and two units.
  const std::vector<std::string> adminHosts_{"adm1", "adm2"};
  const std::vector<std::string> etcdHosts_{"adm1", "adm2", "etcd3"};

  void SetUp() override {
    if (std::string why = Lab::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access(kEtcd, X_OK) != 0) GTEST_SKIP() << "etcd is not installed (Debian etcd-server)";
    lab_ = std::make_unique<Lab>(std::vector<std::string>{"adm1", "adm2", "etcd3", "h1", "h2"});
    faults_ = std::make_unique<Faults>(*lab_);
    for (const std::string& host : adminHosts_) servers_.push_back(lab_->address(host) + ":7420");
    // The cluster's commands and units use the list; its own server (adm1) is not started.
    cluster_ = std::make_unique<QuonCluster>(
        *lab_, "adm1", std::vector<QuonCluster::Unit>{{"A", "h1"}, {"B", "h2"}},
        servers_[0] + "," + servers_[1]);
    tokens_ = "tokens-" + tag();
    // The second server's host needs the server's token file too.
    std::filesystem::copy_file(lab_->diskOf("adm1") + "/" + tokens_,
                               lab_->diskOf("adm2") + "/" + tokens_);
    for (const std::string& host : etcdHosts_) startEtcd(host);
    ASSERT_EQ(startAdmin(0).rfind("active: ", 0), 0u) << logs();
    ASSERT_EQ(admins_[0]->readLine(30s).value_or(""), "listening on " + servers_[0]) << logs();
    ASSERT_EQ(startAdmin(1).rfind("standby: ", 0), 0u) << logs();
    ASSERT_EQ(cluster_->startUnit("A"), "ready A") << logs();
    ASSERT_EQ(cluster_->startUnit("B"), "ready B") << logs();
  }

  void TearDown() override {
    if (HasFailure() && lab_) std::cout << logs();
    cluster_.reset();
    admins_.clear();
    etcd_.clear();
    faults_.reset();
    lab_.reset();
  }

  std::string tag() const {
    std::string tag;
    for (char c : cluster_->adminAddress()) tag += (c == '.' || c == ':') ? '-' : c;
    return tag;
  }

  std::string etcdUrl(const std::string& host, int port) const {
    return "http://" + lab_->address(host) + ":" + std::to_string(port);
  }

  // A member on its host's own disk; started again on the same disk, it rejoins the cluster.
  void startEtcd(const std::string& host) {
    std::string initial;
    for (const std::string& member : etcdHosts_) {
      if (!initial.empty()) initial += ',';
      initial += member + "=" + etcdUrl(member, 2380);
    }
    etcd_[host] =
        lab_->start(host,
                    {kEtcd, "--name=" + host, "--data-dir=" + lab_->localDir() + "/etcd",
                     "--listen-client-urls=" + etcdUrl(host, 2379),
                     "--advertise-client-urls=" + etcdUrl(host, 2379),
                     "--listen-peer-urls=" + etcdUrl(host, 2380),
                     "--initial-advertise-peer-urls=" + etcdUrl(host, 2380),
                     "--initial-cluster=" + initial, "--initial-cluster-state=new",
                     "--initial-cluster-token=" + lab_->name(), "--logger=zap", "--log-level=warn",
                     // A new etcd leader within about a second, well inside the 2 s lease.
                     "--heartbeat-interval=50", "--election-timeout=500",
                     // A member that comes back does not depose the leader with its old term.
                     "--pre-vote=true"},
                    "etcd-" + host + ".err");
  }

  // Each server talks to the member on its own host first.
  std::string etcdList(const std::string& host) const {
    std::string list = lab_->address(host) + ":2379";
    for (const std::string& member : etcdHosts_) {
      if (member == host) continue;
      list += ',';
      list += lab_->address(member) + ":2379";
    }
    return list;
  }

  // The leadership lease of the servers: 2 s where the test times the failover after the active
  // server's host dies. The other tests are about one etcd member's death and a unit cut off;
  // there a lease that outlasts etcd's election of a new leader, which a loaded machine can
  // stretch past 2 s, keeps the active server active throughout.
  static std::string LeaseTime() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return test == "TheStandbyServesWhenTheActiveServersHostDies" ? "2" : "10";
  }

  // Starts server `index` on its host; returns its first line ("active: ..." or "standby: ...").
  std::string startAdmin(int index) {
    const std::string& host = adminHosts_[index];
    std::string roots = "A=" + lab_->remoteRoot("h1") + ";B=" + lab_->remoteRoot("h2");
    admins_[index] =
        lab_->start(host,
                    {QUON_ADMIN_TOOL, "serve", "--listen", servers_[index], "--store", "etcd",
                     "--etcd", etcdList(host), "--token-file", lab_->localDir() + "/" + tokens_,
                     "--roots", roots, "--lease-time", LeaseTime(), "--grace", "10",
                     // A unit's hello can take more than the default 3 s on a loaded machine
                     // under a sanitizer.
                     "--hello-timeout", "30"},
                    "admin-" + host + ".err");
    return admins_[index]->readLine(40s).value_or("(nothing)");
  }

  // quon-admin ls through the list, from the host of server `from`.
  std::string ls(int from) {
    std::unique_ptr<ChildProcess> child =
        lab_->start(adminHosts_[from],
                    {QUON_ADMIN_TOOL, "ls", "--admin", cluster_->adminAddress(), "--token-file",
                     lab_->localDir() + "/" + tokens_},
                    "ls.err");
    child->closeInput();
    std::string output = child->readAll(30s);
    return child->wait(5s).value_or(-1) == 0 ? output : "(ls failed) " + output;
  }

  std::optional<Clock::time_point> waitForListing(int from, const std::string& listing,
                                                  std::chrono::seconds deadline = 30s) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      last_ = ls(from);
      if (last_ == listing) return Clock::now();
      std::this_thread::sleep_for(50ms);  // polling the server, not a wait for a thread
    }
    return std::nullopt;
  }

  std::string logs() const {
    std::string text = cluster_ ? cluster_->logs() : "";
    for (const std::string& host : adminHosts_) {
      text += "---- admin on " + host + "\n" + FileText(lab_->logPath("admin-" + host + ".err"));
    }
    for (const std::string& host : etcdHosts_) {
      text += "---- etcd on " + host + "\n" + FileText(lab_->logPath("etcd-" + host + ".err"));
    }
    // What the failed listings said (every ls appends its standard error), the last of it.
    const std::string listings = FileText(lab_->logPath("ls.err"));
    text +=
        "---- ls errors\n" + listings.substr(listings.size() > 4000 ? listings.size() - 4000 : 0);
    return text + "---- last listing\n" + last_ + "\n";
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Faults> faults_;
  std::unique_ptr<QuonCluster> cluster_;
  std::vector<std::string> servers_;
  std::string tokens_;
  std::map<int, std::unique_ptr<ChildProcess>> admins_;
  std::map<std::string, std::unique_ptr<ChildProcess>> etcd_;
  std::string last_;
};

const char* const kWhole =
    "unit A connected bitmaps=0 attached-by-others=0\n"
    "unit B connected bitmaps=2 attached-by-others=1\n"
    "  bitmap 1\n  bitmap 2 persistent\n";

TEST_F(EtcdMultiHostTest, TheStandbyServesWhenTheActiveServersHostDies) {
  ASSERT_EQ(cluster_->command("B", "create 2"), "created 1 2");
  ASSERT_EQ(cluster_->command("A", "hold B 1"), "held " + cluster_->remotePath("B", 1));
  ASSERT_EQ(cluster_->adminCommand({"persist", "B", "2"}).first, 0) << logs();
  ASSERT_TRUE(waitForListing(1, kWhole)) << logs();

  const char* rounds = std::getenv("QUON_MULTIHOST_FAILOVERS");
  const int failovers = rounds && *rounds ? std::max(1, std::atoi(rounds)) : 1;
  std::vector<double> seconds, activeAfter;
  int active = 0;
  for (int round = 0; round < failovers; ++round) {
    const int standby = 1 - active;
    // The host dies with its server and its etcd member: silence, no FIN, no reset.
    const Clock::time_point killed = Clock::now();
    EXPECT_GE(lab_->killHost(adminHosts_[active]), 2);
    admins_[active]->wait(10s);
    etcd_[adminHosts_[active]]->wait(10s);
    ASSERT_TRUE(admins_[standby]->readUntil("listening on ", 30s)) << logs();
    activeAfter.push_back(std::chrono::duration<double>(Clock::now() - killed).count());
    std::optional<Clock::time_point> served = waitForListing(standby, kWhole);
    ASSERT_TRUE(served) << "round " << round << "\n" << logs();
    seconds.push_back(std::chrono::duration<double>(*served - killed).count());
    // The host comes back: its etcd member rejoins, its server is the standby now.
    lab_->reviveHost(adminHosts_[active]);
    startEtcd(adminHosts_[active]);
    const std::string first = startAdmin(active);
    ASSERT_EQ(first.rfind("standby: the active administration server is " + servers_[standby], 0),
              0u)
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
  EXPECT_EQ(cluster_->command("A", "drop"), "dropped 1");
  EXPECT_TRUE(waitForListing(active,
                             "unit A connected bitmaps=0 attached-by-others=0\n"
                             "unit B connected bitmaps=2 attached-by-others=0\n"
                             "  bitmap 1\n  bitmap 2 persistent\n"))
      << logs();
  EXPECT_EQ(cluster_->command("A", "read B 2").rfind("ok checked bitmap 2 of RIP unit B", 0), 0u);
  // The units quit in order, the active server and the standby end on SIGTERM.
  EXPECT_EQ(cluster_->stop(), "");
  for (auto& [index, admin] : admins_) {
    admin->kill(SIGTERM);
    EXPECT_EQ(admin->wait(15s), 0) << adminHosts_[index] << "\n" << logs();
  }
}

TEST_F(EtcdMultiHostTest, OneEtcdMemberOfThreeDies) {
  ASSERT_EQ(cluster_->command("B", "create 2"), "created 1 2");
  ASSERT_EQ(cluster_->command("A", "hold B 1"), "held " + cluster_->remotePath("B", 1));
  EXPECT_GE(lab_->killHost("etcd3"), 1);
  // Persistency changes are stored before they are answered: they need the two members left.
  // When the dead member was etcd's leader, nothing is stored until the two have elected a new
  // one: a command that fails meanwhile is given again, as an operator would.
  auto persisted = cluster_->adminCommand({"persist", "B", "2"});
  for (auto end = Clock::now() + 30s; persisted.first != 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    persisted = cluster_->adminCommand({"persist", "B", "2"});
  }
  ASSERT_EQ(persisted.first, 0) << logs();
  ASSERT_TRUE(waitForListing(1, kWhole)) << logs();
  ASSERT_EQ(cluster_->command("B", "create 1"), "created 3");
  EXPECT_EQ(cluster_->command("A", "read B 3").rfind("ok checked bitmap 3 of RIP unit B", 0), 0u);
  EXPECT_EQ(cluster_->command("A", "drop"), "dropped 1");
  EXPECT_EQ(cluster_->stop(), "");
}

// A is cut off from the active server longer than its session lives (keepalive: 2 s without an
// answer): the server releases what A held on B. When the partition heals, A registers again
// with its bitmap list and reads B's pages as before.
TEST_F(EtcdMultiHostTest, AUnitCutOffLongerThanItsSessionIsReleasedAndRejoinsWhole) {
  ASSERT_EQ(cluster_->command("B", "create 1"), "created 1");
  ASSERT_EQ(cluster_->command("A", "hold B 1"), "held " + cluster_->remotePath("B", 1));
  ASSERT_TRUE(waitForListing(0,
                             "unit A connected bitmaps=0 attached-by-others=0\n"
                             "unit B connected bitmaps=1 attached-by-others=1\n  bitmap 1\n"))
      << logs();
  faults_->partition("h1", "adm1");
  faults_->partition("h1", "adm2");
  EXPECT_TRUE(waitForListing(0,
                             "unit A disconnected bitmaps=0 attached-by-others=0\n"
                             "unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1\n"))
      << logs();
  faults_->heal("h1", "adm1");
  faults_->heal("h1", "adm2");
  EXPECT_TRUE(waitForListing(0,
                             "unit A connected bitmaps=0 attached-by-others=0\n"
                             "unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1\n"))
      << logs();
  EXPECT_EQ(cluster_->command("A", "read B 1").rfind("ok checked bitmap 1 of RIP unit B", 0), 0u);
  EXPECT_EQ(cluster_->stop(), "");
}

}  // namespace
}  // namespace quon_multihost
