// The held stores of a job's pages: the first store of a page is kept uncommitted until what its
// client adds to it (the thumbnail) is written into the same file, so the page reaches the disk
// in one commit (directory_bitmap_storage.h).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "held_version.h"
#include "storage/directory_bitmap_storage.h"
#include "storage_file.h"
#include "wem/report.h"

namespace kestrin::dovrel::quon {

namespace {

constexpr wem::ReportTag kReport{"STORAGE", 2, 0};

}  // namespace

bool DirectoryBitmapStorage::holdStore(int bitmapId, const std::string& path, bool durable) {
  Locked lock(mutex_);
  if (pending_.count(bitmapId) == 0) return false;
  Slot& slot = slots_[bitmapId];
  // A second writer of the bitmap (which the server never opens) commits as it would have.
  if (!slot.held.empty() || slot.heldBusy || !slot.staging.empty()) return false;
  slot.held = path;
  slot.heldDurable = durable;
  highestTaken_ = std::max(highestTaken_, bitmapId);
  return true;
}

bool DirectoryBitmapStorage::commitHeld(int bitmapId, bool syncDirectory) {
  std::string path;
  StorageFile::Target target;
  {
    Locked lock(mutex_);
    for (;;) {
      auto it = slots_.find(bitmapId);
      if (it == slots_.end()) return false;
      if (!it->second.heldBusy) {
        if (it->second.held.empty()) return false;
        break;
      }
      heldChanged_.wait(mutex_);
    }
    Slot& slot = slots_[bitmapId];
    slot.heldBusy = true;
    path = slot.held;
    target.sync = slot.heldDurable && options_.syncWrites;
    target.firstStore = slot.fresh;
  }
  target.finalPath = getBitmapPath(bitmapId);
  target.directorySync = directorySync_;
  target.syncDirectory = syncDirectory;
  addWriterCallbacks(bitmapId, target);
  bool renamed = false;  // a failure after the rename (the directory's sync) loses nothing
  target.committed = [told = std::move(target.committed), &renamed] {
    renamed = true;
    told();
  };
  std::exception_ptr failure;
  try {
    // A commit that fails before its rename removes the file, as a store's does.
    StorageFile file(bitmapId, StorageFile::Role::WRITER, fileops::OpenFile(path, O_RDWR), path,
                     target);
    file.closeFile();
  } catch (...) {
    failure = std::current_exception();
  }
  Locked lock(mutex_);
  Slot& slot = slots_[bitmapId];
  slot.held.clear();
  slot.heldBusy = false;
  if (failure && !renamed) lost_.insert(bitmapId);
  forgetIfIdle(bitmapId);
  heldChanged_.notifyAll();
  if (failure) std::rethrow_exception(failure);
  return true;
}

void DirectoryBitmapStorage::commitHeldStores(const std::vector<int>& bitmapIds) {
  std::exception_ptr failure;
  bool committed = false;
  for (int id : bitmapIds) {
    try {
      committed = commitHeld(id, false) || committed;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (committed && options_.syncWrites) directorySync_->sync();
  if (failure) std::rethrow_exception(failure);
}

void DirectoryBitmapStorage::commitJobPages(const std::vector<int>& bitmapIds) {
  {
    Locked lock(mutex_);
    for (int id : bitmapIds) {
      if (lost_.count(id) != 0) {
        throw std::runtime_error("bitmap " + std::to_string(id) + " of the job is not stored in " +
                                 directory_ + ": its store failed before it was committed");
      }
      auto it = slots_.find(id);
      if (it != slots_.end() && it->second.heldVersion) {
        throw std::logic_error("bitmap " + std::to_string(id) + " of the job is still written by " +
                               "a client: its store is not committed");
      }
    }
  }
  commitHeldStores(bitmapIds);
}

std::string DirectoryBitmapStorage::takeOverHeldStore(int bitmapId) {
  std::string path;
  {
    Locked lock(mutex_);
    for (;;) {
      auto it = slots_.find(bitmapId);
      if (it == slots_.end()) return {};
      if (!it->second.heldBusy) {
        if (it->second.held.empty()) return {};
        it->second.heldBusy = true;
        path = it->second.held;
        break;
      }
      heldChanged_.wait(mutex_);
    }
  }
  std::shared_ptr<const HeldVersion> version;
  try {
    version = std::make_shared<const HeldVersion>(HeldVersion::Read(path));
  } catch (...) {
    Locked lock(mutex_);
    slots_[bitmapId].heldBusy = false;  // still held: the next use commits it
    heldChanged_.notifyAll();
    throw;
  }
  Locked lock(mutex_);
  Slot& slot = slots_[bitmapId];
  slot.held.clear();
  slot.heldBusy = false;
  slot.staging = path;
  slot.released = false;
  slot.heldVersion = std::move(version);
  heldChanged_.notifyAll();
  return path;
}

void DirectoryBitmapStorage::returnToHeldVersion(int bitmapId, const std::string& path,
                                                 const std::shared_ptr<const HeldVersion>& version,
                                                 bool commitFailed) {
  // A commit that failed on the disk (its sync, its rename) leaves nothing to trust in the file.
  bool whole = false;
  std::string cause = commitFailed ? "its commit failed" : "the client's write changed its stream";
  if (!commitFailed) {
    try {
      whole = version->restore(path);
    } catch (const std::exception& e) {
      cause = e.what();
    }
  }
  bool lost = false;
  {
    Locked lock(mutex_);
    auto it = slots_.find(bitmapId);
    // Unless the bitmap was removed meanwhile, the file is its only version.
    if (it != slots_.end() && it->second.heldVersion == version) {
      it->second.heldVersion.reset();
      if (whole) {
        it->second.held = path;
        return;
      }
      lost_.insert(bitmapId);
      lost = true;
    }
  }
  ::unlink(path.c_str());
  if (lost) {
    WEM_REPORT(kReport, "bitmap %d of a job in progress is lost (%s): %s", bitmapId, cause.c_str(),
               path.c_str());
  }
}

void DirectoryBitmapStorage::commitHeldOnClose(int bitmapId, const Slot& slot) {
  StorageFile::Target target;
  target.finalPath = getBitmapPath(bitmapId);
  target.directorySync = directorySync_;
  target.sync = slot.heldDurable && options_.syncWrites;
  target.firstStore = slot.fresh;
  const bool pending = pending_.count(bitmapId) != 0;
  target.pending = [pending] { return pending; };
  try {
    StorageFile file(bitmapId, StorageFile::Role::WRITER, fileops::OpenFile(slot.held, O_RDWR),
                     slot.held, target);
    file.closeFile();
  } catch (const std::exception& e) {
    WEM_REPORT(kReport, "bitmap %d: its held store is not committed: %s", bitmapId, e.what());
  }
}

}  // namespace kestrin::dovrel::quon
