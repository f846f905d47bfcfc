// The administration in a real etcd cluster of three members: the same changes give the same
// administration as in SQLite, names stay data, large lists, a value it cannot read, the
// leadership and its fencing, a member killed, an etcd that does not answer.
#include "stores/etcd_admin_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "etcd_cluster.h"
#include "stores/etcd_client.h"
#include "stores/etcd_leadership.h"
#include "stores/etcd_serving.h"
#include "stores/sqlite_admin_store.h"

namespace kestrin::admin {
namespace {

using namespace std::chrono_literals;
using quon_grpc_test::EtcdCluster;

class EtcdAdminStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (quon_grpc_test::EtcdInstalled()) cluster_ = new EtcdCluster(3);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "etcd is not installed (Debian etcd-server, etcd-client)";
    client_ = std::make_unique<EtcdClient>(cluster_->endpoints(), TlsFiles{});
    // Each test has an installation of its own.
    prefix_ = std::string("/quon-test/") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cout << cluster_->logs();
  }

  static EtcdCluster* cluster_;
  std::unique_ptr<EtcdClient> client_;
  std::string prefix_;
};

EtcdCluster* EtcdAdminStoreTest::cluster_ = nullptr;

void ExpectSame(const AdminSnapshot& got, const AdminSnapshot& expected) {
  ASSERT_EQ(got.units.size(), expected.units.size());
  for (const auto& [unit, row] : expected.units) {
    ASSERT_EQ(got.units.count(unit), 1u) << unit;
    EXPECT_EQ(got.units.at(unit).incarnation, row.incarnation) << unit;
    EXPECT_EQ(got.units.at(unit).bitmaps, row.bitmaps) << unit;
  }
  auto key = [](const AttachmentRow& row) {
    return std::make_tuple(row.owner, row.bitmapId, row.requester, row.requesterIncarnation,
                           row.count, row.opens);
  };
  std::set<decltype(key(AttachmentRow{}))> gotRows, expectedRows;
  for (const AttachmentRow& row : got.attachments) gotRows.insert(key(row));
  for (const AttachmentRow& row : expected.attachments) expectedRows.insert(key(row));
  EXPECT_EQ(gotRows, expectedRows);
}

// The batches of changes that both stores get; after each one a fresh etcd store reads what the
// SQLite store reads.
TEST_F(EtcdAdminStoreTest, SameAdministrationAsSqliteAfterEveryBatch) {
  char pattern[] = "/tmp/quon-etcd-sqlite-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  SqliteAdminStore sqlite(dir + "/admin.db");
  EtcdAdminStore etcd(*client_, prefix_, nullptr);
  etcd.load();
  std::map<int, bool> many;
  for (int id = 1; id <= 60000; id += 1) many[id] = id % 7 == 0;  // 118 keys: two transactions
  const std::vector<StoreChanges> batches = {
      {change::SaveUnit{"rip1", "aa"}, change::SaveUnit{"rip1", "bb"}},
      {change::AddBitmap{"rip1", 1}, change::AddBitmap{"rip1", 2}, change::AddBitmap{"rip1", 3},
       change::AddBitmap{"rip2", 1}, change::AddBitmap{"rip2", 5},
       change::SetPersistent{"rip1", {2, 3}, true}, change::SetPersistent{"rip2", {5}, true}},
      // 1 and 3 go, 2 keeps its flag, 4 comes as persistent; 5 created again is not persistent.
      {change::ReplaceBitmaps{"rip1", {{2, true}, {4, true}}}, change::RemoveBitmaps{"rip2", {1}},
       change::AddBitmap{"rip2", 5}, change::SetPersistent{"rip1", {4}, false},
       change::SetPersistent{"rip1", {99}, true}},  // an unknown bitmap stays unknown
      {AttachmentRow{"rip1", 2, "rip2", "cc", 2, 1}, AttachmentRow{"rip1", 4, "rip2", "cc", 1, 0},
       AttachmentRow{"rip1", 4, "rip2", "cc", 0, 0}},  // ended in the same batch
      {change::AddBitmap{"rip1", -1}, change::AddBitmap{"rip1", -513},
       change::AddBitmap{"rip1", 2147483647}},  // ids at the ends of their range
      {change::ReplaceBitmaps{"rip3", many}},
      {change::ReplaceBitmaps{"rip3", {{600, true}}}, change::AddBitmap{"rip3", 60001}},
      {AttachmentRow{"rip1", 2, "rip2", "cc", 0, 0}, change::RemoveBitmaps{"rip1", {-1, -513}}},
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    sqlite.apply(batches[i]);
    etcd.apply(batches[i]);
    EtcdAdminStore reader(*client_, prefix_, nullptr);
    SCOPED_TRACE("after batch " + std::to_string(i));
    ExpectSame(reader.load(), sqlite.load());
  }
  std::filesystem::remove_all(dir);
}

// Names are data: whatever a change names is escaped and never reaches into another key. Only RIP
// unit ids come back (every name that enters passes the rule); the service never writes another.
TEST_F(EtcdAdminStoreTest, NamesAreDataAndNeverReachIntoAnotherKey) {
  EtcdAdminStore store(*client_, prefix_, nullptr);
  store.load();
  const std::vector<std::string> names = {"a/b", "a%2Fb", "x'); --", "../leader", "b c\n"};
  StoreChanges changes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    changes.push_back(change::SaveUnit{names[i], "inc" + std::to_string(i)});
    changes.push_back(change::AddBitmap{names[i], static_cast<int>(i)});
  }
  store.apply(changes);
  EXPECT_EQ(cluster_->etcdctl({"get", prefix_ + "leader"}), "");  // "../leader" made no such key
  const std::string keys = cluster_->etcdctl({"get", "--prefix", "--keys-only", prefix_});
  for (const char* escaped : {"units/a%2Fb\n", "units/a%252Fb\n", "units/x%27%29%3B%20--\n",
                              "units/..%2Fleader\n", "units/b%20c%0A\n", "bitmaps/a%2Fb/0\n"}) {
    EXPECT_NE(keys.find(prefix_ + escaped), std::string::npos) << escaped << " in\n" << keys;
  }
  cluster_->etcdctl({"del", "--prefix", prefix_});

  const std::vector<std::string> ids = {"a", "rip-2.B_c", std::string(64, 'z')};
  changes.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    changes.push_back(change::SaveUnit{ids[i], "inc" + std::to_string(i)});
    changes.push_back(change::AddBitmap{ids[i], static_cast<int>(i)});
  }
  changes.push_back(AttachmentRow{"a", 0, "rip-2.B_c", "i/1 2", 1, 0});
  EtcdAdminStore fresh(*client_, prefix_, nullptr);
  fresh.load();
  fresh.apply(changes);
  AdminSnapshot snapshot = EtcdAdminStore(*client_, prefix_, nullptr).load();
  ASSERT_EQ(snapshot.units.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(snapshot.units[ids[i]].incarnation, "inc" + std::to_string(i));
    EXPECT_EQ(snapshot.units[ids[i]].bitmaps, (std::map<int, bool>{{static_cast<int>(i), false}}));
  }
  ASSERT_EQ(snapshot.attachments.size(), 1u);
  EXPECT_EQ(snapshot.attachments[0].requesterIncarnation, "i/1 2");
}

TEST_F(EtcdAdminStoreTest, AValueItCannotReadStopsTheLoadAndIsLeftAsItIs) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"bitmaps/rip1/0", "1 2\n"},
      {"bitmaps/rip1/0", "600 1\n"},  // an id of another chunk
      {"attachments/rip1/2/rip2", "1 x inc"},
      {"units/%zz", "inc"},
      // Escaped names that the rule of RIP unit ids refuses.
      {"units/r%2Fip", "inc"},
      {"bitmaps/r%20ip/0", "1 0\n"},
      {"attachments/rip1/2/..%2Frip2", "1 0 inc"},
      {"units/", "inc"},
  };
  for (const auto& c : cases) {
    const std::string key = prefix_ + c.key;
    cluster_->etcdctl({"put", key, "--", c.value});
    EtcdAdminStore store(*client_, prefix_, nullptr);
    try {
      store.load();
      ADD_FAILURE() << "loaded " << c.key << " = " << c.value;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    EXPECT_EQ(cluster_->etcdctl({"get", "--print-value-only", key}), std::string(c.value) + "\n");
    cluster_->etcdctl({"del", key});
  }
}

// Two servers that both believe they are active: the first one's key was deleted behind its back
// (as when it stood still longer than its lease), the second one took the leadership. The first
// has a long lease, so it does not look at its key before it writes, and still believes; its
// writes fail, the second's go through.
TEST_F(EtcdAdminStoreTest, ADeposedServerCannotWrite) {
  std::atomic<int> firstLost{0};
  EtcdLeadership first(*client_, {prefix_ + "leader", "first", 600s, 600s},
                       [&](const std::string&) { ++firstLost; });
  EtcdLeadership second(*client_, {prefix_ + "leader", "second", 2s}, {});
  std::string holder;
  ASSERT_TRUE(first.tryAcquire(holder));
  ASSERT_FALSE(second.tryAcquire(holder));
  EXPECT_EQ(holder, "first");

  EtcdAdminStore firstStore(*client_, prefix_, &first);
  firstStore.load();
  firstStore.apply({change::AddBitmap{"rip1", 1}});

  cluster_->etcdctl({"del", prefix_ + "leader"});
  ASSERT_TRUE(second.tryAcquire(holder));
  EtcdAdminStore secondStore(*client_, prefix_, &second);
  ASSERT_EQ(secondStore.load().units["rip1"].bitmaps.size(), 1u);
  EXPECT_TRUE(first.held());  // it still believes

  try {
    firstStore.apply({change::AddBitmap{"rip1", 2}, change::SaveUnit{"rip1", "first"}});
    ADD_FAILURE() << "the deposed server wrote";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not the active one"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(first.held());
  EXPECT_EQ(firstLost, 1);
  secondStore.apply({change::AddBitmap{"rip1", 3}});
  AdminSnapshot snapshot = EtcdAdminStore(*client_, prefix_, nullptr).load();
  EXPECT_EQ(snapshot.units["rip1"].bitmaps, (std::map<int, bool>{{1, false}, {3, false}}));
  EXPECT_EQ(snapshot.units["rip1"].incarnation, "");
}

// A leadership whose holder goes away in order is free at once; one whose holder stops renewing
// is free once its lease expires.
// The holder finds its key deleted behind its back at its next renewal and gives up.
TEST_F(EtcdAdminStoreTest, AHolderWhoseKeyWentStopsByItself) {
  dovrel::quon::Mutex mutex;
  dovrel::quon::CondVar changed;
  bool lost = false;
  EtcdLeadership holder(*client_, {prefix_ + "leader", "holder", 2s}, [&](const std::string&) {
    dovrel::quon::Locked<dovrel::quon::Mutex> lock(mutex);
    lost = true;
    changed.notifyAll();
  });
  std::string who;
  ASSERT_TRUE(holder.tryAcquire(who));
  cluster_->etcdctl({"del", prefix_ + "leader"});
  {
    dovrel::quon::Locked<dovrel::quon::Mutex> lock(mutex);
    EXPECT_TRUE(changed.waitFor(mutex, 20s, [&] { return lost; }));
  }
  EXPECT_FALSE(holder.held());
}

TEST_F(EtcdAdminStoreTest, TheLeadershipPassesOnWhenItsHolderGoes) {
  std::string holder;
  {
    EtcdLeadership first(*client_, {prefix_ + "leader", "first", 2s}, {});
    ASSERT_TRUE(first.tryAcquire(holder));
  }
  EtcdLeadership second(*client_, {prefix_ + "leader", "second", 2s}, {});
  ASSERT_TRUE(second.tryAcquire(holder));  // revoked by the first one's destructor

  // A holder that stopped renewing: a lease and a key of its own that nobody renews.
  const std::string other = prefix_ + "other-leader";
  std::int64_t lease = client_->grantLease(2);
  cluster_->etcdctl({"put", other, "silent", "--lease=" + [&] {
                       char hex[32];
                       std::snprintf(hex, sizeof hex, "%llx",
                                     static_cast<unsigned long long>(lease));
                       return std::string(hex);
                     }()});
  EtcdLeadership third(*client_, {other, "third", 2s}, {});
  ASSERT_FALSE(third.tryAcquire(holder));
  EXPECT_EQ(holder, "silent");
  const auto start = std::chrono::steady_clock::now();
  while (!third.tryAcquire(holder) && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(third.held());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // not before the lease expired
}

// A standby's watch of the leadership key ends with the key's deletion and with nothing else (a
// put of the key, the put of another key); a deletion between the standby's read and the start
// of its watch is not missed; a watch ends by itself when its lifetime is over.
TEST_F(EtcdAdminStoreTest, AWatchSeesTheLeadershipKeyGoAndNothingElse) {
  const std::string key = prefix_ + "leader";
  EtcdLeadership first(*client_, {key, "first", 600s}, {});
  EtcdLeadership second(*client_, {key, "second", 2s}, {});
  std::string holder;
  std::int64_t checkedAt = 0;
  ASSERT_TRUE(first.tryAcquire(holder));
  ASSERT_FALSE(second.tryAcquire(holder, &checkedAt));
  ASSERT_GT(checkedAt, 0);

  std::unique_ptr<EtcdKeyWatch> live = client_->watchDeletion(key, checkedAt + 1, 60s);
  cluster_->etcdctl({"put", key, "first-again", "--ignore-lease"});
  cluster_->etcdctl({"put", key + "-other", "x"});
  EXPECT_EQ(live->wait(1s), EtcdKeyWatch::State::WATCHING);
  cluster_->etcdctl({"del", key});
  EXPECT_EQ(live->wait(20s), EtcdKeyWatch::State::DELETED);
  // Started after the deletion, from the revision of the read before it: etcd replays it.
  std::unique_ptr<EtcdKeyWatch> late = client_->watchDeletion(key, checkedAt + 1, 60s);
  EXPECT_EQ(late->wait(20s), EtcdKeyWatch::State::DELETED);

  ASSERT_TRUE(second.tryAcquire(holder));
  std::int64_t after = 0;
  EtcdLeadership third(*client_, {key, "third", 2s}, {});
  ASSERT_FALSE(third.tryAcquire(holder, &after));
  EXPECT_EQ(holder, "second");
  std::unique_ptr<EtcdKeyWatch> shortLived = client_->watchDeletion(key, after + 1, 500ms);
  std::string why = "(not set)";
  EXPECT_EQ(shortLived->wait(20s, &why), EtcdKeyWatch::State::ENDED);
  EXPECT_EQ(why, "");  // the lifetime, not a failure
}

TEST_F(EtcdAdminStoreTest, AnUnreachableEtcdIsNamedWithinTheWait) {
  EtcdClient nobody("127.0.0.1:1,127.0.0.1:2", TlsFiles{});
  const auto start = std::chrono::steady_clock::now();
  try {
    nobody.waitReachable(1s);
    ADD_FAILURE() << "reached a closed port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no etcd member of 127.0.0.1:1,127.0.0.1:2 answered"),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// One member of three killed, the one the client talks to first: reads and writes go on. When it
// was etcd's leader, no renewal gets through until the others have elected a new one (one to two
// election timeouts of 1 s); the lease here is long enough for that, the default of 2 s may
// instead hand the leadership to a standby.
TEST(EtcdMemberLossTest, OneMemberOfThreeKilled) {
  if (!quon_grpc_test::EtcdInstalled()) GTEST_SKIP() << "etcd is not installed";
  EtcdCluster cluster(3);
  EtcdClient client(cluster.endpoints(), TlsFiles{});
  EtcdLeadership leadership(client, {"/quon/leader", "one", 5s}, {});
  std::string holder;
  ASSERT_TRUE(leadership.tryAcquire(holder));
  EtcdAdminStore store(client, "/quon/", &leadership);
  store.load();
  store.apply({change::AddBitmap{"rip1", 1}});
  cluster.kill(0);
  store.apply({change::AddBitmap{"rip1", 2}});
  // Renewals go on too: the leadership outlives a lease time and a half.
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(leadership.held());
  store.apply({change::AddBitmap{"rip1", 3}});
  EXPECT_EQ(EtcdAdminStore(client, "/quon/", nullptr).load().units["rip1"].bitmaps.size(), 3u);
}

// Without a quorum a transaction gets no answer, and etcd may still apply it once the quorum is
// back, or never. The store writes such keys again with its next transaction, so etcd ends up
// holding what the service holds, whichever way the unanswered one went.
TEST(EtcdQuorumLossTest, AnUnansweredTransactionIsWrittenAgain) {
  if (!quon_grpc_test::EtcdInstalled()) GTEST_SKIP() << "etcd is not installed";
  EtcdCluster cluster(3);
  EtcdClient client(cluster.endpoints(), TlsFiles{}, 3s);
  EtcdAdminStore store(client, "/quon/", nullptr);
  store.load();
  store.apply({change::AddBitmap{"rip1", 1}});
  cluster.kill(1);
  cluster.kill(2);
  EXPECT_THROW(store.apply({change::AddBitmap{"rip1", 2}}), std::runtime_error);
  cluster.restart(1);
  cluster.restart(2);
  client.waitReachable(30s);
  // The next change is of another unit; the service holds bitmaps 1 and 2 of rip1.
  auto apply = [&](const StoreChanges& changes) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      try {
        store.apply(changes);
        return;
      } catch (const std::runtime_error&) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << cluster.logs();
      }
    }
  };
  apply({change::SaveUnit{"rip9", "x"}});
  EXPECT_EQ(EtcdAdminStore(client, "/quon/", nullptr).load().units["rip1"].bitmaps,
            (std::map<int, bool>{{1, false}, {2, false}}));
  // Back to the value of the last answered transaction: written, not taken as unchanged.
  apply({change::RemoveBitmaps{"rip1", {2}}});
  EXPECT_EQ(EtcdAdminStore(client, "/quon/", nullptr).load().units["rip1"].bitmaps,
            (std::map<int, bool>{{1, false}}));
}

}  // namespace
}  // namespace kestrin::admin
