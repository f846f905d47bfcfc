#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filemanager/i_filemanager.h"
#include "interfaces/service_slot.h"
#include "quoni/bitmap_info.h"
#include "storage/i_storage_file.h"
#include "storage/job_mark.h"

namespace kestrin::dovrel::quon {

// The bitmap storage: one file per bitmap in the store directory (DirectoryBitmapStorage,
// storage/directory_bitmap_storage.h, and README.md of this component).
// Thread-safe; calls for different bitmaps may run concurrently.
// Operations that name a bitmap the store does not hold throw std::runtime_error naming it,
// unless they say otherwise.
class IBitmapStorage {
 public:
  using Factory = std::function<std::shared_ptr<IBitmapStorage>(
      std::shared_ptr<iface::filemanageri::IFilemanager>)>;

  // The storage on the store directory of the settings; replaceable through Provider().
  static std::shared_ptr<IBitmapStorage> GetStorage(
      std::shared_ptr<iface::filemanageri::IFilemanager> fileManager);
  static platform::ServiceSlot<Factory>& Provider();

  // Deletes the stored bitmap; false when there was none.
  virtual bool removeBitmap(int bitmapId) = 0;
  virtual bool removeBitmaps(const std::vector<int>& bitmapIds) = 0;
  // durable: a file opened for writing is synced to disk before it is committed (when the
  // settings allow syncing). forWriting: a fresh file that replaces the stored one on commit.
  virtual std::shared_ptr<IStorageFile> openBitmapFile(int bitmapId, bool durable,
                                                       bool forWriting) = 0;
  // The path of the bitmap's file for a client to open itself; forReading false grants writing
  // (the path of a file that replaces the stored one when the write is finished: empty for a
  // prepared bitmap not yet stored, else a copy of the stored file, or the stored version itself
  // while its commit is held). Throws when the bitmap is neither prepared nor stored.
  virtual std::string acquireFile(int bitmapId, bool forReading) = 0;
  virtual bool releaseFile(int bitmapId, bool forReading) = 0;
  // The bitmap id of a file of this store; throws std::invalid_argument for any other name.
  virtual int getBitmapIdFromFileName(const std::string& fileName) = 0;
  virtual iface::quoni::BitmapType getBitmapType(int bitmapId) = 0;
  // Makes room for a new bitmap (its id and type are in the description).
  virtual bool prepareBitmap(const iface::quoni::BitmapInfo& info) = 0;
  virtual bool addRecoveredFile(const std::string& fileName, int fileId) = 0;
  // addRecoveredFile for a file as the file manager's listing delivered it. A storage may answer
  // from what the listing saw (isListedReadable) instead of looking at the file again; this
  // default asks addRecoveredFile(name, id), so a double that overrides that one sees every call.
  virtual bool addListedFile(const iface::filemanageri::RecoveredFile& file) {
    return addRecoveredFile(file.getFileName(), file.getId());
  }
  // Fills the description of a stored bitmap whose bitmap id is set.
  virtual void readBitmapInfo(iface::quoni::BitmapInfo& info) = 0;
  // The same from a file of the bitmap that openBitmapFile opened for reading, without opening
  // it again: one open serves the description, the verification and a load (the type too, where
  // a header names one). The file stays open.
  virtual void describeFile(IStorageFile& file, iface::quoni::BitmapInfo& info) = 0;
  // The highest bitmap id whose name is taken in the store by anything (a stored bitmap, or an
  // entry the recovery skips: a file it cannot read, a directory, a FIFO, ...); 0 when none is.
  // New ids are taken above it, so no new bitmap is ever given a name that is taken.
  virtual int getHighestTakenBitmapId() = 0;

  // Jobs, for the owner and its clients (the server never calls these; storage/job_mark.h).
  // A new job's mark on the store. Throws std::logic_error where the storage keeps no marks.
  virtual std::unique_ptr<JobMark> beginJob() {
    throw std::logic_error("this storage keeps no job marks");
  }
  // The start's part: finishes the commits of committed jobs and removes the pending pages of
  // jobs that did not commit (nothing else); reports the marks that do not prove themselves.
  // Call it once the storage is open and before the file recovery lists the store.
  virtual UnfinishedJobs finishUnfinishedJobs() { return {}; }
  virtual ~IBitmapStorage() = default;
};

}  // namespace kestrin::dovrel::quon
