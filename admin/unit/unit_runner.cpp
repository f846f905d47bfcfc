/*
 * Brings a unit's bitmap server up and down, turning its asynchronous recovery and disconnect into
 * blocking calls with a deadline. Each callback fulfils a promise that the calling thread waits
 * on.
 */
#include "unit_runner.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "settings/settings.h"

namespace kestrin::iface::tolmi::grpcadmin {

// Also covers a start() that threw after server_ was set. A stop that timed out is not tried
// again, which would wait a second time.
UnitRunner::~UnitRunner() {
  if (server_ && !stopAttempted_) stop();
}

void UnitRunner::start() {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  fileManager_ = filemanageri::DirectoryFileManager::Create(settings.storeDirectory);
  server_ = dovrel::quon::IQuonServer::GetBitmapServer();
  server_->registerServer(fileManager_);
  server_->connectToStorage();
  server_->connectToIpcServers();
  // Shared with the callback, which may still fire after the wait has timed out and this function
  // has left.
  auto recovered = std::make_shared<std::promise<void>>();
  server_->startFileRecovery([recovered] { recovered->set_value(); });
  if (recovered->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("the recovery of RIP unit " + settings.ripUnitId +
                             " did not finish within 60 s");
  }
}

bool UnitRunner::stop(int seconds) {
  if (!server_) return true;
  stopAttempted_ = true;
  auto disconnected = std::make_shared<std::promise<void>>();
  server_->disconnectFromStorageAndIpcServers([disconnected] { disconnected->set_value(); });
  if (disconnected->get_future().wait_for(std::chrono::seconds(seconds)) !=
      std::future_status::ready) {
    // The server and the file manager are kept, since the disconnect may still be going on and use
    // them.
    return false;
  }
  server_->unregisterServer();
  server_.reset();
  fileManager_->shutdown();
  fileManager_.reset();
  return true;
}

std::shared_ptr<quoni::IQuon> UnitRunner::quon() const { return quoni::IQuon::GetServer(); }

}  // namespace kestrin::iface::tolmi::grpcadmin
