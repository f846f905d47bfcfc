// A history of work against two administration servers on etcd while faults come and go, checked
// at points during the run and at its end (history.h).
//
// Work: each unit creates pages now and then and lets go of them (only persistent ones stay),
// and reads the other unit's pages remotely, every byte checked; two operators on the host "ops"
// persist and clear the units' recent bitmaps and list the units, through the list of both
// servers. Faults, one at a time, each for 1 to 8 s: the active server killed, paused
// (SIGSTOP), its host cut off, the host cut off from the etcd majority only, etcd's leader cut
// off from the other members, one unit cut off from both servers. At each check point the work
// pauses and the faults are healed: every confirmed persist still has its file, the listing
// agrees with each unit once the units are registered, no bitmap stays attached by others (no
// unit holds a remote handle then), no two leaderships overlap, no read returned other bytes.
//
// The work is held at a random point of each fault, before the fault is healed: what the fault
// broke is checked before the work can repair it. QUON_MULTIHOST_HISTORY_FAULTS faults (6 by
// default, 300 with run.sh --long), a check after every QUON_MULTIHOST_HISTORY_CHECK_EVERY faults
// (1), the random choices from QUON_MULTIHOST_HISTORY_SEED (printed). The history is written to
// QUON_MULTIHOST_HISTORY_FILE when it is set.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "etcd_lab.h"
#include "history.h"

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::max(1, std::atoi(value)) : fallback;
}

// Lets the workers run, or holds them between two of their operations.
class Pause {
 public:
  explicit Pause(int workers) : workers_(workers) {}
  // A worker between two operations: waits while held. False once the run is over.
  bool between() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || over_; });
    --idle_;
    return !over_;
  }
  // Holds the workers; returns once every one of them is between two operations.
  bool hold(std::chrono::seconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    return changed_.wait_for(lock, within, [&] { return idle_ == workers_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    changed_.notify_all();
  }

 private:
  const int workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int idle_ = 0;
  bool held_ = false;
  bool over_ = false;
};

// The bitmaps each unit has made, newest last; shared by the workers.
class Bitmaps {
 public:
  void add(const std::string& unit, const std::vector<int>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int id : ids) made_[unit].push_back(id);
  }
  // One of the unit's 8 newest, or 0 when it has none.
  int pick(const std::string& unit, std::mt19937& random) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<int>& ids = made_[unit];
    if (ids.empty()) return 0;
    const std::size_t recent = std::min<std::size_t>(ids.size(), 8);
    return ids[ids.size() - 1 - random() % recent];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<int>> made_;
};

class EtcdHistoryTest : public ::testing::Test {
 protected:
  enum class Fault { KILL, PAUSE, HOST_CUT, CUT_FROM_ETCD, ETCD_LEADER_CUT, UNIT_CUT };
  static constexpr Fault kFaults[] = {
      Fault::KILL,          Fault::PAUSE,           Fault::HOST_CUT,
      Fault::CUT_FROM_ETCD, Fault::ETCD_LEADER_CUT, Fault::UNIT_CUT};
  static const char* Name(Fault fault) {
    switch (fault) {
      case Fault::KILL:
        return "kill of the active server";
      case Fault::PAUSE:
        return "pause of the active server";
      case Fault::HOST_CUT:
        return "the active server's host cut off";
      case Fault::CUT_FROM_ETCD:
        return "the active server cut off from etcd";
      case Fault::ETCD_LEADER_CUT:
        return "etcd's leader cut off";
      case Fault::UNIT_CUT:
        return "a unit cut off";
    }
    return "?";
  }

  void SetUp() override {
    if (std::string why = EtcdLab::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<EtcdLab>("");
    ASSERT_EQ(lab_->startAdmin(0).rfind("active: ", 0), 0u) << lab_->logs();
    ASSERT_EQ(lab_->startAdmin(1).rfind("standby: ", 0), 0u) << lab_->logs();
    for (const char* unit : {"A", "B"}) {
      ASSERT_EQ(cluster().startUnit(unit), std::string("ready ") + unit) << lab_->logs();
    }
  }

  void TearDown() override {
    if (HasFailure() && lab_) std::cout << lab_->logs();
    lab_.reset();
  }

  QuonCluster& cluster() { return lab_->cluster(); }

  // The server that answers a listing by itself, or -1.
  int active() {
    for (int index : {0, 1}) {
      if (lab_->admin(index) && lab_->adminCommand("ops", {"ls"}, lab_->server(index)).code == 0) {
        return index;
      }
    }
    return -1;
  }

  // A server that ended is reaped (its status must be that of a lost leadership or of a kill)
  // and started again: as the standby, or as the active server when the other is gone too.
  void restartEnded() {
    for (int index : {0, 1}) {
      ChildProcess* admin = lab_->admin(index);
      std::optional<int> status = admin ? admin->wait(0ms) : std::nullopt;
      if (admin && !status) continue;
      if (status) {
        if (*status != 3 && *status != 128 + SIGKILL) {
          violations_.push_back(
              {"a server ended badly",
               lab_->adminHosts()[index] + " ended with status " + std::to_string(*status)});
        }
        lab_->forgetAdmin(index, 1s);
      }
      const std::string first = lab_->startAdmin(index);
      if (first.rfind("active: ", 0) != 0 && first.rfind("standby: ", 0) != 0) {
        violations_.push_back({"a server did not start", first});
      }
    }
  }

  // The fault for `length`. The work goes on for the first `working` of it and is then held
  // (`pause`), before the fault is healed: nothing the work does can repair what the fault broke
  // before the check sees it.
  void inject(Fault fault, std::chrono::milliseconds length, std::chrono::milliseconds working,
              std::mt19937& random, Pause& pause) {
    // The work for `working`, then held for the rest of the fault.
    auto last = [&] {
      std::this_thread::sleep_for(working);
      hold(pause);
      std::this_thread::sleep_for(length - working);
    };
    ++faults_[Name(fault)];
    const int serving = active();
    const std::string host = serving >= 0 ? lab_->adminHosts()[serving] : "adm1";
    auto otherEtcd = [&](const std::string& of) {
      std::vector<std::string> others;
      for (const std::string& member : lab_->etcdHosts()) {
        if (member != of) others.push_back(member);
      }
      return others;
    };
    switch (fault) {
      case Fault::KILL:
        if (serving >= 0) lab_->admin(serving)->kill(SIGKILL);
        last();  // how long the server is away
        break;
      case Fault::PAUSE:
        if (serving >= 0) lab_->admin(serving)->kill(SIGSTOP);
        last();
        if (serving >= 0) lab_->admin(serving)->kill(SIGCONT);
        break;
      case Fault::HOST_CUT:
        lab_->faults().isolate(host);
        last();
        lab_->faults().healHost(host);
        break;
      case Fault::CUT_FROM_ETCD:
      case Fault::ETCD_LEADER_CUT: {
        const std::string cut = fault == Fault::CUT_FROM_ETCD ? host : lab_->etcdLeader();
        const std::vector<std::string> others = otherEtcd(cut);
        for (const std::string& other : others) lab_->faults().partition(cut, other);
        last();
        for (const std::string& other : others) lab_->faults().heal(cut, other);
        break;
      }
      case Fault::UNIT_CUT: {
        const std::string unitHost = random() % 2 ? "h1" : "h2";
        for (const std::string& admin : lab_->adminHosts()) {
          lab_->faults().partition(unitHost, admin);
        }
        last();
        for (const std::string& admin : lab_->adminHosts()) lab_->faults().heal(unitHost, admin);
        break;
      }
    }
    // A server that lost its leadership ends by itself within its lease; then it starts again.
    std::this_thread::sleep_for(1s);
    restartEnded();
  }

  void hold(Pause& pause) {
    if (!pause.hold(180s)) violations_.push_back({"the work did not pause", "within 180 s"});
  }

  // The persistent bitmaps of each unit in the listing (empty when no server answers).
  std::optional<std::map<std::string, std::set<int>>> listedPersistent(bool& bothConnected) {
    EtcdLab::Result ls = lab_->adminCommand("ops", {"ls"});
    if (ls.code != 0) return std::nullopt;
    std::map<std::string, std::set<int>> persistent{{"A", {}}, {"B", {}}};
    std::istringstream lines(ls.out);
    std::string unit;
    int connected = 0;
    for (std::string line; std::getline(lines, line);) {
      int id = 0;
      char name[16] = {};
      if (std::sscanf(line.c_str(), "unit %15s", name) == 1) {
        unit = name;
        if (line.find(" connected ") != std::string::npos) ++connected;
      } else if (std::sscanf(line.c_str(), "  bitmap %d", &id) == 1 &&
                 line.find(" persistent") != std::string::npos) {
        persistent[unit].insert(id);
      }
    }
    bothConnected = connected == 2;
    return persistent;
  }

  // Empty when a server lists both units connected and no bitmap of either attached by others;
  // otherwise what it lists instead.
  std::string heldForNobody() {
    EtcdLab::Result ls = lab_->adminCommand("ops", {"ls"});
    if (ls.code != 0) return "no server answered ls";
    std::istringstream lines(ls.out);
    std::string held;
    int connected = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("unit ", 0) != 0) continue;
      if (line.find(" connected ") != std::string::npos) ++connected;
      if (line.find(" attached-by-others=0") == std::string::npos) held += line + "; ";
    }
    if (connected != 2) return "not both units connected: " + ls.out;
    return held;
  }

  std::set<int> persistentAtUnit(const std::string& unit) {
    std::istringstream words(cluster().command(unit, "persistent"));
    std::string word;
    words >> word;
    std::set<int> ids;
    for (int id; words >> id;) ids.insert(id);
    return ids;
  }

  // The check of a point of the run; the work is held and the faults healed.
  void checkPoint(const char* when) {
    std::vector<History::Violation> found;
    std::vector<History::Operation> ops = history_.operations();
    for (auto& v : History::CheckFiles(ops, [&](const std::string&unit, int id) {
           return std::filesystem::exists(cluster().harnessPath(unit, id));
         })) {
      found.push_back(v);
    }
    for (auto& v : History::CheckLeaderships(ops)) found.push_back(v);
    for (auto& v : History::CheckReads(ops)) found.push_back(v);
    // Once both units are registered at the active server, the listing agrees with them; a unit
    // registered again after a failover has told its list by then, or soon after.
    std::vector<History::Violation> listing{{"no listing", "no server listed both units"}};
    for (auto end = Clock::now() + 60s; !listing.empty() && Clock::now() < end;) {
      bool both = false;
      std::optional<std::map<std::string, std::set<int>>> listed = listedPersistent(both);
      if (listed && both) {
        listing.clear();
        for (const char* unit : {"A", "B"}) {
          for (auto& v : History::CheckListing(unit, persistentAtUnit(unit), (*listed)[unit])) {
            listing.push_back(v);
          }
        }
      }
      if (!listing.empty()) std::this_thread::sleep_for(500ms);
    }
    for (auto& v : listing) found.push_back(v);
    // The work is held, so no unit has a remote handle: once the releases on their way are out,
    // no bitmap is attached by others. One that stays attached is held for nobody, and its owner
    // could not stop until the unit recorded as its holder ends.
    std::string held = "not checked";
    for (auto end = Clock::now() + 60s; !held.empty() && Clock::now() < end;) {
      held = heldForNobody();
      if (!held.empty()) std::this_thread::sleep_for(500ms);
    }
    if (!held.empty()) found.push_back({"a bitmap is held for nobody", held});
    std::cout << "check point " << when << ": " << ops.size() << " operations, "
              << History::MustExist(ops)["A"].size() + History::MustExist(ops)["B"].size()
              << " bitmaps that must keep their files, " << found.size() << " violation(s)\n";
    for (auto& v : found) violations_.push_back(v);
  }

  void writeHistory() {
    const char* path = std::getenv("QUON_MULTIHOST_HISTORY_FILE");
    if (!path || !*path) return;
    std::ofstream out(path);
    std::vector<History::Operation> ops = history_.operations();
    const Clock::time_point origin = ops.empty() ? Clock::now() : ops.front().invoked;
    for (const History::Operation& op : ops) {
      out << History::Name(op.kind) << " " << op.unit << " " << op.bitmapId << " invoked "
          << std::chrono::duration<double>(op.invoked - origin).count() << " completed "
          << (op.completed ? std::chrono::duration<double>(*op.completed - origin).count() : -1)
          << (op.confirmed ? " ok" : " failed") << " leadership " << op.leadership << " | "
          << op.result << "\n";
    }
  }

  std::unique_ptr<EtcdLab> lab_;
  History history_;
  std::vector<History::Violation> violations_;
  std::map<std::string, int> faults_;
};

TEST_F(EtcdHistoryTest, NoConfirmedOperationIsLostUnderFaults) {
  const int faults = Setting("QUON_MULTIHOST_HISTORY_FAULTS", 6);
  const int checkEvery = Setting("QUON_MULTIHOST_HISTORY_CHECK_EVERY", 1);
  const unsigned seed = static_cast<unsigned>(
      Setting("QUON_MULTIHOST_HISTORY_SEED", static_cast<int>(std::random_device()() % 1000000)));
  std::cout << "history of " << faults << " faults, seed " << seed << "\n";
  std::mt19937 random(seed);

  Bitmaps bitmaps;
  Pause pause(4);  // two units, two operators
  std::vector<std::thread> workers;
  for (const char* unit : {"A", "B"}) {
    workers.emplace_back([&, unit = std::string(unit), seed] {
      std::mt19937 own(seed + (unit == "A" ? 1 : 2));
      const std::string other = unit == "A" ? "B" : "A";
      int made = 0;
      while (pause.between()) {
        // Pages are let go of seldom: a release ends every page the unit holds, and with it what
        // a fault may have left wrong about them before the check sees it.
        const unsigned roll = own() % 25;
        if (roll < 8) {
          std::istringstream words(cluster().command(unit, "create 2"));
          std::string word;
          std::vector<int> ids;
          for (words >> word; words >> word;) ids.push_back(std::atoi(word.c_str()));
          if (word.empty() || ids.empty()) continue;
          bitmaps.add(unit, ids);
          made += static_cast<int>(ids.size());
        } else if (roll < 9 && made > 0) {
          cluster().command(unit, "release");  // only persistent ones stay
          made = 0;
        } else if (int id = bitmaps.pick(other, own); id != 0) {
          const std::size_t op = history_.invoke(History::Kind::READ, other, id);
          const std::string answer =
              cluster().command(unit, "read " + other + " " + std::to_string(id));
          history_.complete(op, answer.rfind("ok ", 0) == 0, -1, answer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + own() % 300));
      }
    });
  }
  for (int operatorIndex = 0; operatorIndex < 2; ++operatorIndex) {
    workers.emplace_back([&, operatorIndex, seed] {
      std::mt19937 own(seed + 10 + static_cast<unsigned>(operatorIndex));
      while (pause.between()) {
        const unsigned roll = own() % 20;
        const std::string unit = own() % 2 ? "A" : "B";
        History::Kind kind = roll < 9    ? History::Kind::PERSIST
                             : roll < 13 ? History::Kind::CLEAR
                                         : History::Kind::LIST;
        const int id = kind == History::Kind::LIST ? 0 : bitmaps.pick(unit, own);
        if (kind != History::Kind::LIST && id == 0) kind = History::Kind::LIST;
        std::vector<std::string> words{History::Name(kind)};
        if (kind != History::Kind::LIST) words.insert(words.end(), {unit, std::to_string(id)});
        words.push_back("--verbose");
        const std::size_t op = history_.invoke(kind, kind == History::Kind::LIST ? "" : unit, id);
        EtcdLab::Result result = lab_->adminCommand("ops", words);
        history_.complete(op, result.code == 0, History::LeadershipIn(result.err),
                          result.code == 0 ? result.out : result.err);
      }
    });
  }

  const auto started = Clock::now();
  for (int fault = 1; fault <= faults; ++fault) {
    const Fault kind = kFaults[random() % std::size(kFaults)];
    // Often longer than the lease, so that the standby takes over; the work held at a point of
    // it, so that what went wrong before that point is left as it is until the check.
    const std::chrono::milliseconds length(1000 + random() % 7000);
    const std::chrono::milliseconds working(300 + random() % (length.count() - 299));
    inject(kind, length, working, random, pause);
    if (fault % checkEvery == 0 || fault == faults) {
      checkPoint(("after fault " + std::to_string(fault) + " (" + Name(kind) + ")").c_str());
    }
    pause.release();
  }
  pause.end();
  for (std::thread& worker : workers) worker.join();
  writeHistory();

  std::vector<History::Operation> ops = history_.operations();
  std::map<std::string, std::pair<int, int>> counts;  // kind -> confirmed, failed
  for (const History::Operation& op : ops) {
    auto& count = counts[History::Name(op.kind)];
    (op.confirmed ? count.first : count.second)++;
  }
  std::cout << "history: " << ops.size() << " operations in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s (";
  for (const auto& [kind, count] : counts) {
    std::cout << kind << " " << count.first << " confirmed, " << count.second << " failed; ";
  }
  std::cout << "), " << faults << " faults (";
  for (const auto& [name, count] : faults_) std::cout << name << " " << count << "; ";
  std::cout << "), violations: " << violations_.size() << "\n";
  for (const History::Violation& v : violations_) {
    ADD_FAILURE() << v.rule << ": " << v.detail;
  }
  const std::string stopped = cluster().stop();
  EXPECT_EQ(stopped, "") << lab_->logs();
}

}  // namespace
}  // namespace quon_multihost
