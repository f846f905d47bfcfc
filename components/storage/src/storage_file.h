#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory_sync.h"
#include "file_ops.h"
#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon {

// Where a writable StorageFile commits, and what it tells its storage.
struct StorageFileTarget {
  std::string finalPath;  // the bitmap's file, for a WRITER
  // The store directory's syncs, shared by concurrent commits; run after the rename.
  std::shared_ptr<DirectorySync> directorySync;
  bool sync = false;                // sync the file and the directory around the rename
  std::function<void()> committed;  // a WRITER's, called once its file has replaced the bitmap's
  // A WRITER's: whether its file is a page of a job that has not committed, asked right before
  // the commit; such a file takes the pending bit (storage/job_mark.h).
  std::function<bool()> pending;
  // A WRITER's, asked by closeFile before the commit: true when the storage keeps the written
  // file (at `path`, closed and not synced) to commit it later; the file is then the storage's.
  std::function<bool(const std::string& path)> hold;
  // A WRITER's, called in place of removing its file (closed) when it is dropped without
  // closeFile (commitFailed false) or its commit fails before the rename (true).
  std::function<void(const std::string& path, bool commitFailed)> discard;
  // Nothing was committed under the bitmap's name yet: the rename tries RENAME_NOREPLACE first.
  bool firstStore = false;
  // Sync the directory after the rename (with `sync`); false when the caller syncs it once for
  // several commits.
  bool syncDirectory = true;
};

// An open file of the directory storage, in one of three roles:
//   READER - the bitmap's stored file, read-only.
//   VIEW   - the staging file that a client is still writing through acquireFile; writable,
//            closeFile only closes and dropping it leaves the file alone.
//   WRITER - a file of its own (a fresh temporary file, or a staging file whose client released
//            it) that closeFile commits: synced when asked to, renamed over the bitmap's file,
//            the directory synced; or, where its target holds it, leaves to the storage to commit
//            later. Dropped without closeFile, it removes its file (or hands it to its target's
//            discard).
// A READER's file never changes (a store replaces the bitmap's file by a rename), so it keeps its
// size and, once read, its header block: the description, the verification and the load of one
// open read the header from the disk once.
// Not thread-safe: one user at a time (IStorageFile).
class StorageFile final : public IStorageFile {
 public:
  enum class Role { READER, VIEW, WRITER };

  using Target = StorageFileTarget;

  // knownSize: a READER's size as its open found it (-1: ask the file when needed).
  StorageFile(int bitmapId, Role role, fileops::FileDescriptor fd, std::string path, Target target,
              std::int64_t knownSize = -1);
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;
  ~StorageFile() override;

  bool closeFile() override;
  int getBitmapId() const override { return bitmapId_; }
  bool isWritable() const override { return role_ != Role::READER; }
  std::string getPath() const override { return path_; }
  std::int64_t getSize() override;
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override;
  void writeAt(std::int64_t offset, const void* data, std::size_t length) override;
  void truncate(std::int64_t size) override;
  // The open descriptor, for the storage's own zero-copy transfers; valid until closeFile().
  int descriptor() const { return fd_.get(); }

 private:
  int openDescriptor() const;
  void requireWritable() const;
  void commit();
  void replaceFinalFile();
  // A WRITER's file that is not committed: removed, or handed to the target's discard.
  void discardFile(bool commitFailed);

  int bitmapId_;
  Role role_;
  fileops::FileDescriptor fd_;
  std::string path_;
  bool ownsPath_ = true;  // false once a failed exchange left a foreign entry under path_
  Target target_;
  std::int64_t size_ = -1;    // a READER's size, once known
  std::vector<char> header_;  // a READER's first bytes (up to the header block), once read
};

}  // namespace kestrin::dovrel::quon
