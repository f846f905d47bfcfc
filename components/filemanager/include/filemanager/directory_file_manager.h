#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quon/filemanager/i_filemanager.h"
#include "quon/interfaces/lock_annotations.h"
#include "quon/storage/store_names.h"

namespace kestrin::iface::filemanageri {

// The file manager of one store directory: it recovers the bitmap files of the store for its
// listeners, on a thread of its own.
//
// Start and end: Create() starts it. It notes whether the "running" marker of an earlier run is
// still in the store (that run did not end in order, so the recovered files are delivered with
// `validate` set) and writes the marker. shutdown() is the orderly end: it stops the thread and
// removes the marker. Destroyed without shutdown() it stops the thread and leaves the marker, as
// a killed process would.
//
// Recovery: addRecoveryListener posts listener->recoveryStarted(recovery); the recovery's
// requestRecoveredFiles(from, listener) posts one listing of the store, delivered through
// listener->filesRecovered in batches of at most kBatchSize files in directory order, exactly
// the final batch marked `last` (an empty store gives one empty final batch). `from` skips the
// first `from` bitmap files. A RecoveredFile carries the file's index in the listing as its id,
// the absolute path of the file and its modification time in seconds. Names that are not bitmap
// file names and files that are not readable regular files are reported and skipped; the store's
// own files (the lock, the marker, temporary, staging and job files, storage/store_names.h) are
// skipped silently.
// Only one batch is held in memory at a time.
//
// Thread-safe. Listener calls run one at a time on the file manager's thread, in the order they
// were posted; an exception from a listener is reported and the next task runs. shutdown() and
// the destructor must not be called from a listener call.
class DirectoryFileManager final : public IFilemanager,
                                   public std::enable_shared_from_this<DirectoryFileManager> {
 public:
  static constexpr std::size_t kBatchSize = 256;
  static constexpr const char* kRunningMarker = dovrel::quon::kRunningMarkerName;

  // Creates the store directory (mode 0700) when missing. Throws std::system_error naming the
  // path when the marker cannot be written.
  static std::shared_ptr<DirectoryFileManager> Create(const std::string& storeDirectory);
  ~DirectoryFileManager() override;
  DirectoryFileManager(const DirectoryFileManager&) = delete;
  DirectoryFileManager& operator=(const DirectoryFileManager&) = delete;

  void addRecoveryListener(std::shared_ptr<IFileRecoveryListener> listener) override
      QUON_EXCLUDES(mutex_);

  // The orderly end: stops the thread (a listing in progress ends after its current batch, tasks
  // not yet run are dropped) and removes the marker. Idempotent.
  void shutdown() QUON_EXCLUDES(mutex_);

  // True when the earlier run did not end in order: recovered files come with `validate` set.
  bool validate() const { return validate_; }
  const std::string& getDirectory() const { return directory_; }

 private:
  class Recovery;

  explicit DirectoryFileManager(std::string directory);
  void post(std::function<void()> task) QUON_EXCLUDES(mutex_);
  void run() QUON_EXCLUDES(mutex_);
  void stop() QUON_EXCLUDES(mutex_);
  bool stopping() QUON_EXCLUDES(mutex_);
  void deliverFiles(int from, const std::shared_ptr<IFilesRecoveredListener>& listener)
      QUON_EXCLUDES(mutex_);

  const std::string directory_;
  bool validate_ = false;
  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar wake_;
  std::deque<std::function<void()>> tasks_ QUON_GUARDED_BY(mutex_);
  bool stopping_ QUON_GUARDED_BY(mutex_) = false;
  bool shutDown_ QUON_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kestrin::iface::filemanageri
