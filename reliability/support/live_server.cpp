#include "support/live_server.h"

#include <future>
#include <stdexcept>

#include "support/shared_bitmap_memory.h"

namespace kestrin::reliability {

using dovrel::quon::IQuonServer;
using dovrel::quon::QuonAdmin;
using dovrel::quon::Settings;
using dovrel::quon::SharedMemoryView;

Settings SystemTestSettings(const std::string& root, const std::string& ripUnitId,
                            std::int64_t sharedMemorySize) {
  Settings settings = Settings::Defaults();
  settings.storeDirectory = root + "/store";
  settings.runtimeDirectory = root + "/run";
  settings.sharedMemorySize = sharedMemorySize;
  settings.sharedMemoryWarmBytes = sharedMemorySize / 8;
  settings.ripUnitId = ripUnitId;
  settings.syncWrites = false;
  settings.traceLevel = 1;
  return settings;
}

int MemoryInUse(const QuonAdmin::Status& status) { return status.memoryInUse; }

LiveServer::LiveServer(std::chrono::seconds timeout) : timeout_(timeout) {
  const Settings settings = dovrel::quon::CurrentSettings();
  fileManager_ = iface::filemanageri::DirectoryFileManager::Create(settings.storeDirectory);
  std::shared_ptr<IQuonServer> server = IQuonServer::GetBitmapServer();
  admin_ = std::dynamic_pointer_cast<QuonAdmin>(server);
  if (!admin_) throw std::logic_error("GetBitmapServer did not make a QuonAdmin");
  admin_->registerServer(fileManager_);
  running_ = true;
  view_ = std::make_unique<SharedMemoryView>(dovrel::quon::SharedBitmapMemory::segmentName(),
                                             SharedMemoryView::Access::READ_WRITE);
  admin_->connectToStorage();
  admin_->connectToIpcServers();
  auto recovered = std::make_shared<std::promise<void>>();
  admin_->startFileRecovery([recovered] { recovered->set_value(); });
  if (recovered->get_future().wait_for(timeout_) != std::future_status::ready) {
    throw std::runtime_error("the file recovery of " + settings.storeDirectory +
                             " did not complete within " + std::to_string(timeout_.count()) + " s");
  }
}

LiveServer::~LiveServer() {
  try {
    stop();
  } catch (const std::exception&) {
    // A server that cannot end in order is left to the process's end.
  }
}

void LiveServer::stop() {
  if (!running_) return;
  running_ = false;
  auto disconnected = std::make_shared<std::promise<void>>();
  admin_->disconnectFromStorageAndIpcServers([disconnected] { disconnected->set_value(); });
  if (disconnected->get_future().wait_for(timeout_) != std::future_status::ready) {
    throw std::runtime_error("the disconnect did not complete within " +
                             std::to_string(timeout_.count()) +
                             " s: a bitmap is still attached (attachedCount " +
                             std::to_string(admin_->status().attachedCount) + ")");
  }
  admin_->unregisterServer();
  fileManager_->shutdown();
  view_.reset();
}

std::uint8_t* LiveServer::address(const iface::quoni::BitmapData& data) const {
  return static_cast<std::uint8_t*>(view_->address(data.getOffset(), data.getSize()));
}

}  // namespace kestrin::reliability
