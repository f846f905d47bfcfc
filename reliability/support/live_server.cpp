/*
 * Builds the settings of a test server and runs one such server through a UnitOwner. The owner and
 * admin_ share the same QuonAdmin object, which is how stop() can still read its status after the
 * owner's stop has thrown.
 */
#include "support/live_server.h"

#include <stdexcept>

namespace kestrin::reliability {

using dovrel::quon::IQuonServer;
using dovrel::quon::QuonAdmin;
using dovrel::quon::Settings;

Settings SystemTestSettings(const std::string& root, const std::string& ripUnitId,
                            std::int64_t sharedMemorySize) {
  Settings settings = Settings::Defaults();
  settings.storeDirectory = root + "/store";
  settings.runtimeDirectory = root + "/run";
  settings.sharedMemorySize = sharedMemorySize;
  // An eighth of the segment: 8 MiB of the default 64 MiB.
  settings.sharedMemoryWarmBytes = sharedMemorySize / 8;
  settings.ripUnitId = ripUnitId;
  settings.syncWrites = false;
  settings.traceLevel = 1;
  return settings;
}

int MemoryInUse(const QuonAdmin::Status& status) { return status.memoryInUse; }

namespace {

std::shared_ptr<QuonAdmin> CreateAdmin() {
  // The cast shares ownership with the returned pointer; a server of another class ends
  // construction here, before owner_ is built.
  auto admin = std::dynamic_pointer_cast<QuonAdmin>(IQuonServer::GetBitmapServer());
  if (!admin) throw std::logic_error("GetBitmapServer did not make a QuonAdmin");
  return admin;
}

}  // namespace

LiveServer::LiveServer(std::chrono::seconds timeout)
    : admin_(CreateAdmin()), owner_(admin_, dovrel::quon::UnitOwnerDeadlines{timeout, timeout}) {}

LiveServer::~LiveServer() = default;

void LiveServer::stop() {
  try {
    owner_.stop();
  } catch (const std::runtime_error& e) {
    // A bitmap that is still attached holds back the disconnect callback, so the count helps to
    // explain a timeout.
    throw std::runtime_error(std::string(e.what()) + " (attachedCount " +
                             std::to_string(admin_->status().attachedCount) + ")");
  }
}

std::uint8_t* LiveServer::address(const iface::quoni::BitmapData& data) const {
  return static_cast<std::uint8_t*>(owner_.memory().address(data.getOffset(), data.getSize()));
}

}  // namespace kestrin::reliability
