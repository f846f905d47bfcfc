/*
 * Gives each test a server in a fresh temporary directory and takes it down again. The constructor
 * puts the settings in place and resets the administration, start() hands the server to a
 * UnitOwner, and the destructor stops a server still running before it drops the settings and
 * deletes the directory. stop() empties the server, owner and file manager but leaves the store,
 * so start() can follow on the same data.
 */
#include "real_server.h"

#include <stdlib.h>

#include <filesystem>

#include "wem/wem.h"

namespace quon_test {

RealServerTest::RealServerTest() {
  char pattern[] = "/tmp/quon-e2e-XXXXXX";
  root_ = mkdtemp(pattern);
  kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::Settings::Defaults();
  settings.storeDirectory = root_ + "/store";
  settings.runtimeDirectory = root_ + "/run";
  settings.sharedMemorySize = std::int64_t{256} << 20;
  settings.sharedMemoryWarmBytes = std::int64_t{64} << 20;
  settings.syncWrites = false;
  settings.ripUnitId = "rip1";
  settings_.emplace(settings);
  admin = kestrin::iface::tolmi::EmbeddedAdminServer::Instance();
  admin->reset();
  kestrin::wem::setStandardErrorSink(false);
}

RealServerTest::~RealServerTest() {
  if (server) stop();
  kestrin::wem::setStandardErrorSink(true);
  settings_.reset();
  std::filesystem::remove_all(root_);
}

void RealServerTest::start() {
  server =
      std::dynamic_pointer_cast<QuonAdmin>(kestrin::dovrel::quon::IQuonServer::GetBitmapServer());
  ASSERT_TRUE(server);
  try {
    owner_.emplace(server, kestrin::dovrel::quon::UnitOwnerDeadlines{std::chrono::seconds(60),
                                                                     std::chrono::seconds(60)});
  } catch (const std::exception& e) {
    // With server empty, the destructor skips stop(), which would need the owner that could not be
    // made.
    server.reset();
    FAIL() << e.what();
  }
  fileManager = owner_->fileManager();
}

void RealServerTest::stop(bool orderly) {
  try {
    owner_->stop(orderly);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  owner_.reset();
  server.reset();
  fileManager.reset();
}

std::shared_ptr<IBitmap> RealServerTest::create(const BitmapInfo& info, int* bitmapId) {
  int id = 0;
  std::string unit;
  std::shared_ptr<IBitmap> bitmap = server->createBitmap(info, id, unit);
  if (bitmapId) *bitmapId = id;
  return bitmap;
}

unsigned char* RealServerTest::address(const BitmapData& data) {
  return static_cast<unsigned char*>(owner_->memory().address(data.getOffset(), data.getSize()));
}

void RealServerTest::persist(const std::vector<int>& ids) { admin->persist("rip1", ids); }

std::string RealServerTest::bitmapPath(int bitmapId) const {
  char name[32];
  // Pads the id with zeros to ten digits: 7 becomes 0000000007.qbm.
  std::snprintf(name, sizeof name, "%010d.qbm", bitmapId);
  return storeDirectory() + "/" + name;
}

}  // namespace quon_test
