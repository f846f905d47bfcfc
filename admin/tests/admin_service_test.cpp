// The administration server in this process, with units that are test doubles of the client
// face, connected through real gRPC sessions on loopback.

#include "admin_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "admin_client.h"
#include "service_fixture.h"
#include "silent_streams.h"
#include "tolmi/errors.h"

namespace kestrin::iface::tolmi::grpcadmin {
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

  quoni::BitmapInfo info = a->attachRemote(5, "B");
  EXPECT_EQ(info.getBitmapId(), 5);
  EXPECT_EQ(info.getSize(), 500);
  EXPECT_EQ(a->openRemote(5, "B", quoni::OpenMode::READ).getFileName(), "/././store/5.qbm");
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
      {[&] { a->openRemote(2, "B", quoni::OpenMode::READ); }, "not attached by RIP unit A"},
      {[&] { a->closeRemote(2, "B"); }, "not attached by RIP unit A"},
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
}

TEST_F(AdminServiceTest, TheOwnerReleasesWithTheLastHolderAndAGoneUnitIsReleasedForIt) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  auto c = connect("C", std::make_shared<RecordingClient>("C"));

  a->attachRemote(5, "B");
  c->attachRemote(5, "B");
  c->openRemote(5, "B", quoni::OpenMode::READ);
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

// The bitmap list that a unit sends after its file recovery marks the recovered bitmaps
// persistent; a persistency command for a bitmap that is as asked already is answered so and
// not sent to the unit, which would report a second set as an error.
TEST_F(AdminServiceTest, RecoveredBitmapsArePersistentAndPersistencyIsNotSetTwice) {
  start();
  auto owner = std::make_shared<RecordingClient>("B");
  auto b = connect("B", owner);
  b->bitmapCreated(7, "B");  // created while the recovery ran: not persistent
  b->sendBitmapList(Records("B", {1, 2}), false);
  b->sendBitmapList(Records("B", {7}), true);
  ASSERT_TRUE(waitForListing("B", {{1, true}, {2, true}, {7, false}}));

  EXPECT_EQ(client().persist("B", {1, 2, 7}), (std::vector<int>{1, 2}));
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"persist 7"}));
  EXPECT_EQ(client().clear("B", {2}), (std::vector<int>{}));
  EXPECT_EQ(client().clear("B", {2, 2}), (std::vector<int>{2}));
  EXPECT_EQ(client().persist("B", {7}), (std::vector<int>{7}));
  EXPECT_EQ(owner->calls(), (std::vector<std::string>{"persist 7", "clear 2"}));
  EXPECT_EQ(listed("B"), (std::map<int, bool>{{1, true}, {2, false}, {7, true}}));

  try {
    client().persist("B", {1, 8});
    ADD_FAILURE() << "persisted an unknown bitmap";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("RIP unit B has no bitmap 8"), std::string::npos)
        << e.what();
  }
  // A bitmap created anew under a known id is not persistent.
  b->bitmapCreated(1, "B");
  EXPECT_TRUE(waitForListing("B", {{1, false}, {2, false}, {7, true}}));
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
}  // namespace kestrin::iface::tolmi::grpcadmin
