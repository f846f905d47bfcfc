// The server object, its registry, registration and the storage connection.

#include <gtest/gtest.h>

#include "quoni/i_quon.h"
#include "server_fixture.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::IQuonServer;
using kestrin::iface::quoni::IQuon;

// Neither server is registered here, so the test shows that construction alone takes a named mutex
// and writes the trace: two calls give two of each.
TEST_F(ServerTest, EveryCallMakesAnotherServerWithItsOwnActiveObjectAndNamedMutex) {
  std::shared_ptr<IQuonServer> first = IQuonServer::GetBitmapServer();
  std::shared_ptr<IQuonServer> second = IQuonServer::GetBitmapServer();
  EXPECT_NE(first, second);
  EXPECT_EQ(log.count("CreateScopedNamedMutex(QUON_MUTEX)"), 2);
  EXPECT_EQ(traceCount("QuonAdmin constructor"), 2);

  auto admin = std::dynamic_pointer_cast<QuonAdmin>(first);
  QuonAdmin::Status fresh = admin->status();
  EXPECT_EQ(fresh.lastBitmapId, 0);
  EXPECT_EQ(fresh.attachedCount, 0);
  EXPECT_EQ(fresh.memoryInUse, 0);
  EXPECT_FALSE(fresh.storageConnected);
  EXPECT_FALSE(fresh.administrationConnected);
}

TEST_F(ServerTest, ReportsCarryTheirSourceAndOperation) {
  // With no server registered, the lookup returns null and also writes one report. The size is
  // asserted first because the checks below index into the list.
  EXPECT_EQ(QuonAdmin::GetAdmin(), nullptr);
  auto fatals = sink.fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].message, "Quon is not registered.");
  EXPECT_EQ(fatals[0].severity, 1);
  EXPECT_EQ(fatals[0].errorNumber, 11504);
  EXPECT_EQ(fatals[0].component, "QUON");
  EXPECT_EQ(fatals[0].operation, "kestrin::dovrel::quon::QuonAdmin::GetAdmin");
  EXPECT_EQ(fatals[0].file, "server/src/quon_admin/quon_admin_lifecycle.cpp");
  // Only a positive line number is required, so edits that move the reporting code do not break
  // the test.
  EXPECT_GT(fatals[0].line, 0);
}

TEST_F(ServerTest, EveryReportOfTheLifecycleNamesItsOperationAndPlace) {
  // The calls from here to the release of the handle each provoke one report, in the order of the
  // expected table. This one must come before start(false), which registers a server and would
  // leave nothing to report.
  QuonAdmin::GetStorage();
  start(false);
  server->registerServer(fileManager);
  server->connectToStorage();
  // Held across unregisterServer() so that the count in its report is 1. Releasing it afterwards,
  // with no server registered, produces the last entry.
  std::shared_ptr<IBitmap> held = create(10);
  server->unregisterServer();
  held.reset();
  server.reset();
  struct Expected {
    const char* message;
    const char* operation;
  } expected[] = {
      {"Quon is not registered.", "GetStorage"},
      {"A server is already registered.", "registerServer"},
      {"Already connected to storage.", "connectToStorage"},
      {"There is still 1 bitmap attached, please release it before shutting down the server",
       "unregisterServer"},
      {"Quon is not registered.", "GetAdmin"},  // the handle's release finds no server
  };
  auto fatals = sink.fatals();
  // Equal sizes prove that no further report slipped in, and keep the indexing of both lists in
  // range.
  ASSERT_EQ(fatals.size(), std::size(expected));
  for (std::size_t i = 0; i < fatals.size(); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(fatals[i].message, expected[i].message);
    EXPECT_EQ(fatals[i].operation,
              std::string("kestrin::dovrel::quon::QuonAdmin::") + expected[i].operation);
    EXPECT_EQ(fatals[i].severity, 1);
    EXPECT_EQ(fatals[i].errorNumber, 11504);
    EXPECT_EQ(fatals[i].component, "QUON");
    EXPECT_EQ(fatals[i].file, "server/src/quon_admin/quon_admin_lifecycle.cpp");
    EXPECT_GT(fatals[i].line, 0);
  }
}

TEST_F(ServerTest, RegistrationMakesTheServerReachableAndUnregistrationForgetsIt) {
  start(false);
  EXPECT_EQ(QuonAdmin::GetAdmin(), server);
  EXPECT_EQ(IQuon::GetServer(), std::static_pointer_cast<IQuon>(server));
  EXPECT_EQ(log.count("init()"), 1);
  server->unregisterServer();
  EXPECT_EQ(log.count("term()"), 1);
  EXPECT_EQ(IQuon::GetServer(), nullptr);
  // Empties the sink so that the count of 1 below belongs to the GetAdmin() call alone.
  sink.clear();
  EXPECT_EQ(QuonAdmin::GetAdmin(), nullptr);
  EXPECT_EQ(fatalCount("Quon is not registered."), 1);
  server.reset();
}

// Three states are told apart: no server gives null and a report, a registered but unconnected
// server gives null silently, and a connected one gives the storage.
TEST_F(ServerTest, GetStorageIsEmptyUntilTheServerConnectsAndReportsWithoutAServer) {
  EXPECT_EQ(QuonAdmin::GetStorage(), nullptr);
  EXPECT_EQ(fatalCount("Quon is not registered."), 1);
  server = std::dynamic_pointer_cast<QuonAdmin>(IQuonServer::GetBitmapServer());
  server->registerServer(fileManager);
  sink.clear();
  EXPECT_EQ(QuonAdmin::GetStorage(), nullptr);
  EXPECT_TRUE(sink.fatals().empty());
  server->connectToStorage();
  EXPECT_NE(QuonAdmin::GetStorage(), nullptr);
  server->unregisterServer();
  server.reset();
}

TEST_F(ServerTest, ConnectingToStorageTracesAroundTheCallAndReportsASecondConnect) {
  server = std::dynamic_pointer_cast<QuonAdmin>(IQuonServer::GetBitmapServer());
  server->registerServer(fileManager);
  sink.clear();
  server->connectToStorage();
  EXPECT_EQ(sink.traceMessages(), (std::vector<std::string>{"Connecting to storage.", "done"}));
  server->connectToStorage();
  EXPECT_EQ(fatalCount("Already connected to storage."), 1);
  // The second connect still asks for the storage and traces "done" before or besides its report,
  // hence 2 for both counts rather than 1.
  EXPECT_EQ(log.count("GetStorage()"), 2);
  EXPECT_EQ(traceCount("done"), 2);

  // At this level a connect leaves no traces. Only traces are checked, since this third connect is
  // again a repeated one.
  kestrin::wem::setTraceLevel(1);
  sink.clear();
  server->connectToStorage();
  EXPECT_TRUE(sink.traceMessages().empty());
  server->unregisterServer();
  server.reset();
}

TEST_F(ServerTest, RegisteringTwiceReportsOnceAndKeepsTheServer) {
  start(false);
  server->registerServer(fileManager);
  EXPECT_EQ(fatalCount("A server is already registered."), 1);
  EXPECT_EQ(QuonAdmin::GetAdmin(), server);
}

TEST_F(ServerTest, UnregisteringWithAttachedBitmapsNamesTheirCount) {
  struct Case {
    int attached;
    const char* report;
  } cases[] = {
      {0, nullptr},
      {1, "There is still 1 bitmap attached, please release it before shutting down the server"},
      {3,
       "There are still 3 bitmaps attached, please release them before shutting down the server"},
  };
  // Each round ends with the server unregistered and reset, so the next start(false) can register
  // a new one.
  for (const Case& c : cases) {
    start(false);
    std::vector<std::shared_ptr<IBitmap>> held;
    for (int i = 0; i < c.attached; ++i) held.push_back(create(100));
    // Also drops what the previous round's late releases reported: after the round with 1 bitmap,
    // its handle found no server and left a "Quon is not registered." behind.
    sink.clear();
    server->unregisterServer();
    if (c.report) {
      // Comparing the whole list checks the singular or plural wording and that nothing else was
      // reported.
      EXPECT_EQ(sink.fatalMessages(), std::vector<std::string>{c.report});
    } else {
      EXPECT_TRUE(sink.fatals().empty());
    }
    held.clear();  // released with no server registered: nobody is told, nothing crashes
    server.reset();
  }
}

}  // namespace
}  // namespace quon_test
