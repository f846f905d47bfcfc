#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrin::iface::filemanageri {

// One file that the file manager recovered: its name (the full path of a bitmap file of the
// store), an id that the file manager gives it, and its time (modification time in seconds).
// listedReadable: the listing that found the file saw a regular file that this process may read
// under the name (its own stat and access check), so the storage need not look again; false for
// a record that no listing made.
class RecoveredFile {
 public:
  RecoveredFile() = default;
  RecoveredFile(int id, std::string fileName, double fileTime, bool listedReadable = false)
      : id_(id),
        fileName_(std::move(fileName)),
        fileTime_(fileTime),
        listedReadable_(listedReadable) {}

  int getId() const { return id_; }
  const std::string& getFileName() const { return fileName_; }
  double getFileTime() const { return fileTime_; }
  bool isListedReadable() const { return listedReadable_; }
  friend bool operator==(const RecoveredFile&, const RecoveredFile&) = default;

 private:
  int id_ = 0;
  std::string fileName_;
  double fileTime_ = 0.0;
  bool listedReadable_ = false;
};

// Receives the recovered files in batches; exactly the final batch has `last` set. `validate`
// asks the receiver to check the recent files, because the previous run did not end in order.
class IFilesRecoveredListener {
 public:
  virtual void filesRecovered(const std::vector<RecoveredFile>& files, bool validate,
                              bool last) = 0;
  virtual ~IFilesRecoveredListener() = default;
};

// A recovery in progress.
class IFileRecovery {
 public:
  // Asks for the recovered files; they arrive through listener->filesRecovered on a thread of the
  // file manager. `from` is the index of the first file wanted (0: all of them).
  virtual void requestRecoveredFiles(int from,
                                     std::shared_ptr<IFilesRecoveredListener> listener) = 0;
  virtual ~IFileRecovery() = default;
};

// Told when a recovery starts.
class IFileRecoveryListener {
 public:
  virtual void recoveryStarted(std::shared_ptr<IFileRecovery> recovery) = 0;
  virtual ~IFileRecoveryListener() = default;
};

// The file manager: recovers the files of the store after a start.
class IFilemanager {
 public:
  // Subscribes a listener; the file manager calls its recoveryStarted on a thread of its own.
  virtual void addRecoveryListener(std::shared_ptr<IFileRecoveryListener> listener) = 0;
  virtual ~IFilemanager() = default;
};

}  // namespace kestrin::iface::filemanageri
