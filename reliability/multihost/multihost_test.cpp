// An administration server and three RIP units on four simulated hosts (network and mount
// namespaces on a bridge), running the real programs: remote access across hosts, and what
// partitions, packet loss and delay do to it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The longer runs (run.sh --long) raise these from the environment.
int FromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class MultiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Lab::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<Lab>(std::vector<std::string>{"admin", "h1", "h2", "h3"});
    faults_ = std::make_unique<Faults>(*lab_);
    cluster_ = std::make_unique<QuonCluster>(
        *lab_, "admin", std::vector<QuonCluster::Unit>{{"A", "h1"}, {"B", "h2"}, {"C", "h3"}});
    ASSERT_TRUE(cluster_->startAdmin()) << cluster_->logs();
    for (const char* unit : {"A", "B", "C"}) {
      ASSERT_EQ(cluster_->startUnit(unit, unitOptions()), std::string("ready ") + unit)
          << cluster_->logs();
    }
  }

  // Options of every unit beside the usual ones.
  virtual std::vector<std::string> unitOptions() const { return {}; }

  void TearDown() override {
    if (HasFailure() && cluster_) std::cout << cluster_->logs();
    loopback_.reset();
    cluster_.reset();
    faults_.reset();
    lab_.reset();
  }

  // The same programs on one host over loopback, the figure a cross-host one is compared with:
  // units LA and LB with a server of their own, LB holding bitmap 1 as B of the hosts does.
  void startLoopbackPair() {
    loopback_ = std::make_unique<QuonCluster>(
        *lab_, "admin", std::vector<QuonCluster::Unit>{{"LA", "admin"}, {"LB", "admin"}},
        "127.0.0.1:7421");
    ASSERT_TRUE(loopback_->startAdmin()) << loopback_->logs();
    ASSERT_EQ(loopback_->startUnit("LA"), "ready LA") << loopback_->logs();
    ASSERT_EQ(loopback_->startUnit("LB"), "ready LB") << loopback_->logs();
    ASSERT_EQ(loopback_->command("LB", "create 1"), "created 1");
    ASSERT_EQ(cluster_->command("B", "create 1"), "created 1");
  }

  bool isOk(const std::string& answer, const std::string& owner, int id) {
    return StartsWith(answer, "ok checked bitmap " + std::to_string(id) + " of RIP unit " + owner);
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Faults> faults_;
  std::unique_ptr<QuonCluster> cluster_;
  std::unique_ptr<QuonCluster> loopback_;  // startLoopbackPair's
};

TEST_F(MultiHostTest, EveryRemoteOperationWorksAcrossHosts) {
  ASSERT_EQ(cluster_->command("B", "create 3"), "created 1 2 3");
  ASSERT_EQ(cluster_->command("C", "create 1"), "created 1");

  // A unit's file is not on the other hosts' own disks: they read it through their mount of
  // the owner's host, at the root that the administration server gives.
  auto [found, output] = lab_->runOn("h1", "test -e " + cluster_->ownPath("B", 1));
  EXPECT_NE(found, 0) << output;

  struct Read {
    const char* reader;
    const char* owner;
    int id;
  };
  for (const Read& read : {Read{"A", "B", 1}, Read{"A", "B", 3}, Read{"C", "B", 2},
                           Read{"A", "C", 1}, Read{"B", "C", 1}}) {
    SCOPED_TRACE(std::string(read.reader) + " reads " + read.owner + " " + std::to_string(read.id));
    std::string answer = cluster_->command(
        read.reader, std::string("read ") + read.owner + " " + std::to_string(read.id));
    EXPECT_TRUE(isOk(answer, read.owner, read.id)) << answer;
    EXPECT_NE(answer.find("read from " + cluster_->remotePath(read.owner, read.id)),
              std::string::npos)
        << answer;
  }

  // A held attachment shows at the server until it is dropped.
  EXPECT_EQ(cluster_->command("A", "hold B 2"), "held " + cluster_->remotePath("B", 2));
  EXPECT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=3 attached-by-others=1") != std::string::npos;
  })) << cluster_->ls();
  EXPECT_EQ(cluster_->command("A", "drop"), "dropped 1");
  EXPECT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=3 attached-by-others=0") != std::string::npos;
  })) << cluster_->ls();

  // Persistency from the administration host keeps bitmap 1 on B's host when B lets go.
  auto [persisted, persistOutput] = cluster_->adminCommand({"persist", "B", "1"});
  ASSERT_EQ(persisted, 0) << persistOutput;
  ASSERT_EQ(cluster_->command("B", "release"), "released 3");
  EXPECT_TRUE(std::filesystem::exists(cluster_->harnessPath("B", 1)));
  EXPECT_FALSE(std::filesystem::exists(cluster_->harnessPath("B", 2)));
  EXPECT_FALSE(std::filesystem::exists(cluster_->harnessPath("B", 3)));
  EXPECT_TRUE(isOk(cluster_->command("A", "read B 1"), "B", 1));

  auto [cleared, clearOutput] = cluster_->adminCommand({"clear", "B", "1"});
  ASSERT_EQ(cleared, 0) << clearOutput;
  // B removes the file from its disk and tells the server with its next decrements.
  EXPECT_TRUE(cluster_->waitForListing([&](const std::string& listing) {
    return !std::filesystem::exists(cluster_->harnessPath("B", 1)) &&
           listing.find("bitmap 1 persistent") == std::string::npos;
  })) << cluster_->ls();
  EXPECT_EQ(cluster_->command("A", "read B 1"), "error bitmap 1 of RIP unit B does not exist");
  EXPECT_EQ(cluster_->stop(), "");
}

TEST_F(MultiHostTest, APartitionFailsARemoteAttachWithAClearErrorAndHeals) {
  if (std::string why = Faults::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(cluster_->command("B", "create 1"), "created 1");
  ASSERT_TRUE(isOk(cluster_->command("A", "read B 1"), "B", 1));
  const int rounds = FromEnvironment("QUON_MULTIHOST_PARTITIONS", 1);

  struct Case {
    const char* what;
    const char* cut;  // the host cut from the administration server's host
  };
  for (const Case& c :
       {Case{"the reading unit's host", "h1"}, Case{"the owning unit's host", "h2"}}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + " cut from the administration server, round " +
                   std::to_string(round + 1));
      faults_->partition(c.cut, "admin");
      Clock::time_point cut = Clock::now();
      std::string failed = cluster_->command("A", "read B 1", 60s);
      double failedAfter = MillisecondsSince(cut);
      // Names the call, the bitmap and the unit, and fails by the forwarding deadline (30 s)
      // at the latest: the keepalive (1 s pings, 2 s timeout) usually finds the dead link first.
      EXPECT_TRUE(StartsWith(failed, "error cannot attach bitmap 1 of RIP unit B")) << failed;
      EXPECT_LT(failedAfter, 35'000.0) << failed;

      faults_->heal(c.cut, "admin");
      Clock::time_point healed = Clock::now();
      std::string answer;
      for (int attempt = 0; attempt < 300 && MillisecondsSince(healed) < 60'000.0; ++attempt) {
        answer = cluster_->command("A", "read B 1", 60s);
        if (isOk(answer, "B", 1)) break;
        std::this_thread::sleep_for(100ms);  // the unit reconnects by itself
      }
      double healedAfter = MillisecondsSince(healed);
      EXPECT_TRUE(isOk(answer, "B", 1)) << answer;
      std::cout << c.what << " cut: the attach failed after " << failedAfter << " ms (" << failed
                << "); a read succeeded " << healedAfter << " ms after the heal\n";
      RecordProperty(std::string(c.cut) + "_failed_ms", std::to_string(failedAfter));
      RecordProperty(std::string(c.cut) + "_healed_ms", std::to_string(healedAfter));
    }
  }
  EXPECT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit A connected") != std::string::npos &&
           listing.find("unit B connected bitmaps=1 attached-by-others=0") != std::string::npos;
  })) << cluster_->ls();
  EXPECT_EQ(cluster_->stop(), "");
}

TEST_F(MultiHostTest, AKilledHostsHoldingsAreReleasedAndItsUnitComesBack) {
  ASSERT_EQ(cluster_->command("B", "create 1"), "created 1");
  ASSERT_EQ(cluster_->command("A", "hold B 1"), "held " + cluster_->remotePath("B", 1));
  ASSERT_EQ(cluster_->command("B", "release"), "released 1");  // only A holds it now
  ASSERT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=1 attached-by-others=1") != std::string::npos;
  })) << cluster_->ls();

  // A's host dies: no FIN, no reset. The server finds out by its keepalive and releases what A
  // held on B; the bitmap was not persistent, so its last release removes B's file, and B then
  // tells the server that the bitmap is gone (which may come before or after a listing).
  Clock::time_point killed = Clock::now();
  EXPECT_GE(lab_->killHost("h1"), 1);
  EXPECT_EQ(cluster_->forget("A"), 128 + SIGKILL);
  EXPECT_TRUE(cluster_->waitForListing([&](const std::string& listing) {
    return listing.find("unit A disconnected") != std::string::npos &&
           (listing.find("unit B connected bitmaps=1 attached-by-others=0") != std::string::npos ||
            listing.find("unit B connected bitmaps=0 attached-by-others=0") != std::string::npos) &&
           !std::filesystem::exists(cluster_->harnessPath("B", 1));
  })) << cluster_->ls();
  double releasedAfter = MillisecondsSince(killed);
  EXPECT_TRUE(cluster_->waitForListing([&](const std::string& listing) {
    return listing.find("unit B connected bitmaps=0 attached-by-others=0") != std::string::npos;
  })) << cluster_->ls();
  std::cout << "the holdings of the killed host were released " << releasedAfter
            << " ms after the kill\n";
  RecordProperty("released_ms", std::to_string(releasedAfter));

  // The host comes back: its unit starts on the same store and reads B's pages again.
  lab_->reviveHost("h1");
  ASSERT_EQ(cluster_->startUnit("A"), "ready A") << cluster_->logs();
  std::string created = cluster_->command("B", "create 1");
  ASSERT_TRUE(StartsWith(created, "created ")) << created;
  int id = std::stoi(created.substr(std::string("created ").size()));
  EXPECT_TRUE(isOk(cluster_->command("A", "read B " + std::to_string(id)), "B", id));
  EXPECT_EQ(cluster_->stop(), "");
}

TEST_F(MultiHostTest, RemoteReadsCompleteOnLossyLinks) {
  if (std::string why = Faults::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(cluster_->command("B", "create 2"), "created 1 2");
  const int percent = FromEnvironment("QUON_MULTIHOST_LOSS", 10);
  faults_->loss("h1", percent);
  faults_->loss("h2", percent);
  const int reads = FromEnvironment("QUON_MULTIHOST_CYCLES", 5);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    int id = 1 + i % 2;
    std::string answer = cluster_->command("A", "read B " + std::to_string(id));
    ASSERT_TRUE(isOk(answer, "B", id)) << "read " << i + 1 << " of " << reads << ": " << answer;
  }
  std::cout << reads << " remote reads with " << percent
            << "% loss on both units' links: " << MillisecondsSince(start) / reads << " ms each\n";
  faults_->loss("h1", 0);
  faults_->loss("h2", 0);
  EXPECT_EQ(cluster_->stop(), "");
}

// One round of "hold OWNER 1" (remote attach + openFile) and "drop" (close + release) on the
// reader: its time in milliseconds.
double TimeRemoteAccess(QuonCluster& cluster, const std::string& reader, const std::string& owner) {
  Clock::time_point start = Clock::now();
  std::string held = cluster.command(reader, "hold " + owner + " 1");
  std::string dropped = cluster.command(reader, "drop");
  double took = MillisecondsSince(start);
  EXPECT_TRUE(StartsWith(held, "held ")) << held;
  EXPECT_EQ(dropped, "dropped 1");
  return took;
}

struct Latency {
  std::vector<double> times;
  double median() {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
  }
  double worst() const { return times.empty() ? 0 : *std::max_element(times.begin(), times.end()); }
};

TEST_F(MultiHostTest, ADelayedLinkStillCompletesRemoteAccess) {
  if (std::string why = Faults::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const int cycles = FromEnvironment("QUON_MULTIHOST_CYCLES", 5);
  const int delayMs = FromEnvironment("QUON_MULTIHOST_DELAY_MS", 50);
  const int jitterMs = FromEnvironment("QUON_MULTIHOST_JITTER_MS", 10);

  ASSERT_NO_FATAL_FAILURE(startLoopbackPair());
  QuonCluster& loopback = *loopback_;

  // Loopback and the plain bridge in turns, so that both see the same load on this machine; the
  // first round of each opens its channels and is not counted.
  Latency onLoopback, acrossHosts, delayed;
  for (int i = -1; i < cycles; ++i) {
    double loop = TimeRemoteAccess(loopback, "LA", "LB");
    double bridge = TimeRemoteAccess(*cluster_, "A", "B");
    if (i < 0) continue;
    onLoopback.times.push_back(loop);
    acrossHosts.times.push_back(bridge);
  }
  for (const std::string& host : lab_->hosts()) faults_->delay(host, delayMs, jitterMs);
  for (int i = 0; i < cycles; ++i) delayed.times.push_back(TimeRemoteAccess(*cluster_, "A", "B"));
  // And a whole read on the delayed links, every byte checked.
  Clock::time_point readStart = Clock::now();
  std::string read = cluster_->command("A", "read B 1");
  double readMs = MillisecondsSince(readStart);
  EXPECT_TRUE(isOk(read, "B", 1)) << read;

  std::cout << "remote attach + openFile + close + release, median (worst) of " << cycles
            << ":\n  loopback, one host:        " << onLoopback.median() << " ms ("
            << onLoopback.worst() << ")\n  across hosts, no delay:    " << acrossHosts.median()
            << " ms (" << acrossHosts.worst() << ")\n  across hosts, " << delayMs << "+-"
            << jitterMs << " ms on every link: " << delayed.median() << " ms (" << delayed.worst()
            << ")\n  a whole read (attach, open, every byte checked, close, "
            << "release) on the delayed links: " << readMs << " ms\n";
  RecordProperty("loopback_ms", std::to_string(onLoopback.median()));
  RecordProperty("bridge_ms", std::to_string(acrossHosts.median()));
  RecordProperty("delayed_ms", std::to_string(delayed.median()));
  // The delay is on the path: an attach and an open each cross two delayed links to the server
  // and back at least once.
  EXPECT_GT(delayed.median(), 4.0 * 2 * (delayMs - jitterMs));

  // Without the delay the links are plain again. The first round is not counted: a packet that
  // was inside a delaying filter when it ended is sent again after a retransmission timeout
  // that the delayed round trips have lengthened.
  for (const std::string& host : lab_->hosts()) faults_->delay(host, 0, 0);
  TimeRemoteAccess(*cluster_, "A", "B");
  Latency undelayed;
  for (int i = 0; i < cycles; ++i) undelayed.times.push_back(TimeRemoteAccess(*cluster_, "A", "B"));
  EXPECT_LT(undelayed.median(), 4.0 * 2 * (delayMs - jitterMs));
  EXPECT_EQ(loopback.stop(), "");
  EXPECT_EQ(cluster_->stop(), "");
}

// The figures of remote access across hosts: attaches per second, and a remote read of a whole
// CMYK contone page against a local read of the same file. Short in CI (a 150 dpi page, 0.5 s per
// rate); run.sh --long takes a 600 dpi page (139 MB) and 5 s per rate.
class RemoteCostTest : public MultiHostTest {
 protected:
  static int Resolution() { return FromEnvironment("QUON_MULTIHOST_READ_DPI", 150); }

  std::vector<std::string> unitOptions() const override {
    // A CMYK contone page at the resolution, with room for two in shared memory.
    const double pageMiB = 8.27 * 11.69 * Resolution() * Resolution() * 4 / (1 << 20);
    return {"--resolution",  std::to_string(Resolution()),
            "--separations", "4",
            "--shm-size",    std::to_string(std::max(64, static_cast<int>(2.5 * pageMiB)))};
  }

  // Remote attach + release pairs per second that `reader` makes of `owner`'s bitmap 1.
  static double AttachRate(QuonCluster& cluster, const std::string& reader,
                           const std::string& owner, int threads, int milliseconds) {
    std::string answer =
        cluster.command(reader, "attach-rate " + owner + " 1 " + std::to_string(threads) + " " +
                                    std::to_string(milliseconds));
    long pairs = 0, took = 0;
    if (std::sscanf(answer.c_str(), "attached %ld pairs in %ld ms", &pairs, &took) != 2 ||
        pairs <= 0 || took <= 0) {
      ADD_FAILURE() << reader << " attaching " << owner << "'s bitmap: " << answer;
      return 0;
    }
    return 1000.0 * static_cast<double>(pairs) / static_cast<double>(took);
  }
};

TEST_F(RemoteCostTest, RemoteAttachesPerSecondAcrossHostsAndOnLoopback) {
  const int milliseconds = FromEnvironment("QUON_MULTIHOST_RATE_MS", 500);
  ASSERT_NO_FATAL_FAILURE(startLoopbackPair());
  QuonCluster& loopback = *loopback_;
  // Every channel opened before the clock runs.
  ASSERT_TRUE(isOk(cluster_->command("A", "read B 1"), "B", 1));
  ASSERT_EQ(loopback.command("LA", "read LB 1").rfind("ok checked bitmap 1 of RIP unit LB", 0), 0u);

  for (int threads : {1, 4}) {
    // In turns, so that both see the same load on this machine.
    const double across = AttachRate(*cluster_, "A", "B", threads, milliseconds);
    const double onLoopback = AttachRate(loopback, "LA", "LB", threads, milliseconds);
    std::cout << "remote attach + release on " << threads << " thread(s), " << milliseconds
              << " ms each: across hosts " << across << " pairs/s, one host over loopback "
              << onLoopback << " pairs/s\n";
    RecordProperty("across_hosts_pairs_per_s_" + std::to_string(threads), std::to_string(across));
    RecordProperty("loopback_pairs_per_s_" + std::to_string(threads), std::to_string(onLoopback));
  }
  // Every attach was released once: nothing is left attached, and the owner still serves it.
  EXPECT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=1 attached-by-others=0") != std::string::npos;
  })) << cluster_->ls();
  EXPECT_TRUE(isOk(cluster_->command("C", "read B 1"), "B", 1));
  EXPECT_EQ(loopback.stop(), "");
  EXPECT_EQ(cluster_->stop(), "");
}

TEST_F(RemoteCostTest, ARemoteReadOfAPageAgainstALocalReadOfTheSameFile) {
  const int reads = FromEnvironment("QUON_MULTIHOST_PAGE_READS", 2);
  ASSERT_EQ(cluster_->command("B", "create 1"), "created 1");
  // The remote read: A on h1 attaches through the server, opens the file at B's root on its host,
  // checks every byte, closes, releases. The local read: B opens the same file on its own host
  // and checks every byte the same way. In turns; the first of each fills the page cache.
  Latency remote, local;
  for (int i = -1; i < reads; ++i) {
    Clock::time_point start = Clock::now();
    std::string remoteAnswer = cluster_->command("A", "read B 1", 600s);
    const double remoteMs = MillisecondsSince(start);
    start = Clock::now();
    std::string localAnswer = cluster_->command("B", "check 1", 600s);
    const double localMs = MillisecondsSince(start);
    ASSERT_TRUE(isOk(remoteAnswer, "B", 1)) << remoteAnswer;
    ASSERT_TRUE(isOk(localAnswer, "B", 1)) << localAnswer;
    EXPECT_NE(remoteAnswer.find("read from " + cluster_->remotePath("B", 1)), std::string::npos)
        << remoteAnswer;
    // A store's own paths start with "/././", which a remote reader's root replaces.
    EXPECT_NE(localAnswer.find("read from /./." + cluster_->ownPath("B", 1)), std::string::npos)
        << localAnswer;
    if (i < 0) continue;
    remote.times.push_back(remoteMs);
    local.times.push_back(localMs);
  }
  const double remoteMedian = remote.median(), localMedian = local.median();
  std::cout << "a " << Resolution() << " dpi A4 CMYK contone page, every byte checked, median of "
            << reads << ": remote read across hosts " << remoteMedian << " ms (worst "
            << remote.worst() << "), local read on the owner's host " << localMedian
            << " ms (worst " << local.worst() << "): " << remoteMedian / localMedian << "x, "
            << remoteMedian - localMedian << " ms more\n";
  RecordProperty("page_dpi", std::to_string(Resolution()));
  RecordProperty("remote_read_ms", std::to_string(remoteMedian));
  RecordProperty("local_read_ms", std::to_string(localMedian));
  EXPECT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=1 attached-by-others=0") != std::string::npos;
  })) << cluster_->ls();
  EXPECT_EQ(cluster_->stop(), "");
}

// A remote read across links that take 50 ms each way between any two hosts (25 ms on each host's
// link): the attach opens the file at the owner too, so the open costs no call, and the close and
// the release go out behind the read. The administration's part of a read is then two round trips
// (reader to server, server to owner); printed beside the local read of the same file.
TEST_F(RemoteCostTest, ARemoteReadAcrossASlowLinkCostsTwoRoundTripsOfAdministration) {
  if (std::string why = Faults::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const int reads = FromEnvironment("QUON_MULTIHOST_PAGE_READS", 2);
  ASSERT_EQ(cluster_->command("B", "create 1"), "created 1");
  ASSERT_TRUE(isOk(cluster_->command("A", "read B 1", 600s), "B", 1));  // channels open
  for (const char* host : {"admin", "h1", "h2"}) faults_->delay(host, 25, 0);
  Latency remote, local;
  for (int i = -1; i < reads; ++i) {
    Clock::time_point start = Clock::now();
    std::string remoteAnswer = cluster_->command("A", "read B 1", 600s);
    const double remoteMs = MillisecondsSince(start);
    start = Clock::now();
    std::string localAnswer = cluster_->command("B", "check 1", 600s);
    const double localMs = MillisecondsSince(start);
    ASSERT_TRUE(isOk(remoteAnswer, "B", 1)) << remoteAnswer;
    ASSERT_TRUE(isOk(localAnswer, "B", 1)) << localAnswer;
    if (i < 0) continue;  // the first after the delay came waits for retransmissions
    remote.times.push_back(remoteMs);
    local.times.push_back(localMs);
  }
  std::cout << "a " << Resolution() << " dpi A4 CMYK contone page, 50 ms each way between hosts,"
            << " median of " << reads << ": remote read " << remote.median() << " ms (worst "
            << remote.worst() << "), local read " << local.median()
            << " ms: the administration's part " << remote.median() - local.median() << " ms, "
            << (remote.median() - local.median()) / 100.0 << " round trips of 100 ms\n";
  RecordProperty("slow_link_remote_read_ms", std::to_string(remote.median()));
  RecordProperty("slow_link_local_read_ms", std::to_string(local.median()));
  for (const char* host : {"admin", "h1", "h2"}) faults_->delay(host, 0, 0);
  EXPECT_TRUE(cluster_->waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=1 attached-by-others=0") != std::string::npos;
  })) << cluster_->ls();
  EXPECT_EQ(cluster_->stop(), "");
}

}  // namespace
}  // namespace quon_multihost
