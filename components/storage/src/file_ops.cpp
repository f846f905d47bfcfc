/*
 * Wraps the POSIX calls for opening, reading, writing, syncing, copying and removing files, and
 * throws exceptions that name the path. The open functions all go through openChecked, which
 * accepts a file only after looking at the opened descriptor. CopyDataRegions finds the stretches
 * of data and passes each to copyRange, which falls back to ReadFully and WriteFully. Reads and
 * writes carry explicit offsets, so no call here depends on a descriptor's current position; only
 * the seeks in CopyDataRegions move the one of its source.
 */
#include "file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "storage/store_entry.h"

namespace kestrin::dovrel::quon::fileops {

// Takes the cause from errno, so a caller must let nothing change errno between the failed call
// and this one.
void ThrowErrno(const std::string& operation, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), operation + " " + path);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::close(const std::string& path) {
  // Ownership is given up before closing, so the destructor cannot close the number a second time
  // after a throw, when another thread may already have it. EINTR is not retried for the same
  // reason: Linux has freed the descriptor by then.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowErrno("close", path);
}

namespace {

// openat(2) of `name` in `directoryFd` (AT_FDCWD: `name` is the path) that cannot block on a
// FIFO or device and keeps only the kind of file asked for; `path` names it in errors.
FileDescriptor openChecked(int directoryFd, const char* name, const std::string& path, int flags,
                           int mode, bool allowMissing, struct stat* status = nullptr) {
  int fd =
      ::openat(directoryFd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    if (allowMissing && errno == ENOENT) return FileDescriptor();
    // The fstatat below may overwrite errno, so the open's own error is kept and put back before
    // ThrowErrno reads it.
    int error = errno;
    struct stat st {};
    // A link (ELOOP), a socket (ENXIO), ...: name what is there rather than the errno.
    if (::fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !((flags & O_DIRECTORY) != 0 && S_ISDIR(st.st_mode))) {
      throw NotRegularFileError(path, DescribeFileKind(st.st_mode));
    }
    errno = error;
    ThrowErrno("open", path);
  }
  // Owned from here on, so each throw below closes the descriptor.
  FileDescriptor owned(fd);
  struct stat st {};
  // Asks the descriptor, not the name: the name may have come to mean another file since the open.
  // A FIFO opened for reading gets this far, since O_NONBLOCK lets that open succeed.
  if (::fstat(fd, &st) != 0) ThrowErrno("stat", path);
  bool wanted = (flags & O_DIRECTORY) != 0 ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!wanted) throw NotRegularFileError(path, DescribeFileKind(st.st_mode));
  // F_SETFL takes only the status flags (O_APPEND, O_NONBLOCK, ...) of `flags`: the ones asked
  // for, without O_NONBLOCK. A plain read-only open keeps O_NONBLOCK and saves the call: reads
  // of a regular file or a directory never block, and the storage hands its descriptors to no
  // pipe or socket call (splice would take the flag).
  constexpr int kStatusFlags = O_APPEND | O_DIRECT | O_DSYNC | O_SYNC | O_NOATIME;
  const bool plainRead = (flags & O_ACCMODE) == O_RDONLY && (flags & kStatusFlags) == 0;
  if (!plainRead && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ThrowErrno("fcntl", path);
  // Filled on success only; a missing file leaves the caller's struct untouched.
  if (status != nullptr) *status = st;
  return owned;
}

}  // namespace

FileDescriptor OpenFile(const std::string& path, int flags, int mode) {
  return openChecked(AT_FDCWD, path.c_str(), path, flags, mode, false);
}

FileDescriptor OpenIfExists(const std::string& path, int flags, struct stat* status) {
  return openChecked(AT_FDCWD, path.c_str(), path, flags, 0, true, status);
}

FileDescriptor OpenInDirectoryIfExists(int directoryFd, const std::string& name,
                                       const std::string& path, int flags, struct stat* status) {
  return openChecked(directoryFd, name.c_str(), path, flags, 0, true, status);
}

std::string ForeignEntryCause(const std::string& path) {
  // An absent entry and an acceptable one both give an empty string, so callers must still handle
  // absence themselves.
  OpenedStoreEntry entry = ProbeStoreEntry(AT_FDCWD, path);
  return entry.missing ? std::string() : entry.cause;
}

void ReadFully(int fd, std::int64_t offset, void* buffer, std::size_t length,
               const std::string& path) {
  auto* bytes = static_cast<char*>(buffer);
  // One pread may return less than asked. With 10 bytes wanted at offset 100 and 4 delivered, the
  // next turn asks for 6 at 104.
  while (length > 0) {
    ssize_t n = ::pread(fd, bytes, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("read", path);
    }
    // End of file with bytes still wanted: another turn would get 0 again and never finish.
    if (n == 0) {
      throw std::system_error(EIO, std::generic_category(),
                              "read " + path + ": file ends at offset " + std::to_string(offset) +
                                  " with " + std::to_string(length) + " bytes still to read");
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
}

void WriteFully(int fd, std::int64_t offset, const void* data, std::size_t length,
                const std::string& path) {
  const auto* bytes = static_cast<const char*>(data);
  // Continues after a short write; when a later piece fails, the earlier ones stay in the file.
  while (length > 0) {
    ssize_t n = ::pwrite(fd, bytes, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write", path);
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
}

std::int64_t FileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowErrno("stat", path);
  return st.st_size;
}

void Truncate(int fd, std::int64_t size, const std::string& path) {
  if (::ftruncate(fd, size) != 0) ThrowErrno("truncate", path);
}

void SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) ThrowErrno("sync", path);
}

void SyncDirectory(const std::string& directory) {
  FileDescriptor fd = OpenFile(directory, O_RDONLY | O_DIRECTORY);
  SyncFile(fd.get(), directory);
}

namespace {

// copy_file_range, falling back to read and write where the kernel or file system refuses.
void copyRange(int from, int to, std::int64_t offset, std::int64_t length,
               const std::string& fromPath, const std::string& toPath) {
  // Once refused, the kernel copy is not tried again for this range; the fallback goes on from the
  // offset already reached.
  bool kernelCopy = true;
  std::vector<char> buffer;
  while (length > 0) {
    if (kernelCopy) {
      loff_t in = offset, out = offset;
      ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length), 0);
      if (n > 0) {
        offset += n;
        length -= n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        ThrowErrno("copy " + fromPath + " to", toPath);
      }
      kernelCopy = false;
    }
    buffer.resize(std::size_t{1} << 20);
    // A range of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB.
    std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(length, buffer.size()));
    ReadFully(from, offset, buffer.data(), piece, fromPath);
    WriteFully(to, offset, buffer.data(), piece, toPath);
    offset += static_cast<std::int64_t>(piece);
    length -= static_cast<std::int64_t>(piece);
  }
}

}  // namespace

// Holes are skipped, not zeroed, so the target must already read as zeros there, as a new file
// does.
void CopyDataRegions(int from, int to, std::int64_t limit, const std::string& fromPath,
                     const std::string& toPath) {
  std::int64_t end = std::min(limit, FileSize(from, fromPath));
  std::int64_t offset = 0;
  while (offset < end) {
    off_t data = ::lseek(from, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      ThrowErrno("seek", fromPath);
    }
    if (data >= end) break;
    // The end of the file counts as a hole, so this also succeeds for data that runs to the end.
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) ThrowErrno("seek", fromPath);
    std::int64_t stop = std::min<std::int64_t>(hole, end);
    copyRange(from, to, data, stop - data, fromPath, toPath);
    offset = stop;
  }
  // A hole at the end was never written, so the target is extended to full length; a longer target
  // is not cut.
  if (FileSize(to, toPath) < end) Truncate(to, end, toPath);
}

bool RemoveFile(const std::string& path) {
  // Checked first because unlink would remove a FIFO or a symbolic link just as readily.
  std::string foreign = ForeignEntryCause(path);
  if (!foreign.empty()) {
    throw std::runtime_error("remove " + path + ": not a file of the store (" + foreign +
                             "); left as it is");
  }
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  ThrowErrno("remove", path);
}

}  // namespace kestrin::dovrel::quon::fileops
