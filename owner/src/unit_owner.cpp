#include "quon/unit_owner.h"

#include <stdexcept>
#include <utility>

#include "settings/settings.h"
#include "storage/i_bitmap_storage.h"
#include "support/shared_bitmap_memory.h"

namespace kestrin::dovrel::quon {
namespace {

std::string Describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

UnitOwner::UnitOwner(std::shared_ptr<IQuonServer> server, UnitOwnerDeadlines deadlines)
    : deadlines_(deadlines), server_(std::move(server)) {
  if (!server_) throw std::invalid_argument("the owner was given no server to start");
  try {
    start();
  } catch (...) {
    try {
      end(/*orderly=*/false, deadlines_.disconnect);
    } catch (const std::exception&) {
      // The start's own failure is the one to report.
    }
    release();
    throw;
  }
}

UnitOwner::~UnitOwner() {
  if (stage_ == Stage::STOPPED) return;
  try {
    // After a stop that failed, only finish it if the server has called back meanwhile.
    if (disconnected_.valid()) {
      end(orderlyEnd_, std::chrono::milliseconds(0));
    } else {
      end(/*orderly=*/true, deadlines_.disconnect);
    }
  } catch (const std::exception&) {
    // A destructor must not throw; stop() reports the same failure to callers who ask.
  }
}

void UnitOwner::start() {
  // Created after the server, so that a server that cannot start writes no marker.
  fileManager_ =
      iface::filemanageri::DirectoryFileManager::Create(CurrentSettings().storeDirectory);
  storeDirectory_ = fileManager_->getDirectory();
  recoveryValidated_ = fileManager_->validate();

  server_->registerServer(fileManager_);
  stage_ = Stage::REGISTERED;
  server_->connectToStorage();
  stage_ = Stage::STORAGE_CONNECTED;
  // The server's storage (the live one of the store), before anything lists the store: what a
  // killed job left must be gone before the recovery finds it.
  storage_ = IBitmapStorage::GetStorage(fileManager_);
  unfinishedJobs_ = storage_->finishUnfinishedJobs();
  server_->connectToIpcServers();

  // Shared, so that a callback after the deadline finds its promise alive.
  auto recovered = std::make_shared<std::promise<void>>();
  std::future<void> done = recovered->get_future();
  server_->startFileRecovery([recovered] { recovered->set_value(); });
  if (done.wait_for(deadlines_.recovery) != std::future_status::ready) {
    throw std::runtime_error("the file recovery of " + storeDirectory_ + " did not finish within " +
                             Describe(deadlines_.recovery));
  }

  quon_ = iface::quoni::IQuon::GetServer();
  if (!quon_) {
    throw std::runtime_error("the server of " + storeDirectory_ +
                             " did not register its client face");
  }
  const std::string segment = SharedBitmapMemory::segmentName();
  if (!segment.empty()) {
    memory_ = std::make_unique<SharedMemoryView>(segment, SharedMemoryView::Access::READ_WRITE);
  }
  stage_ = Stage::RUNNING;
}

void UnitOwner::stop(bool orderly) {
  if (stage_ == Stage::STOPPED) return;
  orderlyEnd_ = orderly;
  if (!end(orderly, deadlines_.disconnect)) {
    throw std::runtime_error("the server did not disconnect from " + storeDirectory_ + " within " +
                             Describe(deadlines_.disconnect) + ": bitmaps are still attached");
  }
}

bool UnitOwner::end(bool orderly, std::chrono::milliseconds deadline) {
  if (stage_ >= Stage::STORAGE_CONNECTED && !disconnected_.valid()) {
    auto signal = std::make_shared<std::promise<void>>();
    disconnected_ = signal->get_future().share();
    server_->disconnectFromStorageAndIpcServers([signal] { signal->set_value(); });
  }
  if (disconnected_.valid() && disconnected_.wait_for(deadline) != std::future_status::ready) {
    return false;
  }
  if (stage_ >= Stage::REGISTERED) server_->unregisterServer();
  // Only an orderly end removes the store's marker; otherwise the next start validates.
  if (orderly && fileManager_) fileManager_->shutdown();
  release();
  stage_ = Stage::STOPPED;
  return true;
}

std::unique_ptr<JobMark> UnitOwner::beginJob() const {
  if (!storage_) throw std::runtime_error("the server of " + storeDirectory_ + " is not running");
  return storage_->beginJob();
}

void UnitOwner::release() {
  memory_.reset();
  quon_.reset();
  storage_.reset();
  fileManager_.reset();
  server_.reset();
}

const SharedMemoryView& UnitOwner::memory() const {
  if (!memory_) {
    throw std::logic_error("no shared bitmap memory is mapped for the server of " +
                           storeDirectory_ + ": the shared-memory service in force has no segment");
  }
  return *memory_;
}

}  // namespace kestrin::dovrel::quon
