#include "server_owner/server_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "cli/exit_status.h"
#include "commands/admin_client.h"
#include "storage/store_entry.h"
#include "storage/store_listing.h"
#include "store/store_directory.h"
#include "tolmi/embedded_admin_server.h"

namespace kestrin::dovrel::quon::tool {
namespace {

using iface::tolmi::EmbeddedAdminServer;
using kestrin::admin::AdminCallStatus;
using kestrin::admin::AdminClient;
using kestrin::admin::PersistencyAnswer;

// Generous: a recovery lists the whole store; a disconnect only waits for released handles.
constexpr UnitOwnerDeadlines kDeadlines{std::chrono::minutes(10), std::chrono::seconds(60)};

// The ids of the entries under bitmap names that open as regular files, as the file manager
// decides it; the others, and the leftover temporary and staging entries that the storage left,
// go to `skipped` with their cause, when given.
std::vector<int> BitmapFileIds(
    const std::string& directory,
    std::vector<std::pair<std::string, std::string>>* skipped = nullptr) {
  std::vector<int> ids;
  const std::vector<StoreEntryName> entries = ListStoreEntries(directory);
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ids;
  for (const StoreEntryName& entry : entries) {
    const StoreEntryKind kind = entry.what.kind;
    const bool leftover = kind == StoreEntryKind::TEMPORARY || kind == StoreEntryKind::STAGING;
    if (leftover && skipped != nullptr) {
      // The storage removed every leftover it could when it opened, before the recovery.
      OpenedStoreEntry opened = OpenStoreEntry(dirFd, entry.name);
      if (opened.fd >= 0) ::close(opened.fd);
      if (!opened.missing) {
        skipped->emplace_back(
            entry.name, opened.fd >= 0 ? "a leftover the store could not remove" : opened.cause);
      }
    }
    if (kind != StoreEntryKind::BITMAP) continue;
    OpenedStoreEntry opened = OpenStoreEntry(dirFd, entry.name);
    if (opened.fd >= 0) {
      ::close(opened.fd);
      ids.push_back(*entry.what.bitmapId);
    } else if (!opened.missing && skipped != nullptr) {
      skipped->emplace_back(entry.name, opened.cause);
    }
  }
  ::close(dirFd);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Persistency through the networked administration server. The server learns of a new bitmap
// from the unit's session stream, which the call does not wait for: a persist sent right after the
// store can reach it first and be answered that there is no such bitmap. The unit did create it,
// so that answer is asked again, every 50 ms for up to 10 s.
void ChangePersistency(AdminClient& client, bool persist, const std::string& unit,
                       const std::vector<int>& bitmapIds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const PersistencyAnswer answer = client.changePersistency(unit, bitmapIds, persist);
    if (answer.status == AdminCallStatus::DONE) return;
    if (answer.status != AdminCallStatus::NO_SUCH_BITMAP ||
        std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error(std::string("the administration server refused to ") +
                               (persist ? "persist" : "clear") + " bitmaps of " + unit + ": " +
                               answer.error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  const std::string& directory = settings.storeDirectory;
  createdStore_ = CheckStoreDirectory(directory, false) == StoreState::MISSING;
  std::shared_ptr<IQuonServer> server = CreateServer(settings);
  storage_ = OpenStorage(directory);
  const std::string resolved = std::filesystem::canonical(directory).string();
  const int filesBefore = static_cast<int>(BitmapFileIds(resolved).size());
  const auto start = std::chrono::steady_clock::now();
  owner_.emplace(std::move(server), kDeadlines);
  recovery_.took = std::chrono::steady_clock::now() - start;
  recovery_.unfinishedJobs = owner_->unfinishedJobs();
  // The pages of jobs that did not end went before the recovery: they were not stored bitmaps.
  recovery_.storedFiles =
      filesBefore - static_cast<int>(recovery_.unfinishedJobs.removedIds.size());
  recovery_.validated = owner_->recoveryValidated();
  ripUnitId_ = owner_->quon().getRipUnitId();
  networked_ = !settings.adminAddress.empty();
  // What the recovery kept: the files it found, less those that failed their check. The
  // embedded administration server has the server's own list (sent before the recovery's
  // callback); for a networked one the readable files left tell the same.
  recovery_.bitmapIds = BitmapFileIds(owner_->storeDirectory(), &recovery_.skipped);
  if (!networked_) {
    const auto view = EmbeddedAdminServer::Instance()->unit(ripUnitId_);
    if (view.bitmapListComplete)
      recovery_.bitmapIds.assign(view.bitmaps.begin(), view.bitmaps.end());
  }
}

ServerOwner::~ServerOwner() = default;

AdminClient& ServerOwner::adminClient() {
  if (!adminClient_) adminClient_ = AdminClient::FromSettings(CurrentSettings());
  return *adminClient_;
}

void ServerOwner::persist(const std::vector<int>& bitmapIds) {
  if (bitmapIds.empty()) return;
  if (networked_) {
    ChangePersistency(adminClient(), true, ripUnitId_, bitmapIds);
  } else {
    EmbeddedAdminServer::Instance()->persist(ripUnitId_, bitmapIds);
  }
}

void ServerOwner::clear(const std::vector<int>& bitmapIds) {
  if (bitmapIds.empty()) return;
  if (networked_) {
    ChangePersistency(adminClient(), false, ripUnitId_, bitmapIds);
  } else {
    EmbeddedAdminServer::Instance()->clear(ripUnitId_, bitmapIds);
  }
}

void NoteUnfinishedJobs(const RecoveryOutcome& recovery, const std::string& command) {
  const std::string text = DescribeRemovedJobs(recovery.unfinishedJobs);
  if (!text.empty()) std::cerr << "quon " << command << ": note: " << text << "\n";
}

void ServerOwner::shutdown() {
  owner_->stop();
  storage_.reset();
}

}  // namespace kestrin::dovrel::quon::tool
