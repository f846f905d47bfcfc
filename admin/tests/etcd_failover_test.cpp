// Two administration servers on one etcd cluster, a unit that owns bitmaps and one that holds one
// of them, each a process of its own: the active server is SIGKILLed, the standby serves, the
// units come back to it with their bitmaps, persistency and attachment, and nothing is released
// twice. QUON_ETCD_FAILOVERS rounds (1 by default); the time from the kill to a listing that is
// whole again is printed, median and worst.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "etcd_cluster.h"
#include "testing/child_process.h"

namespace quon_grpc_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives 32 hexadecimal digits, 4 random bits each, so every name in the token file gets a token of
// its own for each run.
std::string RandomToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[random() % 16];
  return token;
}

// The service manager's end of NOTIFY_SOCKET, as systemd makes one for a Type=notify service.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot make a notify socket at " + path);
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // The next message, or nothing when none comes within the timeout.
  std::optional<std::string> receive(std::chrono::seconds within) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(within.count() * 1000)) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, got));
  }

 private:
  const std::string path_;
  int fd_ = -1;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EtcdFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once, but gtest still calls TearDown, which is why that one
    // checks cluster_ and root_ before it uses them.
    if (!EtcdInstalled()) GTEST_SKIP() << "etcd is not installed (Debian etcd-server)";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/quon-failover-XXXXXX";
    root_ = mkdtemp(pattern);
    tokens_ = root_ + "/tokens";
    {
      // The inner block closes the stream, which flushes the lines to disk before a process reads
      // the file.
      std::ofstream out(tokens_);
      for (const char* name : {"A", "B", "@admin"}) out << name << " " << RandomToken() << "\n";
    }
    ::chmod(tokens_.c_str(), 0600);
    cluster_ = std::make_unique<EtcdCluster>(3);
    // The ports are fixed before any server starts, because list_ has to name both servers from
    // the beginning and a killed server must come back on its old address.
    std::vector<int> ports = FreeLoopbackPorts(2);
    for (int port : ports) servers_.push_back("127.0.0.1:" + std::to_string(port));
    list_ = servers_[0] + "," + servers_[1];
  }

  void TearDown() override {
    // The clients go before the servers and the servers before etcd. The cluster must outlive the
    // failure report below, which asks it for its logs.
    units_.clear();
    admins_.clear();
    if (HasFailure()) {
      for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        if (entry.path().extension() != ".err") continue;
        std::ifstream in(entry.path());
        std::cout << "---- " << entry.path() << "\n" << in.rdbuf() << "\n";
      }
      if (cluster_) std::cout << cluster_->logs();
    }
    cluster_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The arguments of server `server`; an empty lease time: the default.
  std::vector<std::string> serveArgs(int server, const std::string& leaseTime) {
    std::vector<std::string> args{QUON_ADMIN_TOOL, "serve", "--listen", servers_[server],
                                  "--store",       "etcd",  "--etcd",   etcdList(server),
                                  "--token-file",  tokens_, "--grace",  "10"};
    if (!leaseTime.empty()) args.insert(args.end(), {"--lease-time", leaseTime});
    return args;
  }

  // Each server asks its "own" member first, as on hosts of their own.
  std::string etcdList(int server) const {
    std::string list;
    for (int i = 0; i < cluster_->size(); ++i) {
      if (!list.empty()) list += ',';
      list += cluster_->endpoint((server + i) % cluster_->size());
    }
    return list;
  }

  // Starts server `server` (by default with the default lease); returns the first line it prints
  // ("listening on ..." for the active, "standby: ..." for a standby).
  std::string startAdmin(int server, const std::string& leaseTime = "") {
    admins_[server] = std::make_unique<ChildProcess>(
        serveArgs(server, leaseTime), root_ + "/admin" + std::to_string(server) + ".err");
    return admins_[server]->readLine(30s).value_or("(nothing)");
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void; a unit that is
  // not ready marks the test as failed but does not stop it here.
  ChildProcess& startUnit(const std::string& name) {
    units_[name] = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUON_UNIT_TOOL, "--unit", name, "--store",
                                 root_ + "/store-" + name, "--runtime", root_ + "/run-" + name,
                                 "--admin", list_, "--token-file", tokens_},
        root_ + "/" + name + ".err");
    EXPECT_EQ(units_[name]->readLine(30s).value_or("(nothing)"), "ready " + name);
    return *units_[name];
  }

  // One line out, one line back: an answer left unread would be taken for the answer to the next
  // command. The unit must have been started, or at() throws.
  std::string command(const std::string& unit, const std::string& line) {
    units_.at(unit)->writeLine(line);
    return units_.at(unit)->readLine(40s).value_or("(no answer)");
  }

  // quon-admin WORDS... through the list of servers, or at `address`.
  std::pair<int, std::string> adminCommand(std::vector<std::string> words,
                                           const std::string& address = "") {
    std::vector<std::string> argv{QUON_ADMIN_TOOL};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(),
                {"--admin", address.empty() ? list_ : address, "--token-file", tokens_});
    ChildProcess child(argv, root_ + "/command.err");
    std::string output = child.readAll(30s);
    return {child.wait(30s).value_or(-1), output};
  }

  // Waits until `ls` through the list prints exactly `listing`; returns when it did.
  std::optional<Clock::time_point> waitForListing(const std::string& listing,
                                                  std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    // The deadline is checked between attempts only, so a slow `ls` can end after it and still
    // count if its output matches.
    while (Clock::now() < end) {
      auto [code, output] = adminCommand({"ls"});
      // The whole text must be equal: a listing in which a unit is still missing or an attachment
      // is not back yet does not count. The time is taken after the command ended, so it includes
      // the run of `ls` itself.
      if (code == 0 && output == listing) return Clock::now();
      // Kept for the failure messages of the tests, which show the last listing that did not
      // match.
      last_ = output;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string root_;
  std::string tokens_;
  std::unique_ptr<EtcdCluster> cluster_;
  std::vector<std::string> servers_;
  std::string list_;
  std::map<int, std::unique_ptr<ChildProcess>> admins_;
  std::map<std::string, std::unique_ptr<ChildProcess>> units_;
  std::string last_;
};

TEST_F(EtcdFailoverTest, TheStandbyServesWhenTheActiveServerIsKilled) {
  // The active server prints two lines: startAdmin takes the one that begins with "active: ", and
  // the address follows on the next.
  ASSERT_EQ(startAdmin(0).rfind("active: ", 0), 0u);
  ASSERT_EQ(admins_[0]->readLine(10s).value_or(""), "listening on " + servers_[0]);
  ASSERT_EQ(startAdmin(1), "standby: the active administration server is " + servers_[0] + " pid " +
                               std::to_string(admins_[0]->pid()));

  startUnit("B");
  startUnit("A");
  ASSERT_EQ(command("B", "create 3"), "created 1 2 3");
  // A keeps this attachment through all the rounds, so attached-by-others=1 in the listing below
  // shows that a new active server still knows of it.
  ASSERT_EQ(command("A", "hold B 2").rfind("held ", 0), 0u);
  ASSERT_EQ(adminCommand({"persist", "B", "1"}).first, 0);
  const std::string whole =
      "unit A connected bitmaps=0 attached-by-others=0\n"
      "unit B connected bitmaps=3 attached-by-others=1\n"
      "  bitmap 1 persistent\n  bitmap 2\n  bitmap 3\n";
  ASSERT_TRUE(waitForListing(whole, 20s)) << last_;

  const char* rounds = std::getenv("QUON_ETCD_FAILOVERS");
  // atoi gives 0 for text that is not a number, and max raises that to 1, so at least one round
  // runs and the median below has a value.
  const int failovers = rounds ? std::max(1, std::atoi(rounds)) : 1;
  std::vector<double> seconds;
  int active = 0;
  for (int round = 0; round < failovers; ++round) {
    admins_[active]->kill(SIGKILL);
    // The clock is read before the wait for the process to end, so that wait is part of the
    // measured time.
    const Clock::time_point killed = Clock::now();
    admins_[active]->wait(10s);
    std::optional<Clock::time_point> served = waitForListing(whole, 30s);
    ASSERT_TRUE(served) << "round " << round << ": " << last_;
    seconds.push_back(std::chrono::duration<double>(*served - killed).count());
    // The killed one comes back as the standby of the new active one.
    const int standby = active;
    // The roles swap each round: with server 0 killed first, server 1 is active after round 0 and
    // server 0 again after round 1. The next kill must not come before the restarted server has
    // reported itself as standby, or nobody would be there to take over.
    active = 1 - active;
    ASSERT_EQ(startAdmin(standby).rfind(
                  "standby: the active administration server is " + servers_[active], 0),
              0u);
  }
  // Sorting puts the worst time last and the median at size / 2; for 4 rounds that is index 2, the
  // upper of the two middle values.
  std::sort(seconds.begin(), seconds.end());
  std::cout << "failover of the administration server (kill to a whole listing), " << failovers
            << " round(s): median " << seconds[seconds.size() / 2] << " s, worst " << seconds.back()
            << " s" << std::endl;

  // The attachment held across the failovers is released once, by its holder.
  EXPECT_EQ(command("A", "drop"), "dropped 1");
  EXPECT_TRUE(
      waitForListing("unit A connected bitmaps=0 attached-by-others=0\n"
                     "unit B connected bitmaps=3 attached-by-others=0\n"
                     "  bitmap 1 persistent\n  bitmap 2\n  bitmap 3\n",
                     20s))
      << last_;
  EXPECT_EQ(command("A", "read B 3").rfind("ok ", 0), 0u);
  EXPECT_EQ(command("B", "release"), "released 3");
  EXPECT_EQ(command("A", "quit"), "stopped");
  EXPECT_EQ(command("B", "quit"), "stopped");
  // Both the active server and the standby have to exit with 0 on SIGTERM.
  for (auto& [index, admin] : admins_) {
    admin->kill(SIGTERM);
    EXPECT_EQ(admin->wait(15s), 0) << "server " << index;
  }
}

// etcd's revision counts its write transactions: what the server writes per created bitmap, and
// per remote attach and release.
TEST_F(EtcdFailoverTest, EtcdWritesPerCreatedBitmap) {
  auto revision = [this] {
    std::string json = cluster_->etcdctl({"get", "/quon/none", "-w", "json"});
    std::size_t at = json.find("\"revision\":");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + 11));
  };
  ASSERT_EQ(startAdmin(0).rfind("active: ", 0), 0u);
  startUnit("B");
  startUnit("A");
  constexpr int kBitmaps = 20;
  const long long before = revision();
  std::string created = command("B", "create " + std::to_string(kBitmaps));
  ASSERT_EQ(created.rfind("created ", 0), 0u) << created;
  const long long afterCreates = revision();
  for (int id = 1; id <= 5; ++id) {
    ASSERT_EQ(command("A", "read B " + std::to_string(id)).rfind("ok ", 0), 0u);
  }
  // Attachments are stored without a wait: the last release reaches etcd soon after.
  const auto end = Clock::now() + 10s;
  long long afterReads = revision();
  while (Clock::now() < end &&
         cluster_->etcdctl({"get", "--prefix", "--keys-only", "/quon/attachments/"}) != "") {
    std::this_thread::sleep_for(50ms);
    afterReads = revision();
  }
  ASSERT_GT(before, 0);
  std::cout << "etcd write transactions: " << afterCreates - before << " for " << kBitmaps
            << " created bitmaps (" << double(afterCreates - before) / kBitmaps << " per bitmap); "
            << afterReads - afterCreates << " for 5 remote reads (attach, open, close, release) ("
            << double(afterReads - afterCreates) / 5 << " per read)" << std::endl;
  EXPECT_LE(afterCreates - before, kBitmaps + 1);  // at most one per bitmap, not one per key
}

// etcd survives the loss of its leader and the handing over of its leadership, and so must an
// active server that still reaches a quorum of it: with the default lease and etcd's own timing
// (pre-vote on), the elections depose nobody. The active server answers after each, and ends on
// SIGTERM with 0, not with 3 ("lost the leadership").
TEST_F(EtcdFailoverTest, AnElectionOfEtcdDeposesNoSoundActiveServer) {
  ASSERT_EQ(startAdmin(0).rfind("active: ", 0), 0u);
  ASSERT_EQ(admins_[0]->readLine(10s).value_or(""), "listening on " + servers_[0]);
  ASSERT_EQ(startAdmin(1).rfind("standby: ", 0), 0u);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int leader = cluster_->leader();
    ASSERT_GE(leader, 0) << cluster_->logs();
    if (round % 2 == 0) {
      cluster_->kill(leader);
      const auto end = Clock::now() + 30s;
      while (cluster_->leader() < 0 && Clock::now() < end) std::this_thread::sleep_for(50ms);
      cluster_->restart(leader);
    } else {
      cluster_->moveLeader((leader + 1) % cluster_->size());
    }
    EXPECT_EQ(adminCommand({"ls"}, servers_[0]).first, 0);
  }
  EXPECT_FALSE(admins_[0]->wait(0ms)) << "the active server stopped";
  admins_[0]->kill(SIGTERM);
  EXPECT_EQ(admins_[0]->wait(20s), 0);
  EXPECT_EQ(FileText(root_ + "/admin0.err").find("lost the leadership"), std::string::npos);
}

// Under systemd a standby is ready once it follows the active server, not only once it takes
// over (a Type=notify service that never says READY=1 is failed and restarted); when it takes
// over it says so again.
TEST_F(EtcdFailoverTest, AStandbyIsReadyWhenItFollowsTheActiveServer) {
  ASSERT_EQ(startAdmin(0).rfind("active: ", 0), 0u);
  NotifySocket notify(root_ + "/notify");
  admins_[1] = std::make_unique<ChildProcess>(
      serveArgs(1, ""), root_ + "/admin1.err",
      std::vector<std::string>{"NOTIFY_SOCKET=" + root_ + "/notify"});
  EXPECT_EQ(notify.receive(30s).value_or("(nothing)"),
            "READY=1\nSTATUS=standby: the active administration server is " + servers_[0] +
                " pid " + std::to_string(admins_[0]->pid()));
  admins_[0]->kill(SIGTERM);
  EXPECT_EQ(notify.receive(30s).value_or("(nothing)"),
            "READY=1\nSTATUS=listening on " + servers_[1]);
}

TEST_F(EtcdFailoverTest, BadAddressListsAndAnUnreachableEtcdAreClearErrors) {
  // Each case gives the words after the tool's name, the exit code and a part of the expected
  // error text. In this table 2 goes with a missing or unknown option value and 1 with a bad
  // address list or an etcd that does not answer.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"serve", "--store", "etcd"}, 2, "--store etcd needs --etcd"},
      {{"serve", "--store", "etcd", "--etcd", "127.0.0.1:2379,,127.0.0.1:2380"},
       1,
       "bad address list \"127.0.0.1:2379,,127.0.0.1:2380\": an empty address"},
      {{"serve", "--store", "etcd", "--etcd", "127.0.0.1:2379,etcd2:2379"},
       1,
       "\"etcd2:2379\" is not a numeric address"},
      {{"serve", "--store", "zookeeper"}, 2, "--store is sqlite or etcd, not zookeeper"},
      {{"ls", "--admin", "127.0.0.1:7420,127.0.0.1:7420"}, 1, "\"127.0.0.1:7420\" twice"},
      // Closed ports: no member answers within the 10 s the server waits at the start.
      {{"serve", "--listen", "127.0.0.1:0", "--store", "etcd", "--etcd", "127.0.0.1:1,127.0.0.1:2"},
       1,
       "no etcd member of 127.0.0.1:1,127.0.0.1:2 answered within 10.0 s: UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUON_ADMIN_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, root_ + "/bad.err");
    const auto start = Clock::now();
    // A tool that is still running after 30 s gives an empty optional, which is unequal to every
    // expected code.
    std::optional<int> code = child.wait(30s);
    std::ifstream in(root_ + "/bad.err");
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(code, c.code) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Leaves room above the 10 s that the last case spends waiting for etcd.
    EXPECT_LT(Clock::now() - start, 20s);
  }
}

}  // namespace
}  // namespace quon_grpc_test
