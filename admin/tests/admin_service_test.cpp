// The administration server in this process, with units that are test doubles of the client
// face, connected through real gRPC sessions on loopback.

#include "admin_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tolmi/errors.h"
#include "tolmi/grpc/remote_admin_server.h"
#include "transport.h"

namespace kestrin::iface::tolmi::grpcadmin {
namespace {

using namespace std::chrono_literals;

// Records the calls of the administration server; attach knows bitmaps 1 to 9, fails bitmap 13
// and has no other.
class RecordingClient : public ITolmiClient {
 public:
  explicit RecordingClient(std::string unit) : unit_(std::move(unit)) {}

  void setBitmapPersistency(int id, const std::string&) override { record("persist", id); }
  void setBitmapListPersistency(const std::vector<BitmapIdData>& list) override {
    for (const auto& record : list) record_("persist", record.getBitmapId());
  }
  void clearBitmapPersistency(int id, const std::string&) override { record("clear", id); }
  void clearBitmapListPersistency(const std::vector<BitmapIdData>& list) override {
    for (const auto& record : list) record_("clear", record.getBitmapId());
  }
  quoni::BitmapInfo attachBitmap(int id, const std::string& unit) override {
    if (id == 13) throw std::runtime_error("disk on fire");
    if (id < 1 || id > 9) throw NoSuchBitmap("no bitmap " + std::to_string(id));
    record("attach", id);
    quoni::BitmapInfo info;
    info.setBitmapId(id);
    info.setRipUnitId(unit);
    info.setSize(100 * id);
    return info;
  }
  quoni::FileInfo openBitmap(int id, const std::string&, quoni::OpenMode) override {
    record("open", id);
    quoni::FileInfo file;
    file.setFileName("/././store/" + std::to_string(id) + ".qbm");
    return file;
  }
  void closeBitmap(int id, const std::string&) override { record("close", id); }
  void releaseBitmap(int id, const std::string&) override { record("release", id); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool waitFor(const std::string& call, std::chrono::seconds deadline = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }

 private:
  void record(const std::string& what, int id) { record_(what, id); }
  void record_(const std::string& what, int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(what + " " + std::to_string(id));
    changed_.notify_all();
  }
  const std::string unit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class AdminServiceTest : public ::testing::Test {
 protected:
  AdminServiceTest() {
    char pattern[] = "/tmp/quon-admin-service-XXXXXX";
    dir_ = mkdtemp(pattern);
    AdminService::Options options;
    options.databasePath = dir_ + "/admin.db";
    service_ = std::make_unique<AdminService>(std::move(options));
    grpc::ServerBuilder builder;
    int port = 0;
    AddListener(builder, "127.0.0.1:0", TlsFiles{}, &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    address_ = "127.0.0.1:" + std::to_string(port);
  }

  ~AdminServiceTest() override {
    connections_.clear();
    service_->stop();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    server_->Wait();
    server_.reset();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<ITolmiConnection> connect(const std::string& unit,
                                            const std::shared_ptr<RecordingClient>& client) {
    RemoteAdminServer admin(RemoteAdminServer::Options{address_, "", "", "", ""});
    auto connection = admin.registerClient(unit, client);
    connections_.push_back(connection);
    return connection;
  }

  std::string dir_;
  std::string address_;
  std::unique_ptr<AdminService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::shared_ptr<ITolmiConnection>> connections_;
};

TEST_F(AdminServiceTest, RemoteCallsReachTheOwningUnitInOrder) {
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
  connections_.pop_back();
  c.reset();
  ASSERT_TRUE(owner->waitFor("release 5"));
  EXPECT_EQ(owner->calls(),
            (std::vector<std::string>{"attach 5", "attach 5", "open 5", "close 5", "release 5"}));
}

TEST_F(AdminServiceTest, AUnitThatLeavesHasItsHoldingsReleased) {
  auto owner = std::make_shared<RecordingClient>("B");
  connect("B", owner);
  auto a = connect("A", std::make_shared<RecordingClient>("A"));
  a->attachRemote(3, "B");
  a->disconnect();
  ASSERT_TRUE(owner->waitFor("release 3"));
}

}  // namespace
}  // namespace kestrin::iface::tolmi::grpcadmin
