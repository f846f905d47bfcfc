#include "storage_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "format/file_layout.h"
#include "storage/job_mark.h"

namespace kestrin::dovrel::quon {

StorageFile::StorageFile(int bitmapId, Role role, fileops::FileDescriptor fd, std::string path,
                         Target target, std::int64_t knownSize)
    : bitmapId_(bitmapId),
      role_(role),
      fd_(std::move(fd)),
      path_(std::move(path)),
      target_(std::move(target)),
      size_(role_ == Role::READER ? knownSize : -1) {}

StorageFile::~StorageFile() {
  if (!fd_.valid()) return;
  fd_ = fileops::FileDescriptor();
  if (role_ == Role::WRITER) discardFile(false);  // discarded: the stored bitmap stays
}

void StorageFile::discardFile(bool commitFailed) {
  if (!target_.discard) {
    ::unlink(path_.c_str());
    return;
  }
  try {
    target_.discard(path_, commitFailed);
  } catch (...) {
    // A discard that fails leaves at most a temporary file, which the next open removes.
  }
}

bool StorageFile::closeFile() {
  if (!fd_.valid()) return false;
  if (role_ != Role::WRITER) {
    fd_.close(path_);
  } else if (target_.hold && target_.hold(path_)) {
    ownsPath_ = false;
    fd_.close(path_);
  } else {
    commit();
  }
  return true;
}

void StorageFile::commit() {
  try {
    if (target_.pending && target_.pending() && ::fchmod(fd_.get(), 0600 | kPendingPageBit) != 0) {
      fileops::ThrowErrno("mark the page of a job in progress", path_);
    }
    if (target_.sync) fileops::SyncFile(fd_.get(), path_);
    fd_.close(path_);
    replaceFinalFile();
  } catch (...) {
    fd_ = fileops::FileDescriptor();
    if (ownsPath_) discardFile(true);
    throw;
  }
  if (target_.committed) target_.committed();
  // One sync may cover several commits.
  if (target_.sync && target_.syncDirectory) target_.directorySync->sync();
}

// Swaps the new file in with RENAME_EXCHANGE where the bitmap's name is taken, so both names
// exist at every moment and the old version is left under the temporary name, then removed. A
// rename over an existing file would make some file systems (ext4's replace-via-rename heuristic)
// start writing the new file out inside the rename; a durable store is synced before this anyway.
// What the exchange brought out is checked before it is removed: anything but a readable regular
// file (a directory, a FIFO, a symbolic link, a file the store cannot read) is exchanged back and
// left as it is, and the store fails. A first store never replaces what appeared under the name
// meanwhile (RENAME_NOREPLACE).
void StorageFile::replaceFinalFile() {
  const std::string& finalPath = target_.finalPath;
  // A first store expects no file under the name: one rename where nothing appeared meanwhile.
  if (target_.firstStore &&
      ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_EXCHANGE) == 0) {
    std::string foreign = fileops::ForeignEntryCause(path_);
    if (foreign.empty()) {
      ::unlink(path_.c_str());  // the previous version
      return;
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_EXCHANGE) != 0) {
      ownsPath_ = false;  // the foreign entry stays under the temporary name: never remove it
      fileops::ThrowErrno("exchange back " + finalPath + " (" + foreign + ") now named", path_);
    }
    throw std::runtime_error("store bitmap " + std::to_string(bitmapId_) + ": " + finalPath +
                             " is not a file of the store (" + foreign + "); left as it is");
  }
  if (errno == ENOENT) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0) {
      return;
    }
    if (errno == EEXIST) {
      throw std::runtime_error("store bitmap " + std::to_string(bitmapId_) + ": " + finalPath +
                               " appeared while it was stored; left as it is");
    }
    if (errno != EINVAL && errno != ENOSYS)
      fileops::ThrowErrno("rename " + path_ + " to", finalPath);
  } else if (errno != EINVAL && errno != ENOSYS) {
    fileops::ThrowErrno("exchange " + path_ + " with", finalPath);
  }
  // A file system without exchange: a plain rename, over a file of the store's own only.
  std::string foreign = fileops::ForeignEntryCause(finalPath);
  if (!foreign.empty()) {
    throw std::runtime_error("store bitmap " + std::to_string(bitmapId_) + ": " + finalPath +
                             " is not a file of the store (" + foreign + "); left as it is");
  }
  if (::rename(path_.c_str(), finalPath.c_str()) != 0) {
    fileops::ThrowErrno("rename " + path_ + " to", finalPath);
  }
}

std::int64_t StorageFile::getSize() {
  int fd = openDescriptor();
  if (role_ != Role::READER) return fileops::FileSize(fd, path_);
  if (size_ < 0) size_ = fileops::FileSize(fd, path_);
  return size_;
}

void StorageFile::readAt(std::int64_t offset, void* buffer, std::size_t length) {
  int fd = openDescriptor();
  if (length == 0) return;
  constexpr auto kBlock = static_cast<std::int64_t>(layout::kHeaderSize);
  const bool inHeader =
      role_ == Role::READER && offset >= 0 && static_cast<std::int64_t>(length) <= kBlock - offset;
  if (inHeader && header_.empty()) {
    header_.resize(static_cast<std::size_t>(std::min(getSize(), kBlock)));
    fileops::ReadFully(fd, 0, header_.data(), header_.size(), path_);
  }
  if (inHeader &&
      offset + static_cast<std::int64_t>(length) <= static_cast<std::int64_t>(header_.size())) {
    std::memcpy(buffer, header_.data() + offset, length);
    return;
  }
  fileops::ReadFully(fd, offset, buffer, length, path_);  // a short file fails here, as it should
}

void StorageFile::writeAt(std::int64_t offset, const void* data, std::size_t length) {
  requireWritable();
  fileops::WriteFully(openDescriptor(), offset, data, length, path_);
}

void StorageFile::truncate(std::int64_t size) {
  requireWritable();
  fileops::Truncate(openDescriptor(), size, path_);
}

int StorageFile::openDescriptor() const {
  if (!fd_.valid()) throw std::runtime_error(path_ + ": the file is closed");
  return fd_.get();
}

void StorageFile::requireWritable() const {
  if (role_ == Role::READER) {
    throw std::system_error(EBADF, std::generic_category(),
                            "write " + path_ + ": opened for reading");
  }
}

}  // namespace kestrin::dovrel::quon
