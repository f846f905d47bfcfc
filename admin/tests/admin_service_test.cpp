// The administration server in this process, with units that are test doubles of the client
// face, connected through real gRPC sessions on loopback.

#include "service/admin_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "commands/admin_client.h"
#include "service_fixture.h"
#include "silent_streams.h"
#include "stores/sqlite_admin_store.h"
#include "tolmi/errors.h"
#include "wem/recording_sink.h"

namespace kestrin::admin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AdminServiceTest : public AdminServiceFixture {
 protected:
  AdminClient& client() {
    if (!client_) client_ = std::make_unique<AdminClient>(address_, "", TlsFiles{});
    return *client_;
  }

  // The unit's bitmaps as the server lists them: id -> persistent.
  std::map<int, bool> listed(const std::string& unit) {
    std::map<int, bool> bitmaps;
    quon::admin::v1::ListReply reply = client().list();
    for (const auto& state : reply.units()) {
      if (state.rip_unit_id() != unit) continue;
      for (const auto& bitmap : state.bitmaps()) bitmaps[bitmap.bitmap_id()] = bitmap.persistent();
    }
    return bitmaps;
  }

  // Notifications travel on the unit's session: waits until the server lists what is expected.
  ::testing::AssertionResult waitForListing(const std::string& unit,
                                            const std::map<int, bool>& expected) {
    auto end = Clock::now() + 20s;
    std::map<int, bool> seen;
    while (Clock::now() < end) {
      seen = listed(unit);
      if (seen == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(20ms);
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "RIP unit " << unit << " lists";
    for (const auto& [id, persistent] : seen) failure << " " << id << (persistent ? "p" : "");
    return failure;
  }

  // Waits until the server lists the unit connected (or not).
  bool waitForConnected(const std::string& unit, bool connected) {
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      const quon::admin::v1::ListReply reply = client().list();
      for (const auto& state : reply.units()) {
        if (state.rip_unit_id() == unit && state.connected() == connected) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::vector<BitmapIdData> Records(const std::string& unit, const std::vector<int>& ids) {
    std::vector<BitmapIdData> records;
    for (int id : ids) records.emplace_back(id, unit);
    return records;
  }

  std::unique_ptr<AdminClient> client_;
};

TEST_F(AdminServiceTest, RemoteCallsReachTheOwningUnitInOrder) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  auto requester = std::make_shared<RecordingClient>("A");
  connect("B", owner);
  auto a = connect("A", requester);

  iface::quoni::BitmapInfo info = a->attachRemote(5, "B");
  EXPECT_EQ(info.getBitmapId(), 5);
  EXPECT_EQ(info.getSize(), 500);
  EXPECT_EQ(a->openRemote(5, "B", iface::quoni::OpenMode::READ).getFileName(), "/././store/5.qbm");
  EXPECT_EQ(a->getRemoteRoot("B"), "/");
  a->closeRemote(5, "B");
  a->releaseRemote(5, "B");
  // A close and a release are answered once they are on their way; the owner runs them in order.
  ASSERT_TRUE(owner->waitFor("release 5"));
  EXPECT_EQ(owner->calls(),
            (std::vector<std::string>{"attach 5", "open 5", "close 5", "release 5"}));
}

TEST_F(AdminServiceTest, FailuresOfTheOwningUnitArriveAsClearExceptions) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));

  EXPECT_THROW(a->attachRemote(99, "B"), NoSuchBitmap);
  struct Case {
    std::function<void()> call;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {[&] { a->attachRemote(13, "B"); }, "disk on fire"},
      {[&] { a->attachRemote(1, "C"); }, "RIP unit C is not connected"},
      {[&] { a->openRemote(2, "B", iface::quoni::OpenMode::READ); }, "not attached by RIP unit A"},
      {[&] { a->attachRemote(1, "A"); }, "attaches its own bitmaps"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception for " << c.expected;
    } catch (const NoSuchBitmap& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(owner->calls().empty());
  // A close goes out in the background: its failure is reported, not thrown.
  wem::RecordingSink reports;
  a->closeRemote(2, "B");
  EXPECT_TRUE(reports.waitFor(
      "cannot close bitmap 2 of RIP unit B for RIP unit A: FAILED_PRECONDITION: bitmap 2 of RIP "
      "unit B is not attached by RIP unit A"));
  drop(a);
  a.reset();  // its thread, which reported, has ended before the sink goes
}

// An attach opens the bitmap for reading at the owner when that needs no wait, so that the open
// that follows costs no call; a writer's open closes that first. Closes and releases go out in the
// background, each bitmap's in order.
TEST_F(AdminServiceTest, AnAttachOpensAheadForTheReadThatFollows) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));

  a->attachRemote(100, "B");
  EXPECT_EQ(a->openRemote(100, "B", iface::quoni::OpenMode::READ).getFileName(),
            "/././store/100.qbm");
  a->closeRemote(100, "B");
  a->releaseRemote(100, "B");
  ASSERT_TRUE(owner->waitFor("release 100"));
  EXPECT_EQ(owner->calls(),
            (std::vector<std::string>{"attach 100", "open-ahead 100", "close 100", "release 100"}));

  a->attachRemote(101, "B");  // opened ahead, never read: closed with the release
  a->attachRemote(102, "B");
  a->openRemote(102, "B",
                iface::quoni::OpenMode::UPDATE);  // a writer: the open ahead is closed first
  a->closeRemote(102, "B");
  a->releaseRemote(101, "B");
  a->releaseRemote(102, "B");
  a->attachRemote(5, "B");  // the owner cannot open it now: the open asks it
  a->openRemote(5, "B", iface::quoni::OpenMode::READ);
  ASSERT_TRUE(owner->waitFor("release 101"));
  ASSERT_TRUE(owner->waitFor("release 102"));
  std::vector<std::string> calls = owner->calls();
  auto before = [&](const std::string& first, const std::string& second) {
    auto a1 = std::find(calls.begin(), calls.end(), first);
    auto a2 = std::find(calls.begin(), calls.end(), second);
    return a1 != calls.end() && a2 != calls.end() && a1 < a2;
  };
  EXPECT_TRUE(before("open-ahead 101", "close 101") && before("close 101", "release 101"));
  EXPECT_TRUE(before("open-ahead 102", "close 102") && before("close 102", "open 102") &&
              before("open 102", "release 102"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close 102"), 2);
  EXPECT_TRUE(before("attach 5", "open 5"));
}

TEST_F(AdminServiceTest, TheOwnerReleasesWithTheLastHolderAndAGoneUnitIsReleasedForIt) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  auto c = connect("C", std::make_shared<RecordingClient>("C"));

  a->attachRemote(5, "B");
  c->attachRemote(5, "B");
  c->openRemote(5, "B", iface::quoni::OpenMode::READ);
  a->releaseRemote(5, "B");
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"attach 5", "attach 5", "open 5"}));

  // C goes without a word: its session ends, and what it held is closed and released for it.
  drop(c);
  c.reset();
  ASSERT_TRUE(owner->waitFor("release 5"));
  EXPECT_EQ(owner->calls(),
            (std::vector<std::string>{"attach 5", "attach 5", "open 5", "close 5", "release 5"}));
}

TEST_F(AdminServiceTest, AUnitThatLeavesHasItsHoldingsReleased) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  a->attachRemote(3, "B");
  a->disconnect();
  ASSERT_TRUE(owner->waitFor("release 3"));
}

// A request for a bitmap of a unit that does not answer fails at its own deadline, naming the
// unit, also when it waited behind an earlier request for the same bitmap. What the unit does
// when it answers late is undone: nobody holds the attachments it made.
TEST_F(AdminServiceTest, ARequestForASilentUnitFailsAtItsDeadlineAndALateAnswerIsUndone) {
  start([](AdminService::Options& options) { options.answerDeadline = 500ms; });
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  owner->closeGate();

  auto attachFails = [&](int id) {
    auto begin = Clock::now();
    try {
      a->attachRemote(id, "B");
      ADD_FAILURE() << "attached " << id;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("RIP unit B did not answer the attach of bitmap " +
                                           std::to_string(id) + " of RIP unit B within 0.5 s"),
                std::string::npos)
          << e.what();
    }
    return Clock::now() - begin;
  };
  std::thread first([&] { EXPECT_LT(attachFails(5), 10s); });
  ASSERT_TRUE(owner->waitForBlocked(1));
  // Behind the first in the bitmap's turn: it fails at its own deadline, and is never sent.
  auto queued = attachFails(5);
  EXPECT_GE(queued, 400ms);
  EXPECT_LT(queued, 10s);
  first.join();

  owner->openGate();
  ASSERT_TRUE(owner->waitFor("release 5"));
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"attach 5", "release 5"}));
  EXPECT_EQ(a->attachRemote(5, "B").getBitmapId(), 5);
}

// The unit is the truth of its persistency. The list it sends after its file recovery marks the
// recovered bitmaps persistent; a persistency command goes to the unit, which answers what it
// did: a bitmap as asked already is answered so, one it no longer has is an error and is
// forgotten. A unit that is not connected is not answered for from memory.
TEST_F(AdminServiceTest, PersistencyCommandsAnswerWhatTheUnitDid) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  owner->setPersistent({1, 2});  // recovered
  auto b = connect("B", owner);
  b->bitmapCreated(4, "B");  // created while the recovery ran: not persistent
  b->bitmapCreated(7, "B");
  b->sendBitmapList(Records("B", {1, 2}), false);
  b->sendBitmapList(Records("B", {4, 7}), true);
  ASSERT_TRUE(waitForListing("B", {{1, true}, {2, true}, {4, false}, {7, false}}));

  EXPECT_EQ(client().persist("B", {1, 2, 7}), (std::vector<int>{1, 2}));
  EXPECT_EQ(client().clear("B", {2}), (std::vector<int>{}));
  EXPECT_EQ(client().clear("B", {7, 7}), (std::vector<int>{}));
  EXPECT_EQ(listed("B"), (std::map<int, bool>{{1, true}, {2, false}, {4, false}, {7, false}}));

  auto fails = [&](const std::function<void()>& command, const std::string& expected) {
    try {
      command();
      ADD_FAILURE() << "no failure: " << expected;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  };
  // No handle held 2 and 7: clearing them removed them at the unit. Persisting one is an error,
  // and the server forgets it; one of two is, and the other is done.
  fails([&] { client().persist("B", {2}); }, "RIP unit B has no bitmap 2");
  fails(
      [&] {
        client().persist("B", {4, 7});
      },
      "RIP unit B has no bitmap 7; the other bitmap(s) are persistent now");
  fails([&] { client().persist("B", {1, 8}); }, "RIP unit B has no bitmap 8");
  EXPECT_EQ(listed("B"), (std::map<int, bool>{{1, true}, {4, true}}));
  EXPECT_EQ(owner->persistent(), (std::set<int>{1, 4}));
  EXPECT_EQ(owner->calls(),
            (std::vector<std::string>{"persist 7", "clear 2", "clear 7", "persist 4"}));

  drop(b);
  b.reset();
  ASSERT_TRUE(waitForListing("B", {{1, true}, {4, true}}));
  for (bool persist : {true, false}) {
    fails([&] { persist ? client().persist("B", {1}) : client().clear("B", {1}); },
          "RIP unit B is not connected to the administration server");
  }
}

// The administration that the server loaded says otherwise than the unit (its last writes did
// not land): when the unit registers again, its list sets and clears the flags.
// A persistency change says how it ended without its message being read: a bitmap that the
// server has not heard of yet (its creation travels on the unit's session, apart from the
// command) is NO_SUCH_BITMAP, and asking again once the server knows it succeeds; so is one
// that the unit says it does not have. Everything else the server answers is REFUSED.
TEST_F(AdminServiceTest, APersistencyChangeSaysHowItEnded) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  auto b = connect("B", owner);
  b->bitmapCreated(4, "B");
  ASSERT_TRUE(waitForListing("B", {{4, false}}));
  // Cleared with no handle holding it, 4 is gone at the unit.
  ASSERT_EQ(client().changePersistency("B", {4}, true).status, AdminCallStatus::DONE);
  ASSERT_EQ(client().changePersistency("B", {4}, false).status, AdminCallStatus::DONE);

  struct Case {
    const char* what;
    std::string unit;
    std::vector<int> ids;
    bool persist;
    AdminCallStatus expected;
  };
  const std::vector<Case> cases = {
      {"a bitmap the server was not told of", "B", {5}, true, AdminCallStatus::NO_SUCH_BITMAP},
      {"one of two not told of", "B", {5, 6}, false, AdminCallStatus::NO_SUCH_BITMAP},
      {"a bitmap the unit removed", "B", {4}, true, AdminCallStatus::NO_SUCH_BITMAP},
      {"a unit the server does not know", "Z", {1}, true, AdminCallStatus::REFUSED},
      {"no bitmap ids", "B", {}, true, AdminCallStatus::REFUSED},
      {"a malformed unit id", "B/..", {1}, true, AdminCallStatus::REFUSED},
  };
  for (const Case& c : cases) {
    const PersistencyAnswer answer = client().changePersistency(c.unit, c.ids, c.persist);
    EXPECT_EQ(answer.status, c.expected) << c.what << ": " << answer.error;
    EXPECT_FALSE(answer.error.empty()) << c.what;
  }
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"persist 4", "clear 4"}));

  // The unit's creation reaches the server after the first answer: the same request then does.
  b->bitmapCreated(5, "B");
  PersistencyAnswer answer;
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    answer = client().changePersistency("B", {5}, true);
    if (answer.status != AdminCallStatus::NO_SUCH_BITMAP) break;
  }
  EXPECT_EQ(answer.status, AdminCallStatus::DONE) << answer.error;
  EXPECT_EQ(owner->persistent(), (std::set<int>{5}));

  AdminClient nobody("127.0.0.1:1", "", TlsFiles{});
  EXPECT_EQ(nobody.changePersistency("B", {5}, true).status, AdminCallStatus::UNREACHABLE);
}

TEST_F(AdminServiceTest, AUnitsListSetsAndClearsTheFlagsWhenItRegistersAgain) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  auto b = connect("B", owner);
  b->bitmapCreated(2, "B");
  b->bitmapCreated(3, "B");
  b->sendBitmapList(Records("B", {1, 2, 3}), true);  // 1 recovered
  owner->setPersistent({1});
  ASSERT_TRUE(waitForListing("B", {{1, true}, {2, false}, {3, false}}));
  EXPECT_EQ(client().persist("B", {3}), (std::vector<int>{}));
  ASSERT_TRUE(waitForListing("B", {{1, true}, {2, false}, {3, true}}));

  restart([](const std::string& database) {
    SqliteAdminStore store(database);
    store.apply({change::SetPersistent{"B", {1, 3}, false}, change::SetPersistent{"B", {2}, true}});
  });
  EXPECT_TRUE(waitForListing("B", {{1, true}, {2, false}, {3, true}}));
  EXPECT_EQ(client().persist("B", {1, 2}), (std::vector<int>{1}));
}

// An attachment whose store write did not land before the server went (here: taken out of the
// database) is not known to the next server: when the owner registers there, it closes and
// releases it. One the server knows stays, with its open.
TEST_F(AdminServiceTest, AUnitEndsWhatItHoldsForOthersThatTheAdministrationDoesNotKnow) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  a->attachRemote(5, "B");
  a->openRemote(5, "B", iface::quoni::OpenMode::READ);
  a->attachRemote(6, "B");
  a->openRemote(6, "B", iface::quoni::OpenMode::READ);
  const std::string database = dir_ + "/admin.db";
  const auto end = Clock::now() + 20s;
  while (SqliteAdminStore(database).load().attachments.size() < 2 && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);  // the attachments are stored after they are answered
  }
  restart([](const std::string& db) {
    SqliteAdminStore store(db);
    store.apply({AttachmentRow{"B", 5, "A", "", 0, 0}});  // the row of 5 is gone
  });
  ASSERT_TRUE(owner->waitFor("release 5"));
  std::vector<std::string> calls = owner->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close 5"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close 6"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 6"), 0);
  EXPECT_TRUE(waitForConnected("A", true));
  a->closeRemote(6, "B");
  a->releaseRemote(6, "B");
  EXPECT_TRUE(owner->waitFor("release 6"));
}

// The mirror image: the administration records an attachment for a unit that the unit does not
// have any more. Here its release reached a server whose leadership was not proven, which
// refused it; an attach whose answer never came back leaves the same. When the unit registers
// again, its hello names what it holds, and the rest is released at the owner for it, which could
// otherwise never let go of the bitmap (nor leave); what it does hold stays attached.
TEST_F(AdminServiceTest, WhatIsRecordedForAUnitBeyondItsHandlesIsReleasedWhenItRegisters) {
  TestLeadership& leadership = leadership_;
  start([&](AdminService::Options& options) { options.leadership = &leadership; });
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  a->attachRemote(5, "B");
  a->attachRemote(7, "B");
  ASSERT_TRUE(owner->waitFor("attach 7"));

  wem::RecordingSink reports;
  leadership.proven_ = false;
  a->releaseRemote(7, "B");
  auto refused = [&] {
    for (const std::string& message : reports.fatalMessages()) {
      if (message.rfind("cannot release bitmap 7 of RIP unit B for RIP unit A: ", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  for (auto end = Clock::now() + 20s; !refused() && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(refused()) << "the release was not refused";

  // The leadership is proven again; the units register again with a server that loads what the
  // first one stored.
  leadership.proven_ = true;
  restart();
  ASSERT_TRUE(owner->waitFor("release 7"));
  EXPECT_TRUE(waitForConnected("A", true));
  std::vector<std::string> calls = owner->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 7"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 5"), 0);
  a->releaseRemote(5, "B");
  EXPECT_TRUE(owner->waitFor("release 5"));
}

// A second process of a unit whose session is alive is refused, naming the live one, and the
// first keeps its session; once the first is gone, another process registers.
TEST_F(AdminServiceTest, ASecondProcessOfALiveUnitIsRefusedAndTheFirstKeepsItsSession) {
  start([](AdminService::Options& options) { options.livenessWait = 500ms; });
  auto first = std::make_shared<RecordingClient>("B");
  auto b = connect("B", first);
  try {
    connect("B", std::make_shared<RecordingClient>("B"));
    ADD_FAILURE() << "a second process of B registered";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("ALREADY_EXISTS: RIP unit B is registered already by a live process "
                        "(host "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" pid " + std::to_string(getpid()) + ", from ipv4:127.0.0.1:"),
              std::string::npos)
        << text;
  }
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  EXPECT_EQ(a->attachRemote(5, "B").getBitmapId(), 5);
  EXPECT_TRUE(first->waitFor("attach 5"));

  drop(b);
  b.reset();
  auto second = std::make_shared<RecordingClient>("B");
  connect("B", second);
  EXPECT_EQ(a->attachRemote(6, "B").getBitmapId(), 6);
  EXPECT_TRUE(second->waitFor("attach 6"));
}

// Every name that enters passes the rule of RIP unit ids, one from the store too.
TEST_F(AdminServiceTest, AServiceDoesNotStartOnANameThatIsNotARipUnitId) {
  for (const StoreChanges& bad :
       std::vector<StoreChanges>{{change::SaveUnit{"r/ip", "aa"}},
                                 {change::AddBitmap{"rip 2", 1}},
                                 {AttachmentRow{"rip1", 1, "../rip2", "aa", 1, 0}}}) {
    std::filesystem::remove(dir_ + "/admin.db");
    SqliteAdminStore(dir_ + "/admin.db").apply(bad);
    AdminService::Options options;
    options.databasePath = dir_ + "/admin.db";
    try {
      AdminService service(options);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is not a RIP unit id; the server does not start"),
                std::string::npos)
          << e.what();
    }
  }
}

// A server whose leadership is not proven answers nothing: no listing from memory, no persistency
// command, no remote call, no new session.
TEST_F(AdminServiceTest, AServerWhoseLeadershipIsNotProvenAnswersNothing) {
  TestLeadership& leadership = leadership_;
  start([&](AdminService::Options& options) {
    options.leadership = &leadership;
    options.identity = "127.0.0.1:1 pid 1";
  });
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  EXPECT_EQ(a->attachRemote(5, "B").getBitmapId(), 5);
  EXPECT_EQ(client().list().units_size(), 2);

  leadership.proven_ = false;
  const std::string refusal = "the administration server 127.0.0.1:1 pid 1 is not the active one";
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"ls", [&] { client().list(); }},
      {"persist", [&] { client().persist("B", {5}); }},
      {"clear", [&] { client().clear("B", {5}); }},
      {"attach", [&] { a->attachRemote(6, "B"); }},
      {"open", [&] { a->openRemote(5, "B", iface::quoni::OpenMode::UPDATE); }},
      {"register",
       [&] {
         auto stub = quon::admin::v1::Administration::NewStub(
             grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
         grpc::ClientContext context;
         auto stream = stub->Session(&context);
         quon::admin::v1::UnitMessage hello;
         hello.mutable_hello()->set_rip_unit_id("C");
         hello.mutable_hello()->set_incarnation("c0ffee");
         quon::admin::v1::AdminMessage welcome;
         if (stream->Write(hello) && stream->Read(&welcome)) return;
         throw std::runtime_error(stream->Finish().error_message());
       }},
  };
  for (const auto& [what, call] : calls) {
    try {
      call();
      ADD_FAILURE() << what << " was answered";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << what << ": " << e.what();
    }
  }
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"attach 5"}));
}

// A unit remembers the newest leadership it has seen: a request of an older one is refused (and
// deposes the server that sent it), and so is the welcome of a server whose leadership is older.
TEST_F(AdminServiceTest, AUnitRefusesTheRequestsAndTheWelcomeOfAnOlderLeadership) {
  TestLeadership& leadership = leadership_;
  start([&](AdminService::Options& options) { options.leadership = &leadership; });
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  EXPECT_EQ(a->attachRemote(5, "B").getBitmapId(), 5);

  leadership.token_ = 4;
  try {
    a->attachRemote(6, "B");
    ADD_FAILURE() << "an older leadership's request was carried out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("RIP unit B refuses the administration server's "
                                         "leadership 4: it has seen the newer leadership 9"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NE(leadership.deposedBy().find("refuses the administration server's leadership 4"),
            std::string::npos);
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"attach 5"}));

  // Restarted with the older leadership: the units, welcomed by 9, do not register with it; they
  // do with a newer one.
  restart();
  EXPECT_TRUE(waitForConnected("A", false));
  EXPECT_TRUE(waitForConnected("B", false));
  leadership.token_ = 10;
  restart();
  EXPECT_TRUE(waitForConnected("A", true));
  EXPECT_TRUE(waitForConnected("B", true));
  EXPECT_EQ(a->attachRemote(7, "B").getBitmapId(), 7);
}

TEST_F(AdminServiceTest, AUnitRegistersAtMostItsLimitOfBitmaps) {
  start([](AdminService::Options& options) { options.maxBitmapsPerUnit = 3; });
  auto b = connect("B", std::make_shared<RecordingClient>("B"));
  for (int id = 1; id <= 5; ++id) b->bitmapCreated(id, "B");
  ASSERT_TRUE(waitForListing("B", {{1, false}, {2, false}, {3, false}}));
  EXPECT_TRUE(
      logged("RIP unit B has 3 bitmaps, as many as one unit may register: bitmap 4 and "
             "later ones are not recorded"));
  EXPECT_TRUE(client().list().units(0).bitmap_limit_reached());
  // Beyond the limit a bitmap is never recorded: asking again would not help.
  EXPECT_EQ(client().changePersistency("B", {4}, true).status, AdminCallStatus::REFUSED);
  try {
    client().persist("B", {4});
    ADD_FAILURE() << "persisted a bitmap beyond the limit";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("has no bitmap 4 recorded: it has as many bitmaps as one "
                                         "unit may register (3)"),
              std::string::npos)
        << e.what();
  }

  // A bitmap that goes makes room; a list is held to the limit as well.
  b->sendDecrements(Records("B", {1}));
  b->bitmapCreated(6, "B");
  ASSERT_TRUE(waitForListing("B", {{2, false}, {3, false}, {6, false}}));
  b->sendBitmapList(Records("B", {10, 11, 12, 13, 14}), true);
  EXPECT_TRUE(waitForListing("B", {{10, true}, {11, true}, {12, true}}));
}

// Streams that never say hello: those beyond the waiting limit are refused at once, the others
// are ended at the hello deadline, and a unit registers meanwhile.
TEST_F(AdminServiceTest, StreamsWithoutAHelloAreLimitedAndEndedAtTheirDeadline) {
  start([](AdminService::Options& options) {
    options.helloDeadline = 1000ms;
    options.maxWaitingStreams = 5;
  });
  auto begin = Clock::now();
  SilentStreams silent(address_, 8);
  ASSERT_EQ(silent.waitForEnd(8, 20s), 8);
  std::vector<grpc::StatusCode> codes;
  for (const grpc::Status& status : silent.ended()) codes.push_back(status.error_code());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), grpc::StatusCode::RESOURCE_EXHAUSTED), 3);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), grpc::StatusCode::DEADLINE_EXCEEDED), 5);
  EXPECT_EQ(silent.ended().back().error_message(), "no hello within 1 s");
  EXPECT_GE(Clock::now() - begin, 900ms);
  // The slots are free again.
  connect("A", std::make_shared<RecordingClient>("A"));
}

}  // namespace
}  // namespace kestrin::admin
