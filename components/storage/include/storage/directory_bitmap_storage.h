#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "storage/i_bitmap_storage.h"
#include "storage/store_names.h"

namespace kestrin::dovrel::quon {

class DirectorySync;
class StoreLock;
struct HeldVersion;
struct StorageFileTarget;

struct StorageOptions {
  // Sync a durable store (and the directory) before and after its commit.
  bool syncWrites = true;
  // Read the store only: the directory must exist, no lock is taken, nothing is created or
  // removed, and every operation that would write throws std::logic_error. For readers beside a
  // running server (files are replaced atomically, so a reader sees a whole version) and on a
  // read-only mount.
  bool readOnly = false;
};

// The bitmap storage on one store directory (README.md of this component describes the files).
//
// One file per bitmap, named BitmapFileName(id). Every store is crash-safe: it is written to a
// temporary file in the store and renamed over the bitmap's file when it is committed, so the
// bitmap's file is always either the previous complete file or the new complete one. The store
// holds an exclusive lock on the directory for the lifetime of this object (one per process and
// directory; GetStorage hands out the live one).
//
// Paths handed to clients (acquireFile) have the form "/././" + the absolute path of the file
// without its leading '/': the first 5 bytes are a no-op prefix that the remote path rule
// replaces by a root ("/" on this machine, a mount point such as "/net/unit2/" elsewhere).
//
// Files a client writes itself: acquireFile(id, false) hands out a staging file in the store (a
// copy of the stored file for an update, empty for a new bitmap, or a held store itself, below).
// While it is acquired, openBitmapFile(id, _, true) opens the same staging file and closeFile()
// only closes it; after releaseFile(id, false) the next openBitmapFile(id, _, true) takes the
// staging file over and its closeFile() commits it as the bitmap's file. A store through a fresh
// writable file (no staging) starts with the stored file's header and thumbnails, so writeBitmap
// keeps the thumbnails.
//
// Held stores: the store of a page of a job that has not committed (a bitmap a live JobMark
// named) is held, not committed, by its closeFile(): the written file stays under its temporary
// name, unsynced, and is the bitmap's stored version for every operation of this storage. The
// next acquireFile(id, false) hands out that file itself (no copy), so the page and what the
// client adds to it (its thumbnail) reach the disk in one commit; any other use of the bitmap's
// file (a reader, a new store) commits the held store first, as do the job's commit (before its
// commit record) and end, and the destructor. A crash before that commit loses only a page of a
// job that has not committed, which a start would remove in any case (storage/job_mark.h).
// While the client writes the held file, the bitmap has no version for a reader of the storage,
// as a new bitmap whose first write is a client's (the server's access states keep the handle's
// readers waiting meanwhile); a write that fails returns the file to the held version.
//
// Thread-safe: calls for different bitmaps may run concurrently; one mutex guards only the table
// of bitmaps with acquired files, and no file I/O runs under it. Operations on a bitmap that is
// not stored throw std::runtime_error naming it; removeBitmap and releaseFile return false.
class DirectoryBitmapStorage final : public IBitmapStorage,
                                     public std::enable_shared_from_this<DirectoryBitmapStorage> {
 public:
  // Opens the store in `directory`, creating it (mode 0700) when missing, and takes its lock;
  // leftover temporary and staging files of an earlier process are removed (one that is not a
  // regular file of the store's own, or cannot be removed, is reported and left). Throws
  // std::runtime_error naming the directory and the cause (in use by another process included).
  //
  // Names taken by something the store did not write (a directory, a FIFO, a symbolic link, a
  // socket, a file it cannot read) are never written, replaced or removed: a commit or removal
  // that meets one fails naming it, and getHighestTakenBitmapId counts it, so the id is not
  // handed out again.
  static std::shared_ptr<DirectoryBitmapStorage> Open(const std::string& directory,
                                                      StorageOptions options = {});
  ~DirectoryBitmapStorage() override;
  DirectoryBitmapStorage(const DirectoryBitmapStorage&) = delete;
  DirectoryBitmapStorage& operator=(const DirectoryBitmapStorage&) = delete;

  // The absolute, resolved store directory.
  const std::string& getDirectory() const { return directory_; }
  // The real path of the bitmap's stored file (whether or not it exists).
  std::string getBitmapPath(int bitmapId) const;
  // The path as clients receive it: "/././" + absolutePath without its leading '/'.
  static std::string ClientPath(const std::string& absolutePath);

  // removeBitmaps: true when every bitmap of the list was stored.
  bool removeBitmap(int bitmapId) override;
  bool removeBitmaps(const std::vector<int>& bitmapIds) override;
  std::shared_ptr<IStorageFile> openBitmapFile(int bitmapId, bool durable,
                                               bool forWriting) override;
  std::string acquireFile(int bitmapId, bool forReading) override;
  bool releaseFile(int bitmapId, bool forReading) override;
  // Accepts a bare bitmap file name, or one in the store directory given as its absolute path or
  // as a client path; throws std::invalid_argument for any other name.
  int getBitmapIdFromFileName(const std::string& fileName) override;
  // The type that the file's header names; the default type when the header is unreadable (the
  // file then fails verifyFile of every format). One open and one read of the header.
  iface::quoni::BitmapType getBitmapType(int bitmapId) override;
  // Marks the id as new (its first store starts from an empty file); false when the store's file
  // system lacks room for the uncompressed data.
  bool prepareBitmap(const iface::quoni::BitmapInfo& info) override;
  // True when the file is a stored bitmap of this store (its name is taken by a regular file:
  // one stat, no open, as the listing that found the file has opened it already); throws
  // std::invalid_argument for a foreign name.
  bool addRecoveredFile(const std::string& fileName, int fileId) override;
  // The same without a stat of its own for a file that the listing saw as a readable regular
  // file a moment ago (a stat now would race with a removal just as well); the name is checked
  // in either case.
  bool addListedFile(const iface::filemanageri::RecoveredFile& file) override;
  // Fills type, geometry and sizes from the file's header; fields of an unreadable header stay
  // as they were (verifyFile finds the damage).
  void readBitmapInfo(iface::quoni::BitmapInfo& info) override;
  void describeFile(IStorageFile& file, iface::quoni::BitmapInfo& info) override;
  // The highest id whose name (or a leftover temporary or staging name of it) was taken by any
  // entry when the store was opened, or by a store since; 0 when none is.
  int getHighestTakenBitmapId() override;

  // A job's mark in this store (storage/job_mark.h): the commits of the bitmaps it names carry
  // the pending bit until the job commits. Throws std::logic_error on a read-only store.
  std::unique_ptr<JobMark> beginJob() override;
  // Finishes or removes what the marks of jobs that did not end name (storage/job_mark.h): the
  // marks that the open's listing found, so the store is not listed again; a second call finds
  // none. Throws std::logic_error on a read-only store.
  // REQUIRES: no job of this storage has a mark in the store (call it before any beginJob()).
  UnfinishedJobs finishUnfinishedJobs() override;

  // Calls `observer` after each commit of a bitmap's file (its rename to the bitmap's name), on
  // the committing thread, with the bitmap's id: for tests that count commits. Set it before the
  // first store.
  void observeCommits(std::function<void(int bitmapId)> observer);

 private:
  friend class JobMark::Impl;
  // A bitmap whose files are in use beyond a single open.
  //
  // Invariants: `held` and `staging` are never both set; heldVersion is set from the takeover of
  // a held store by acquireFile(id, false) until the client's file is committed or discarded.
  struct Slot {
    int readers = 0;           // acquireFile(id, true) not yet released
    std::string staging;       // staging file of acquireFile(id, false), empty when none
    bool released = false;     // the staging file's client called releaseFile(id, false)
    bool fresh = false;        // prepared as new and nothing committed since: stores start empty
    std::string held;          // a held store's file (a job's page), empty when none
    bool heldDurable = false;  // the held store was opened durable
    bool heldBusy = false;     // a thread commits or takes over `held` with the mutex released
    // The held version that the client's file (`staging`, or its writer) started from.
    std::shared_ptr<const HeldVersion> heldVersion;
    bool idle() const {
      return readers == 0 && staging.empty() && !fresh && held.empty() && !heldBusy && !heldVersion;
    }
  };

  DirectoryBitmapStorage(std::string directory, StorageOptions options);
  // Notes the taken names and, unless read-only, removes the leftover temporary and staging
  // files of an earlier process.
  void scanStore() EXCLUDES(mutex_);
  std::string newTemporaryPath(int bitmapId, StoreEntryKind kind) EXCLUDES(mutex_);
  void forgetIfIdle(int bitmapId) REQUIRES(mutex_);
  // A store of the bitmap was committed: it is no longer fresh.
  void storeCommitted(int bitmapId) EXCLUDES(mutex_);
  // Whether the commits of the bitmaps carry the pending bit (a live job named them).
  void setPending(const std::vector<int>& bitmapIds, bool pending) EXCLUDES(mutex_);
  bool isPending(int bitmapId) EXCLUDES(mutex_);
  // The callbacks of a writable file of the bitmap that commits under its name: this storage is
  // told of the commit and gives it the pending bit while a live job names the bitmap.
  void addWriterCallbacks(int bitmapId, StorageFileTarget& target);

  // Held stores (directory_bitmap_storage_held_stores.cpp).
  // Keeps the written file at `path` as the bitmap's held store when a live job named it.
  bool holdStore(int bitmapId, const std::string& path, bool durable) EXCLUDES(mutex_);
  // Commits the bitmap's held store, if it has one, once no other thread works on it; true when
  // it committed one. A failed commit removes the file and the page is lost (lost_).
  bool commitHeld(int bitmapId, bool syncDirectory) EXCLUDES(mutex_);
  void commitHeldStore(int bitmapId) EXCLUDES(mutex_) { commitHeld(bitmapId, true); }
  // Commits the held stores of the bitmaps, the directory synced once; the first failure is
  // rethrown once every other is committed.
  void commitHeldStores(const std::vector<int>& bitmapIds) EXCLUDES(mutex_);
  // The job's part before its commit record: throws for a page that is lost or that a client is
  // writing from its held store, then commits the held stores.
  void commitJobPages(const std::vector<int>& bitmapIds) EXCLUDES(mutex_);
  // acquireFile(id, false) of a bitmap with a held store: its file becomes the staging file; its
  // path, or empty when the bitmap has none.
  std::string takeOverHeldStore(int bitmapId) EXCLUDES(mutex_);
  // A client's file that started from a held version was not committed: it is returned to that
  // version and held again, or, when the client's write changed the stored stream (or the commit
  // failed on the disk), removed and the page lost.
  void returnToHeldVersion(int bitmapId, const std::string& path,
                           const std::shared_ptr<const HeldVersion>& version, bool commitFailed)
      EXCLUDES(mutex_);
  // The destructor's commit of a held store, with no callback into this object.
  void commitHeldOnClose(int bitmapId, const Slot& slot) NO_THREAD_SAFETY_ANALYSIS;

  // Throws std::logic_error naming the operation on a read-only store.
  void requireWritable(const char* operation) const;

  const std::string directory_;
  const StorageOptions options_;
  std::unique_ptr<StoreLock> lock_;
  // Group commit: concurrent stores and removals share the syncs of the directory.
  std::shared_ptr<DirectorySync> directorySync_;
  // The store directory, open for the storage's lifetime (opened last, so that nothing throws
  // after it; closed by the destructor): reads and checks of its files name them relative to
  // it, so the directory's path is not walked again for every file.
  const int directoryFd_;
  Mutex mutex_;
  std::map<int, Slot> slots_ GUARDED_BY(mutex_);
  unsigned long long nextTemporary_ GUARDED_BY(mutex_) = 0;
  int highestTaken_ GUARDED_BY(mutex_) = 0;
  std::set<int> pending_ GUARDED_BY(mutex_);  // bitmaps of live jobs, not yet committed
  // Pages of live jobs whose held store failed: nothing of them is stored, and their job cannot
  // commit.
  std::set<int> lost_ GUARDED_BY(mutex_);
  CondVar heldChanged_;                      // a held store's heldBusy was cleared
  std::function<void(int)> commitObserver_;  // set before the first store, read only after
  // The entries under a job mark's name at the open, until finishUnfinishedJobs takes them.
  std::vector<std::string> marksAtOpen_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::dovrel::quon
