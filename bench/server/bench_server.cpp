#include "bench_server.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "support/shared_bitmap_memory.h"
#include "tolmi/embedded_admin_server.h"
#include "wem/wem.h"

namespace quon_bench {

BenchServer::BenchServer(std::int64_t warmBytes, bool syncWrites) {
  char pattern[] = "/tmp/quon-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  root_ = pattern;
  kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::Settings::Defaults();
  settings.storeDirectory = root_ + "/store";
  settings.runtimeDirectory = root_ + "/run";
  settings.sharedMemorySize = (std::int64_t{2} << 30) - 1;
  settings.sharedMemoryWarmBytes = warmBytes;
  settings.syncWrites = syncWrites;
  settings.traceLevel = 0;
  settings_.emplace(settings);
  kestrin::wem::setTraceLevel(0);
  fileManager_ =
      kestrin::iface::filemanageri::DirectoryFileManager::Create(settings.storeDirectory);
  server_ = kestrin::dovrel::quon::IQuonServer::GetBitmapServer();
  server_->registerServer(fileManager_);
  server_->connectToStorage();
  server_->connectToIpcServers();
  std::promise<void> recovered;
  server_->startFileRecovery([&recovered] { recovered.set_value(); });
  recovered.get_future().wait();
  quon_ = kestrin::iface::quoni::IQuon::GetServer();
  view_ = std::make_unique<kestrin::dovrel::quon::SharedMemoryView>(
      kestrin::dovrel::quon::SharedBitmapMemory::segmentName(),
      kestrin::dovrel::quon::SharedMemoryView::Access::READ_WRITE);
}

BenchServer::~BenchServer() {
  quon_.reset();
  std::promise<void> disconnected;
  server_->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
  disconnected.get_future().wait();
  server_->unregisterServer();
  server_.reset();
  view_.reset();
  fileManager_->shutdown();
  fileManager_.reset();
  settings_.reset();
  std::filesystem::remove_all(root_);
}

std::shared_ptr<kestrin::iface::quoni::IBitmap> BenchServer::create(
    const kestrin::iface::quoni::BitmapInfo& info, int* bitmapId) {
  int id = 0;
  std::string unit;
  auto bitmap = quon_->createBitmap(info, id, unit);
  if (bitmapId) *bitmapId = id;
  return bitmap;
}

void BenchServer::persist(int bitmapId) {
  kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->persist(quon_->getRipUnitId(),
                                                                  {bitmapId});
}

unsigned char* BenchServer::address(const kestrin::iface::quoni::BitmapData& data) {
  return static_cast<unsigned char*>(view_->address(data.getOffset(), data.getSize()));
}

}  // namespace quon_bench
