#include "server/server_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>

#include "admin/admin_commands.h"
#include "cli/exit_status.h"
#include "storage/bitmap_file_name.h"
#include "storage/store_entry.h"
#include "store/store_directory.h"
#include "support/shared_bitmap_memory.h"
#include "tolmi/embedded_admin_server.h"

namespace kestrin::dovrel::quon::tool {
namespace {

using iface::tolmi::EmbeddedAdminServer;

// Generous: a recovery lists the whole store; a disconnect only waits for released handles.
constexpr auto kRecoveryDeadline = std::chrono::minutes(10);
constexpr auto kDisconnectDeadline = std::chrono::seconds(60);

// The ids of the entries under bitmap names that open as regular files, as the file manager
// decides it; the others, and the leftover temporary and staging entries that the storage left,
// go to `skipped` with their cause, when given.
std::vector<int> BitmapFileIds(
    const std::string& directory,
    std::vector<std::pair<std::string, std::string>>* skipped = nullptr) {
  std::vector<int> ids;
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ids;
  for (const std::string& name : names) {
    auto id = ParseBitmapFileName(name);
    const bool leftover = name.rfind(".tmp-", 0) == 0 || name.rfind(".stage-", 0) == 0;
    if (leftover && skipped != nullptr) {
      // The storage removed every leftover it could when it opened, before the recovery.
      OpenedStoreEntry opened = OpenStoreEntry(dirFd, name);
      if (opened.fd >= 0) ::close(opened.fd);
      if (!opened.missing) {
        skipped->emplace_back(
            name, opened.fd >= 0 ? "a leftover the store could not remove" : opened.cause);
      }
    }
    if (!id) continue;
    OpenedStoreEntry opened = OpenStoreEntry(dirFd, name);
    if (opened.fd >= 0) {
      ::close(opened.fd);
      ids.push_back(*id);
    } else if (!opened.missing && skipped != nullptr) {
      skipped->emplace_back(name, opened.cause);
    }
  }
  ::close(dirFd);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Persistency through the networked administration server's own commands.
void AdministrationCommand(const std::string& verb, const std::string& unit,
                           const std::vector<int>& bitmapIds) {
  std::vector<std::string> args = {verb, unit};
  for (int id : bitmapIds) args.push_back(std::to_string(id));
  std::ostringstream out, err;
  if (iface::tolmi::grpcadmin::RunAdminCommand(args, out, err) != 0) {
    throw std::runtime_error("the administration server refused to " + verb + " bitmaps of " +
                             unit + ": " + err.str());
  }
}

std::shared_ptr<IQuonServer> CreateServer(const Settings& settings) {
  try {
    return IQuonServer::GetBitmapServer();
  } catch (const std::runtime_error& e) {
    if (LockHeldElsewhere(settings.runtimeDirectory + "/QUON_MUTEX.lock")) {
      throw BusyError("another server is running with the runtime directory " +
                      settings.runtimeDirectory + " (" + e.what() +
                      "); end it, or give this one another --runtime-dir");
    }
    throw std::runtime_error(std::string("cannot create the server: ") + e.what());
  }
}

std::shared_ptr<IBitmapStorage> OpenStorage(const std::string& directory) {
  try {
    return IBitmapStorage::GetStorage(nullptr);
  } catch (const std::runtime_error& e) {
    if (LockHeldElsewhere(directory + "/" + kStoreLockName)) {
      throw BusyError("the store " + directory + " is held by another running server: " + e.what());
    }
    throw;
  }
}

}  // namespace

ServerOwner::ServerOwner(const Settings& settings) {
  try {
    start(settings);
  } catch (...) {
    try {
      stop(false);
    } catch (const std::exception&) {
      // The start's own failure is the one to report.
    }
    throw;
  }
}

ServerOwner::~ServerOwner() {
  if (stage_ == Stage::SHUT_DOWN) return;
  try {
    stop(true);
  } catch (const std::exception&) {
    // A destructor must not throw; shutdown() reports the same failure to callers who ask.
  }
}

void ServerOwner::start(const Settings& settings) {
  const std::string& directory = settings.storeDirectory;
  createdStore_ = CheckStoreDirectory(directory, false) == StoreState::MISSING;
  server_ = CreateServer(settings);
  storage_ = OpenStorage(directory);
  storeDirectory_ = std::filesystem::canonical(directory).string();
  recovery_.storedFiles = static_cast<int>(BitmapFileIds(storeDirectory_).size());
  // The resolved path, so the recovered file names are the paths the storage knows.
  fileManager_ = iface::filemanageri::DirectoryFileManager::Create(storeDirectory_);
  recovery_.validated = fileManager_->validate();

  server_->registerServer(fileManager_);
  stage_ = Stage::REGISTERED;
  server_->connectToStorage();
  server_->connectToIpcServers();
  stage_ = Stage::CONNECTED;

  auto recovered = std::make_shared<std::promise<void>>();
  std::future<void> done = recovered->get_future();
  server_->startFileRecovery([recovered] { recovered->set_value(); });
  if (done.wait_for(kRecoveryDeadline) != std::future_status::ready) {
    throw std::runtime_error("the file recovery of " + storeDirectory_ + " did not finish");
  }
  stage_ = Stage::RECOVERED;

  quon_ = iface::quoni::IQuon::GetServer();
  if (!quon_) throw std::runtime_error("the server did not register its client face");
  ripUnitId_ = quon_->getRipUnitId();
  networked_ = !settings.adminAddress.empty();
  // What the recovery kept: the files it found, less those that failed their check. The
  // embedded administration server has the server's own list (sent before the recovery's
  // callback); for a networked one the readable files left tell the same.
  recovery_.bitmapIds = BitmapFileIds(storeDirectory_, &recovery_.skipped);
  if (!networked_) {
    const auto view = EmbeddedAdminServer::Instance()->unit(ripUnitId_);
    if (view.bitmapListComplete)
      recovery_.bitmapIds.assign(view.bitmaps.begin(), view.bitmaps.end());
  }
  memory_ = std::make_unique<SharedMemoryView>(SharedBitmapMemory::segmentName(),
                                               SharedMemoryView::Access::READ_WRITE);
}

void ServerOwner::persist(const std::vector<int>& bitmapIds) {
  if (bitmapIds.empty()) return;
  if (networked_) {
    AdministrationCommand("persist", ripUnitId_, bitmapIds);
  } else {
    EmbeddedAdminServer::Instance()->persist(ripUnitId_, bitmapIds);
  }
}

void ServerOwner::clear(const std::vector<int>& bitmapIds) {
  if (bitmapIds.empty()) return;
  if (networked_) {
    AdministrationCommand("clear", ripUnitId_, bitmapIds);
  } else {
    EmbeddedAdminServer::Instance()->clear(ripUnitId_, bitmapIds);
  }
}

void ServerOwner::shutdown() {
  if (stage_ != Stage::SHUT_DOWN) stop(true);
}

void ServerOwner::stop(bool orderly) {
  memory_.reset();
  quon_.reset();
  const Stage reached = stage_;
  stage_ = Stage::SHUT_DOWN;
  bool disconnected = true;
  if (reached >= Stage::CONNECTED) {
    auto signal = std::make_shared<std::promise<void>>();
    std::future<void> done = signal->get_future();
    server_->disconnectFromStorageAndIpcServers([signal] { signal->set_value(); });
    disconnected = done.wait_for(kDisconnectDeadline) == std::future_status::ready;
  }
  if (!disconnected) {
    throw std::runtime_error("the server did not disconnect from " + storeDirectory_ +
                             ": bitmaps are still attached");
  }
  if (reached >= Stage::REGISTERED) server_->unregisterServer();
  // Only an orderly end removes the store's marker; otherwise the next start validates.
  if (fileManager_ && orderly) fileManager_->shutdown();
  fileManager_.reset();
  storage_.reset();
  server_.reset();
}

}  // namespace kestrin::dovrel::quon::tool
