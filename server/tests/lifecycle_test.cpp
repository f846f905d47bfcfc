// The administration connection, the file-recovery subscription and the scheduled disconnect.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server_fixture.h"

namespace quon_test {
namespace {

class LifecycleTest : public ServerTest {
 protected:
  // Disconnects and returns the thread the callback ran on once it has run.
  std::future<std::thread::id> disconnect() {
    auto done = std::make_shared<std::promise<std::thread::id>>();
    server->disconnectFromStorageAndIpcServers(
        [done] { done->set_value(std::this_thread::get_id()); });
    return done->get_future();
  }
};

TEST_F(LifecycleTest, ConnectingLearnsTheUnitAndRegistersTheClientFace) {
  start();
  EXPECT_EQ(server->getRipUnitId(), "rip1");
  EXPECT_EQ(log.count("registerClient(rip1)"), 1);
  EXPECT_EQ(tolmi->client(), std::static_pointer_cast<ITolmiClient>(server));
}

TEST_F(LifecycleTest, TheRipUnitIdIsEmptyBeforeTheConnection) {
  start(false);
  EXPECT_EQ(server->getRipUnitId(), "");
}

TEST_F(LifecycleTest, DisconnectWithoutAttachedBitmapsCallsBackOnTheServersThread) {
  start();
  std::future<std::thread::id> done = disconnect();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_EQ(traceCount("Disconnecting from storage."), 1);
  EXPECT_EQ(log.count("disconnect()"), 1);
  EXPECT_FALSE(status().storageConnected);
  EXPECT_FALSE(status().administrationConnected);
  server->unregisterServer();
  server.reset();
}

// An embedding program's connection may throw from disconnect(): during the scheduled
// disconnect (the decrement sender's destructor, implicitly noexcept, would terminate the
// process) and when a second connectToIpcServers replaces the limiter. Reported; the end goes on.
TEST_F(LifecycleTest, ADisconnectThatThrowsIsReportedAndTheDisconnectCompletes) {
  start();
  {
    std::lock_guard<std::mutex> lock(tolmi->mutex);
    tolmi->failDisconnect = true;
  }
  server->connectToIpcServers();  // replaces the limiter, whose sender ends the first connection
  std::future<std::thread::id> done = disconnect();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.count("disconnect()") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(log.count("disconnect()"), 2);
  EXPECT_EQ(fatalCount("Disconnect from the administration server failed: disconnect failed"), 2);
  EXPECT_FALSE(status().storageConnected);
  EXPECT_FALSE(status().administrationConnected);
  server->unregisterServer();
  server.reset();
}

TEST_F(LifecycleTest, DisconnectWaitsForTheLastReleaseAndCallsBackOnItsThread) {
  start();
  std::shared_ptr<IBitmap> first = createStored(10, 1);
  std::shared_ptr<IBitmap> second = createStored(10, 2);
  std::future<std::thread::id> done = disconnect();
  drain();
  EXPECT_EQ(traceCount("Waiting until no bitmaps are attached [count=2]."), 1);
  EXPECT_TRUE(status().storageConnected);  // clients still use their bitmaps
  EXPECT_FALSE(status().administrationConnected);
  first->open(OpenMode::READ);
  first->close();
  first.reset();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(traceCount("Disconnecting from storage now."), 0);
  std::thread releaser([&] { second.reset(); });
  std::thread::id releaserId = releaser.get_id();
  releaser.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), releaserId);
  EXPECT_EQ(traceCount("Disconnecting from storage now."), 1);
  EXPECT_FALSE(status().storageConnected);
  server->unregisterServer();
  server.reset();
}

TEST_F(LifecycleTest, DisconnectWithoutStorageIsReportedAndStillCallsBack) {
  server =
      std::dynamic_pointer_cast<QuonAdmin>(kestrin::dovrel::quon::IQuonServer::GetBitmapServer());
  server->registerServer(fileManager);
  server->connectToIpcServers();
  std::future<std::thread::id> done = disconnect();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fatalCount("Already disconnected from storage."), 1);
  server->unregisterServer();
  server.reset();
}

TEST_F(LifecycleTest, BatchedDecrementsReachTheAdministrationServerBeforeItIsLeft) {
  start();
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    int id = 0;
    createStored(10, 1, &id);  // released at once: not persistent, removed
    ids.push_back(id);
  }
  std::vector<std::shared_ptr<IBitmap>> held;
  for (int i = 0; i < 3; ++i) {
    int id = 0;
    held.push_back(createStored(10, 1, &id));
    server->setBitmapPersistency(id, "rip1");
  }
  held.clear();
  for (int id = 6; id <= 8; ++id) server->clearBitmapPersistency(id, "rip1");
  std::future<std::thread::id> done = disconnect();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The released ones (1 to 5) and the cleared ones (6 to 8), in one batch or more, all sent
  // before the administration server is left.
  std::vector<std::string> calls = log.calls();
  auto left = std::find(calls.begin(), calls.end(), "disconnect()");
  ASSERT_NE(left, calls.end());
  std::string sent;
  for (auto call = calls.begin(); call != left; ++call) {
    const std::string prefix = "sendDecrements(";
    if (call->rfind(prefix, 0) != 0) continue;
    if (!sent.empty()) sent += ',';
    sent += call->substr(prefix.size(), call->size() - prefix.size() - 1);
  }
  EXPECT_EQ(sent, "1,2,3,4,5,6,7,8") << "decrements were lost";
  server->unregisterServer();
  server.reset();
}

TEST_F(LifecycleTest, TheRecoveryCallbackRunsOnlyAfterTheRecoveryAndIsNotTakenByTheDisconnect) {
  start();
  std::shared_ptr<IBitmap> held = createStored(10, 1);
  std::promise<void> recovered;
  server->startFileRecovery([&recovered] { recovered.set_value(); });
  ASSERT_TRUE(fileManager->waitForListener());
  std::future<std::thread::id> disconnected = disconnect();
  drain();
  held.reset();  // the last release completes the disconnect; the recovery callback stays
  ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::future<void> recoveredFuture = recovered.get_future();
  EXPECT_EQ(recoveredFuture.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server->filesRecovered({}, false, true);
  EXPECT_EQ(recoveredFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server->unregisterServer();
  server.reset();
}

TEST_F(LifecycleTest, DisconnectReturnsAtOnceAndRunsOnTheServersThread) {
  start();
  std::function<void()> letGo = holdServerThread();
  std::future<std::thread::id> done = disconnect();
  EXPECT_TRUE(status().administrationConnected);
  EXPECT_TRUE(status().storageConnected);
  letGo();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(status().administrationConnected);
  server->unregisterServer();
  server.reset();
}

// An owner that broke the calling order: the tasks report what they cannot do and skip it,
// instead of throwing on the server's thread.
TEST_F(LifecycleTest, TasksThatFindNothingToWorkOnReportAndSkip) {
  start();
  server->filesRecovered({{0, "fake/4", 1.0}}, false, false);
  server->disconnectFromStorageAndIpcServers(nullptr);
  drain();
  EXPECT_EQ(fatalCount("No callback was given to tell the owner."), 1);
  EXPECT_FALSE(status().storageConnected);

  server->clearBitmapPersistency(4, "rip1");  // after the disconnect: no storage any more
  drain();
  EXPECT_EQ(fatalCount("Cannot remove cleared bitmaps: not connected to storage."), 1);

  server->filesRecovered({}, false, true);  // a recovery nobody started
  drain();
  drain();
  EXPECT_EQ(fatalCount("VerifySet is not initialized"), 1);
  EXPECT_EQ(fatalCount("No callback was given to tell the owner."), 2);
  server->unregisterServer();
  server.reset();
}

}  // namespace
}  // namespace quon_test
