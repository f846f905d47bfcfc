// The embedded administration server: units, their bitmap administration, persistency through
// the unit's face, and remote requests forwarded to the owning unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolmi/embedded_admin_server.h"

namespace {

using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::FileInfo;
using kestrin::iface::quoni::OpenMode;
using kestrin::iface::tolmi::BitmapIdData;
using kestrin::iface::tolmi::EmbeddedAdminServer;
using kestrin::iface::tolmi::ITolmiClient;

// A unit's client face that records what the administration server asks of it.
class RecordingUnit : public ITolmiClient {
 public:
  void setBitmapPersistency(int id, const std::string&) override {
    add("persist " + std::to_string(id));
  }
  // Records one entry per bitmap in the same words as the single call, so a list of 2 and 3 reads
  // "persist 2", "persist 3" and the tests need not care which form was used.
  void setBitmapListPersistency(const std::vector<BitmapIdData>& list) override {
    for (const auto& record : list) add("persist " + std::to_string(record.getBitmapId()));
  }
  void clearBitmapPersistency(int id, const std::string&) override {
    add("clear " + std::to_string(id));
  }
  void clearBitmapListPersistency(const std::vector<BitmapIdData>& list) override {
    for (const auto& record : list) add("clear " + std::to_string(record.getBitmapId()));
  }
  // Fills in only the id and the unit, enough for a test to see that the answer came from this
  // face.
  BitmapInfo attachBitmap(int id, const std::string& unit) override {
    add("attach " + std::to_string(id));
    BitmapInfo info;
    info.setBitmapId(id);
    info.setRipUnitId(unit);
    return info;
  }
  FileInfo openBitmap(int id, const std::string&, OpenMode) override {
    add("open " + std::to_string(id));
    FileInfo file;
    file.setFileName("/././store/" + std::to_string(id));
    return file;
  }
  void closeBitmap(int id, const std::string&) override { add("close " + std::to_string(id)); }
  void releaseBitmap(int id, const std::string&) override { add("release " + std::to_string(id)); }

  // Returns a copy taken under the lock, which later calls do not change.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The server is the single instance of the process, so units left by one test would be seen by the
// next; the fixture empties it before and after each.
class EmbeddedAdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_->reset(); }
  void TearDown() override { server_->reset(); }
  std::shared_ptr<EmbeddedAdminServer> server_ = EmbeddedAdminServer::Instance();
};

TEST_F(EmbeddedAdminServerTest, RemoteRequestsReachTheOwningUnitAndAnUnknownUnitIsAnError) {
  auto owner = std::make_shared<RecordingUnit>();
  auto requester = std::make_shared<RecordingUnit>();
  // Both objects must stay in variables: the server holds the face only weakly, and a connection
  // that is dropped disconnects its unit in its destructor. Either loss would make rip2
  // unreachable.
  auto ownerConnection = server_->registerClient("rip2", owner);
  auto connection = server_->registerClient("rip1", requester);

  EXPECT_EQ(connection->attachRemote(7, "rip2").getBitmapId(), 7);
  EXPECT_EQ(connection->openRemote(7, "rip2", OpenMode::READ).getFileName(), "/././store/7");
  connection->closeRemote(7, "rip2");
  connection->releaseRemote(7, "rip2");
  // Comparing the whole vector also checks the order and that no further call was made.
  EXPECT_EQ(owner->calls(),
            (std::vector<std::string>{"attach 7", "open 7", "close 7", "release 7"}));
  EXPECT_EQ(connection->getRemoteRoot("rip2"), "/");

  try {
    // No unit has registered as rip9, so the request fails before any face is called and the error
    // must name the id.
    connection->attachRemote(1, "rip9");
    FAIL() << "a unit that is not registered must not be reachable";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("rip9"), std::string::npos) << e.what();
  }
}

TEST_F(EmbeddedAdminServerTest, AUnitThatLeavesHasTheAttachmentsItHoldsReleased) {
  auto owner = std::make_shared<RecordingUnit>();
  auto ownerConnection = server_->registerClient("rip2", owner);
  // This face is gone as soon as the call returns, which does no harm here: nothing in the test
  // calls rip1's face.
  auto connection = server_->registerClient("rip1", std::make_shared<RecordingUnit>());
  connection->attachRemote(3, "rip2");
  connection->attachRemote(3, "rip2");
  connection->attachRemote(4, "rip2");
  // Brings the count of bitmap 4 from 1 to 0, while bitmap 3 stands at 2. The disconnect below
  // therefore releases bitmap 3 twice and bitmap 4 not again; its one release is this call.
  connection->releaseRemote(4, "rip2");
  connection->disconnect();
  std::vector<std::string> calls = owner->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 3"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 4"), 1);
  // The unit can still be looked up after it has left; only its connected flag has changed.
  EXPECT_FALSE(server_->unit("rip1").connected);
}

TEST_F(EmbeddedAdminServerTest, TheAdministrationFollowsCreationsListsDecrementsAndPersistency) {
  auto unit = std::make_shared<RecordingUnit>();
  auto connection = server_->registerClient("rip1", unit);
  connection->bitmapCreated(1, "rip1");
  // A batch that is not the last is held back, so bitmap 2 does not count as the unit's yet. The
  // last batch adds 2 and 3 to bitmap 1, which was reported by its creation and is in neither
  // batch.
  connection->sendBitmapList({{2, "rip1"}}, false);
  EXPECT_FALSE(server_->unit("rip1").bitmapListComplete);
  connection->sendBitmapList({{3, "rip1"}}, true);
  EXPECT_TRUE(server_->unit("rip1").bitmapListComplete);
  EXPECT_EQ(server_->unit("rip1").bitmaps, (std::set<int>{1, 2, 3}));

  server_->persist("rip1", {2, 3});
  EXPECT_EQ(server_->unit("rip1").persistent, (std::set<int>{2, 3}));
  server_->clear("rip1", {3});
  // Takes bitmap 3 out of the administration without calling the face, which is why the recorded
  // calls end with "clear 3".
  connection->sendDecrements({{3, "rip1"}});
  EXPECT_EQ(unit->calls(), (std::vector<std::string>{"persist 2", "persist 3", "clear 3"}));
  EXPECT_EQ(server_->unit("rip1").bitmaps, (std::set<int>{1, 2}));
  EXPECT_EQ(server_->unit("rip1").persistent, (std::set<int>{2}));
  // An unknown unit is refused before anything is recorded for it.
  EXPECT_THROW(server_->persist("rip7", {1}), std::runtime_error);
}

}  // namespace
