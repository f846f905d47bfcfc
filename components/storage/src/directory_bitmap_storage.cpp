/*
 * Keeps each bitmap as one file of a directory and hands it out either as an open StorageFile or
 * as a path that a client opens itself. New content goes to a temporary or staging file, and
 * callbacks placed in the StorageFile target bring the outcome of the write back here. Between
 * those calls a bitmap's state lives in its slot, guarded by mutex_ and erased once idle; the file
 * work in these methods runs outside that lock. Open() scans the directory before it returns,
 * which yields the highest taken id and the job marks that finishUnfinishedJobs() later consumes.
 */
#include "storage/directory_bitmap_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "directory_sync.h"
#include "file_ops.h"
#include "format/file_layout.h"
#include "held_version.h"
#include "job_mark_impl.h"
#include "storage/bitmap_file_name.h"
#include "storage/store_entry.h"
#include "storage/store_listing.h"
#include "storage_file.h"
#include "store_lock.h"
#include "unfinished_jobs.h"
#include "wem/report.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;

namespace {

// An existing store directory: its resolved absolute path and its mode.
struct ResolvedDirectory {
  std::string path;
  // As stat gave it, so makeStoreDirectory can decide on a chmod without asking again.
  mode_t mode = 0;
};

// Resolves symbolic links and relative parts once, so later paths do not depend on the working
// directory and getBitmapIdFromFileName can compare parents as plain text.
ResolvedDirectory resolveStoreDirectory(const std::string& directory) {
  if (directory.empty()) throw std::invalid_argument("the store directory is not set");
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) {
    fileops::ThrowErrno("resolve the store directory", directory);
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) fileops::ThrowErrno("stat the store directory", resolved);
  if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error(std::string("store ") + resolved + " is not a directory");
  }
  return {resolved, st.st_mode};
}

// Creates every missing directory of the path with mode 0700 and returns the resolved absolute
// path of the last one, which is left with mode 0700.
std::string makeStoreDirectory(const std::string& directory) {
  std::size_t pos = 0;
  while (!directory.empty() && pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then, with pos at
    // npos, the whole "/a/b", which ends the loop.
    pos = directory.find('/', pos + 1);
    const std::string partial = directory.substr(0, pos);
    if (partial.empty() || partial == "." || partial == "..") continue;
    // EEXIST is accepted whatever kind of entry is there; a file in place of the last directory is
    // caught by resolveStoreDirectory below.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      fileops::ThrowErrno("create the store directory", partial);
    }
  }
  ResolvedDirectory resolved = resolveStoreDirectory(directory);
  // Only access for group or others triggers the chmod: 0750 & 077 is 050, so the mode changes,
  // while 0700 & 077 is 0 and the directory is not touched.
  if ((resolved.mode & 077) != 0 && ::chmod(resolved.path.c_str(), 0700) != 0) {
    fileops::ThrowErrno("restrict the store directory to its owner", resolved.path);
  }
  // A member of a local variable is not moved implicitly on return, hence the explicit move.
  return std::move(resolved.path);
}

constexpr wem::ReportTag kReport{"STORAGE", 2, 0};

void reportKept(const std::string& path, const std::string& cause) {
  WEM_REPORT_IN(kReport, "kestrin::dovrel::quon::DirectoryBitmapStorage::Open",
                "leaving %s in the store: %s", path.c_str(), cause.c_str());
}

}  // namespace

// A read-only open resolves an existing directory but neither creates nor restricts one. The
// object belongs to a shared_ptr from the start because the writer callbacks and job marks reach
// it through weak_from_this().
std::shared_ptr<DirectoryBitmapStorage> DirectoryBitmapStorage::Open(const std::string& directory,
                                                                     StorageOptions options) {
  std::string resolved =
      options.readOnly ? resolveStoreDirectory(directory).path : makeStoreDirectory(directory);
  std::shared_ptr<DirectoryBitmapStorage> storage(new DirectoryBitmapStorage(resolved, options));
  storage->scanStore();
  return storage;
}

// A read-only storage takes no StoreLock, so another process may own the store meanwhile;
// scanStore therefore deletes nothing in that mode. The directory descriptor is released from its
// wrapper and belongs to this object until the destructor closes it.
DirectoryBitmapStorage::DirectoryBitmapStorage(std::string directory, StorageOptions options)
    : directory_(std::move(directory)),
      options_(options),
      lock_(options.readOnly ? nullptr : std::make_unique<StoreLock>(directory_)),
      directorySync_(std::make_shared<DirectorySync>(directory_)),
      directoryFd_(fileops::OpenFile(directory_, O_RDONLY | O_DIRECTORY).release()) {}

// Needs no lock: the last shared_ptr is gone, and the callbacks hold weak pointers that can no
// longer be locked. Staging files still in a slot are dropped, best effort, since a destructor has
// nobody to report to.
DirectoryBitmapStorage::~DirectoryBitmapStorage() {
  for (const auto& [id, slot] : slots_) {
    if (!slot.held.empty()) commitHeldOnClose(id, slot);  // as its store's close would have
    if (!slot.staging.empty()) ::unlink(slot.staging.c_str());
  }
  ::close(directoryFd_);
}

void DirectoryBitmapStorage::scanStore() {
  std::vector<std::string> leftovers;
  std::vector<std::string> marks;
  int highest = 0;
  StoreListing listing(directory_);
  ListedEntry entry;
  while (listing.next(entry)) {
    const StoreEntryKind kind = entry.what.kind;
    // Temporary and staging names count as taken although they are removed below, because a
    // removal can fail. With 0000000017.qbm and .tmp-0000000020.qbm-3 present, the highest id is
    // 20.
    const bool taking = kind == StoreEntryKind::BITMAP || kind == StoreEntryKind::TEMPORARY ||
                        kind == StoreEntryKind::STAGING;
    if (taking && entry.what.bitmapId) highest = std::max(highest, *entry.what.bitmapId);
    if (kind == StoreEntryKind::TEMPORARY || kind == StoreEntryKind::STAGING) {
      // Only collected here: whether readdir still returns entries deleted during the pass is
      // unspecified, so the removal waits until the listing is done. The name is copied, as the
      // entry's pointer lasts only until the next call of next().
      leftovers.push_back(directory_ + "/" + entry.name);
    } else if (kind == StoreEntryKind::JOB_MARK) {
      marks.push_back(entry.name);
    }
  }
  {
    Locked lock(mutex_);
    highestTaken_ = highest;
    marksAtOpen_ = std::move(marks);
  }
  // For a read-only storage these files may be stores that the owning process has in progress.
  if (options_.readOnly) return;
  for (const auto& path : leftovers) {
    // A leftover that cannot be removed is reported and kept; it does not make the open fail or
    // stop the removal of the others.
    try {
      fileops::RemoveFile(path);
    } catch (const std::exception& e) {
      reportKept(path, e.what());
    }
  }
}

void DirectoryBitmapStorage::requireWritable(const char* operation) const {
  if (options_.readOnly) {
    throw std::logic_error(std::string(operation) + ": the store " + directory_ +
                           " is open for reading only");
  }
}

// Answers from memory: the scan sets the value and storeCommitted raises it. removeBitmap does not
// lower it, so removing the highest bitmap does not free its id while this storage is open.
int DirectoryBitmapStorage::getHighestTakenBitmapId() {
  Locked lock(mutex_);
  return highestTaken_;
}

std::string DirectoryBitmapStorage::getBitmapPath(int bitmapId) const {
  return directory_ + "/" + BitmapFileName(bitmapId);
}

std::string DirectoryBitmapStorage::ClientPath(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    throw std::invalid_argument("not an absolute path: " + absolutePath);
  }
  // The "." components lead back to the same directory, so "/store/x" and "/././store/x" name one
  // file. getBitmapIdFromFileName accepts both forms.
  return "/././" + absolutePath.substr(1);
}

// One counter serves both kinds and advances under the lock, so concurrent writers of the same
// bitmap get different names. Callers create the file with O_EXCL.
std::string DirectoryBitmapStorage::newTemporaryPath(int bitmapId, StoreEntryKind kind) {
  Locked lock(mutex_);
  const unsigned long long number = nextTemporary_++;
  return directory_ + "/" +
         (kind == StoreEntryKind::STAGING ? StagingName(bitmapId, number)
                                          : TemporaryName(bitmapId, number));
}

// Call with mutex_ held. References and iterators to the slot must not be used afterwards, as it
// may be erased.
void DirectoryBitmapStorage::forgetIfIdle(int bitmapId) {
  auto it = slots_.find(bitmapId);
  if (it != slots_.end() && it->second.idle()) slots_.erase(it);
}

void DirectoryBitmapStorage::storeCommitted(int bitmapId) {
  {
    Locked lock(mutex_);
    highestTaken_ = std::max(highestTaken_, bitmapId);
    auto it = slots_.find(bitmapId);
    if (it != slots_.end()) {
      it->second.fresh = false;
      it->second.heldVersion.reset();  // the client's file is committed
      forgetIfIdle(bitmapId);
    }
  }
  // Called after the lock is released, so the observer may call back into the storage.
  if (commitObserver_) commitObserver_(bitmapId);
}

// Set the observer before any writer can commit: storeCommitted reads it without taking mutex_.
void DirectoryBitmapStorage::observeCommits(std::function<void(int bitmapId)> observer) {
  commitObserver_ = std::move(observer);
}

// The callbacks hold weak pointers, so an open file does not keep the storage, and with it the
// store lock, alive. Once the storage is gone, committed does nothing and pending answers false.
void DirectoryBitmapStorage::addWriterCallbacks(int bitmapId, StorageFileTarget& target) {
  target.committed = [storage = weak_from_this(), bitmapId] {
    if (auto self = storage.lock()) self->storeCommitted(bitmapId);
  };
  // Evaluated when it is called, not when the file is opened, so a setPending() made in between
  // still counts.
  target.pending = [storage = weak_from_this(), bitmapId] {
    auto self = storage.lock();
    return self && self->isPending(bitmapId);
  };
}

// The whole list changes under one lock, so isPending never sees it half applied. Repeating an id
// changes nothing.
void DirectoryBitmapStorage::setPending(const std::vector<int>& bitmapIds, bool pending) {
  Locked lock(mutex_);
  for (int id : bitmapIds) {
    if (pending) {
      pending_.insert(id);
    } else {
      pending_.erase(id);
    }
  }
}

bool DirectoryBitmapStorage::isPending(int bitmapId) {
  Locked lock(mutex_);
  return pending_.count(bitmapId) != 0;
}

std::unique_ptr<JobMark> DirectoryBitmapStorage::beginJob() {
  requireWritable("begin a job");
  // The mark gets its own descriptor, which stays valid if the storage closes directoryFd_ first.
  const int fd = ::fcntl(directoryFd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fileops::ThrowErrno("open the store for a job", directory_);
  return std::unique_ptr<JobMark>(new JobMark(
      std::make_unique<JobMark::Impl>(weak_from_this(), directory_, fd, options_.syncWrites)));
}

UnfinishedJobs DirectoryBitmapStorage::finishUnfinishedJobs() {
  requireWritable("finish the jobs that did not end");
  std::vector<std::string> marks;
  {
    Locked lock(mutex_);
    // Taking the list empties it, so a second call handles no marks. It holds only what the scan
    // found, so a job begun since then is not mistaken for one that did not end.
    marks.swap(marksAtOpen_);
  }
  UnfinishedJobs jobs = FinishUnfinishedJobs(directoryFd_, directory_, marks, options_.syncWrites);
  for (const std::string& mark : jobs.unprovenMarks) {
    WEM_REPORT_IN(kReport, "kestrin::dovrel::quon::DirectoryBitmapStorage::finishUnfinishedJobs",
                  "leaving a job's mark that does not prove itself in the store: %s", mark.c_str());
  }
  return jobs;
}

bool DirectoryBitmapStorage::removeBitmap(int bitmapId) {
  requireWritable("remove a bitmap");
  std::string staging;
  std::string held;
  bool fromHeld = false;  // the staging file is the only version: a held store taken over
  {
    Locked lock(mutex_);
    lost_.erase(bitmapId);
    // While another call is busy with the held file, the slot must stay. Waiting releases mutex_,
    // so the slot is looked up afresh each time round instead of trusting the old iterator.
    for (auto it = slots_.find(bitmapId); it != slots_.end(); it = slots_.find(bitmapId)) {
      if (it->second.heldBusy) {
        heldChanged_.wait(mutex_);
        continue;
      }
      staging = it->second.staging;
      held = it->second.held;
      fromHeld = it->second.heldVersion != nullptr;
      slots_.erase(it);
      break;
    }
  }
  if (!staging.empty()) fileops::RemoveFile(staging);
  // A held store was never committed: its removal needs no sync of the directory.
  const bool removedHeld = !held.empty() && fileops::RemoveFile(held);
  bool removed = fileops::RemoveFile(getBitmapPath(bitmapId));
  if (removed && options_.syncWrites) directorySync_->sync();
  // An ordinary staging file does not count as a stored bitmap: a prepared bitmap with only that
  // gives false. It counts when it was a held store taken over, being then the bitmap's only
  // version.
  return removed || removedHeld || (fromHeld && !staging.empty());
}

bool DirectoryBitmapStorage::removeBitmaps(const std::vector<int>& bitmapIds) {
  bool all = true;
  // removeBitmap stands left of && so that it runs even after an earlier false. An id listed twice
  // makes the result false, as its second removal finds nothing; an empty list gives true.
  for (int id : bitmapIds) all = removeBitmap(id) && all;
  return all;
}

// Takes one of three routes: the committed file for a reader, the client's staging file if there
// is one, or else a new temporary file.
std::shared_ptr<IStorageFile> DirectoryBitmapStorage::openBitmapFile(int bitmapId, bool durable,
                                                                     bool forWriting) {
  std::string finalPath = getBitmapPath(bitmapId);
  StorageFile::Target target;
  target.finalPath = finalPath;
  target.directorySync = directorySync_;
  target.sync = durable && options_.syncWrites;
  // A reader reads, and a new store replaces, the committed file.
  commitHeldStore(bitmapId);
  if (!forWriting) {
    struct stat status {};
    fileops::FileDescriptor fd = fileops::OpenInDirectoryIfExists(
        directoryFd_, BitmapFileName(bitmapId), finalPath, O_RDONLY, &status);
    if (!fd.valid()) {
      throw std::runtime_error("bitmap " + std::to_string(bitmapId) + " is not stored in " +
                               directory_ + " (no file " + finalPath + ")");
    }
    return std::make_shared<StorageFile>(bitmapId, StorageFile::Role::READER, std::move(fd),
                                         finalPath, target, status.st_size);
  }
  // Checked only after the reader's return, so that reading works on a read-only store.
  requireWritable("store a bitmap");
  std::string staging;
  bool fresh = false;
  std::shared_ptr<const HeldVersion> heldVersion;
  StorageFile::Role role = StorageFile::Role::WRITER;
  {
    Locked lock(mutex_);
    Slot& slot = slots_[bitmapId];
    fresh = slot.fresh;
    if (!slot.staging.empty()) {
      staging = slot.staging;
      // A released staging file is taken out of the slot, and this writer becomes responsible for
      // committing it. One the client still holds stays in the slot and is opened as a VIEW, which
      // gets no commit callbacks.
      if (slot.released) {
        slot.staging.clear();
        slot.released = false;
        heldVersion = slot.heldVersion;
      } else {
        role = StorageFile::Role::VIEW;
      }
    }
    forgetIfIdle(bitmapId);
  }
  target.firstStore = fresh;
  if (role == StorageFile::Role::WRITER) addWriterCallbacks(bitmapId, target);
  if (!staging.empty()) {
    if (heldVersion) {
      // The client's file is the held store itself: a write that fails returns to it.
      target.discard = [storage = weak_from_this(), bitmapId, heldVersion](const std::string& path,
                                                                           bool commitFailed) {
        // Without the storage there is no slot to return the file to, so it is simply deleted.
        if (auto self = storage.lock()) {
          self->returnToHeldVersion(bitmapId, path, heldVersion, commitFailed);
        } else {
          ::unlink(path.c_str());
        }
      };
    }
    return std::make_shared<StorageFile>(bitmapId, role, fileops::OpenFile(staging, O_RDWR),
                                         staging, target);
  }
  // Set for new temporary files only; a client's staging file has already returned above.
  target.hold = [storage = weak_from_this(), bitmapId, durable](const std::string& path) {
    auto self = storage.lock();
    return self && self->holdStore(bitmapId, path, durable);
  };
  std::string path = newTemporaryPath(bitmapId, StoreEntryKind::TEMPORARY);
  fileops::FileDescriptor fd = fileops::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  auto file = std::make_shared<StorageFile>(bitmapId, role, std::move(fd), path, target);
  // A bitmap that is neither prepared nor stored just starts empty here, whereas acquireFile
  // throws for it.
  if (!fresh) {
    // The stored file's header and thumbnails, so that a store of new data keeps the thumbnails.
    fileops::FileDescriptor stored = fileops::OpenIfExists(finalPath, O_RDONLY);
    if (stored.valid()) {
      fileops::CopyDataRegions(stored.get(), file->descriptor(), layout::kDataOffset, finalPath,
                               path);
    }
  }
  return file;
}

std::string DirectoryBitmapStorage::acquireFile(int bitmapId, bool forReading) {
  std::string finalPath = getBitmapPath(bitmapId);
  if (forReading) {
    commitHeldStore(bitmapId);
    // Opened only to prove that the file exists and can be read; the reader is counted afterwards,
    // so a failed call leaves no count behind.
    if (!fileops::OpenIfExists(finalPath, O_RDONLY).valid()) {
      throw std::runtime_error("bitmap " + std::to_string(bitmapId) + " is not stored in " +
                               directory_ + " (no file " + finalPath + ")");
    }
    Locked lock(mutex_);
    ++slots_[bitmapId].readers;
    return ClientPath(finalPath);
  }
  requireWritable("hand out a file for writing");
  // The held store of a job's page is handed out itself: the page and what the client adds
  // reach the disk in one commit.
  if (std::string held = takeOverHeldStore(bitmapId); !held.empty()) return ClientPath(held);
  bool fresh = false;
  {
    Locked lock(mutex_);
    Slot& slot = slots_[bitmapId];
    // Asking again before the write is finished gives the same path and withdraws an earlier
    // release, so openBitmapFile treats the file as in use until releaseFile is called again.
    if (!slot.staging.empty()) {
      slot.released = false;
      return ClientPath(slot.staging);
    }
    fresh = slot.fresh;
  }
  // A prepared bitmap starts from an empty file; any other must be stored, or the client would
  // be handed an empty file in place of the bitmap it means to update.
  fileops::FileDescriptor stored =
      fresh ? fileops::FileDescriptor() : fileops::OpenIfExists(finalPath, O_RDONLY);
  if (!fresh && !stored.valid()) {
    {
      Locked lock(mutex_);
      // The lookup above may have created an empty slot for an unknown id.
      forgetIfIdle(bitmapId);
    }
    throw std::runtime_error("bitmap " + std::to_string(bitmapId) + " is not stored in " +
                             directory_ + " (no file " + finalPath + ")");
  }
  std::string staging = newTemporaryPath(bitmapId, StoreEntryKind::STAGING);
  fileops::FileDescriptor fd = fileops::OpenFile(staging, O_RDWR | O_CREAT | O_EXCL, 0600);
  try {
    if (stored.valid()) {
      // Copies the full length, unlike openBitmapFile, which stops at kDataOffset: the client may
      // update any part in place and expects the rest to be there.
      std::int64_t length = fileops::FileSize(stored.get(), finalPath);
      fileops::CopyDataRegions(stored.get(), fd.get(), length, finalPath, staging);
    }
    // Closed inside the try, so that an error reported on close also removes the staging file.
    fd.close(staging);
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
  Locked lock(mutex_);
  // Recorded only once the copy is complete, so no other call is given a partly filled file.
  slots_[bitmapId].staging = staging;
  return ClientPath(staging);
}

// Releasing a write commits nothing: it marks the staging file as ready for the next
// openBitmapFile for writing to take over. Returns false when there is nothing to release, such as
// a third read release after two acquires.
bool DirectoryBitmapStorage::releaseFile(int bitmapId, bool forReading) {
  Locked lock(mutex_);
  auto it = slots_.find(bitmapId);
  if (it == slots_.end()) return false;
  Slot& slot = it->second;
  bool released = false;
  if (forReading && slot.readers > 0) {
    --slot.readers;
    released = true;
  } else if (!forReading && !slot.staging.empty() && !slot.released) {
    slot.released = true;
    released = true;
  }
  forgetIfIdle(bitmapId);
  return released;
}

int DirectoryBitmapStorage::getBitmapIdFromFileName(const std::string& fileName) {
  // Without copies: the recovery asks this once for every file of the store.
  const std::string_view whole(fileName);
  const std::size_t slash = whole.rfind('/');
  if (slash != std::string_view::npos) {
    // The parent with its trailing '/': the store's absolute path, or its client path ("/././"
    // in place of the leading '/').
    const std::string_view parent = whole.substr(0, slash + 1);
    const std::string_view store(directory_);
    const std::string_view rest = store == "/" ? std::string_view() : store.substr(1);
    auto under = [&](std::string_view lead) {
      // The length test rules out subdirectories and longer names. For the store "/var/store",
      // rest has 9 characters, so the parent must have 1 + 9 + 1 = 11 ("/var/store/") or 5 + 9 + 1
      // = 15 with the client lead. For the store "/", rest is empty and no second slash is
      // expected.
      return parent.size() == lead.size() + rest.size() + (rest.empty() ? 0 : 1) &&
             parent.substr(0, lead.size()) == lead &&
             parent.substr(lead.size(), rest.size()) == rest;
    };
    if (!under("/") && !under("/././")) {
      throw std::invalid_argument(fileName + " is not a file of the store " + directory_);
    }
  }
  // A bare name skips the directory check and is taken as an entry of this store.
  auto id = ParseBitmapFileName(whole.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (!id) {
    throw std::invalid_argument(fileName + " is not a bitmap file name (expected the form " +
                                BitmapFileName(17) + ")");
  }
  return *id;
}

// Opens the file on each call and, through openBitmapFile, commits a held store first. If the file
// reveals no type, the result is the default of a new BitmapInfo.
BitmapType DirectoryBitmapStorage::getBitmapType(int bitmapId) {
  BitmapInfo info;
  info.setBitmapId(bitmapId);
  readBitmapInfo(info);
  return info.getType();
}

bool DirectoryBitmapStorage::prepareBitmap(const BitmapInfo& info) {
  requireWritable("prepare a bitmap");
  {
    Locked lock(mutex_);
    // Set before the space check and kept even when that returns false. Until a commit clears it,
    // acquireFile starts from an empty file and openBitmapFile copies no old header.
    slots_[info.getBitmapId()].fresh = true;
  }
  struct statvfs fs {};
  if (::statvfs(directory_.c_str(), &fs) != 0) return false;
  auto available = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  // Compares with the space free at this moment and reserves none. 1000 available blocks of 4096
  // bytes give 4096000, which must cover the size plus kDataOffset; a negative size counts as 0.
  return available >= static_cast<unsigned long long>(std::max(0, info.getSize())) +
                          static_cast<unsigned long long>(layout::kDataOffset);
}

bool DirectoryBitmapStorage::addRecoveredFile(const std::string& fileName, int /*fileId*/) {
  // Going through the id turns a full or client path into the bare name that fstatat looks up in
  // the open directory. A symbolic link is not followed and so gives false.
  std::string name = BitmapFileName(getBitmapIdFromFileName(fileName));
  struct stat status {};
  return ::fstatat(directoryFd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

bool DirectoryBitmapStorage::addListedFile(const iface::filemanageri::RecoveredFile& file) {
  if (!file.isListedReadable()) return addRecoveredFile(file.getFileName(), file.getId());
  getBitmapIdFromFileName(file.getFileName());  // a name outside the store still throws
  return true;
}

void DirectoryBitmapStorage::readBitmapInfo(BitmapInfo& info) {
  auto file = openBitmapFile(info.getBitmapId(), false, false);
  describeFile(*file, info);
  file->closeFile();
}

void DirectoryBitmapStorage::describeFile(IStorageFile& file, BitmapInfo& info) {
  layout::HeaderBlock block{};
  // A file shorter than the header block is read only as far as it goes, since short reads are
  // errors; the rest of the block stays zero, and decoding still sees its full size.
  std::int64_t length = std::min<std::int64_t>(file.getSize(), block.size());
  file.readAt(0, block.data(), static_cast<std::size_t>(length));
  auto decoded = layout::DecodeHeader(block.data(), block.size());
  if (decoded.header) {
    decoded.header->fill(info);
  } else if (auto type = layout::PeekType(block.data(), block.size())) {
    info.setType(*type);
  }
}

}  // namespace kestrin::dovrel::quon
