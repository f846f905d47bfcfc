#include "real_server.h"

#include <stdlib.h>

#include <filesystem>
#include <future>

#include "support/shared_bitmap_memory.h"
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
  fileManager = kestrin::iface::filemanageri::DirectoryFileManager::Create(storeDirectory());
  server =
      std::dynamic_pointer_cast<QuonAdmin>(kestrin::dovrel::quon::IQuonServer::GetBitmapServer());
  server->registerServer(fileManager);
  server->connectToStorage();
  server->connectToIpcServers();
  std::promise<void> recovered;
  server->startFileRecovery([&recovered] { recovered.set_value(); });
  ASSERT_EQ(recovered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  view_ = std::make_unique<kestrin::dovrel::quon::SharedMemoryView>(
      kestrin::dovrel::quon::SharedBitmapMemory::segmentName(),
      kestrin::dovrel::quon::SharedMemoryView::Access::READ_WRITE);
}

void RealServerTest::stop(bool orderly) {
  std::promise<void> disconnected;
  server->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
  EXPECT_EQ(disconnected.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  server->unregisterServer();
  server.reset();
  view_.reset();
  if (orderly) fileManager->shutdown();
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
  return static_cast<unsigned char*>(view_->address(data.getOffset(), data.getSize()));
}

void RealServerTest::persist(const std::vector<int>& ids) { admin->persist("rip1", ids); }

std::string RealServerTest::bitmapPath(int bitmapId) const {
  char name[32];
  std::snprintf(name, sizeof name, "%010d.qbm", bitmapId);
  return storeDirectory() + "/" + name;
}

}  // namespace quon_test
