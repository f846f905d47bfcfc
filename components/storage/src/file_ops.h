#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

struct stat;

namespace kestrin::dovrel::quon::fileops {

// Thin wrappers of the POSIX calls the storage makes. Every failure throws std::system_error
// whose message names the operation and the path, followed by strerror.

[[noreturn]] void ThrowErrno(const std::string& operation, const std::string& path);

// An entry that the storage found where it needs a regular file (a directory, a FIFO, a
// symbolic link, ...). A std::system_error, like every failure to read the store: it says
// nothing about a bitmap, so nothing is removed for it.
class NotRegularFileError : public std::system_error {
 public:
  NotRegularFileError(const std::string& path, const std::string& kind)
      : std::system_error(std::make_error_code(std::errc::invalid_argument)),
        message_(path + ": not a regular file: " + kind) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An owned file descriptor: closed when it goes. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting a failed close (which can lose written data).
  void close(const std::string& path);

 private:
  int fd_ = -1;
};

// Opens never block and never follow a symbolic link; anything but a regular file (a directory
// for O_DIRECTORY) throws NotRegularFileError.
FileDescriptor OpenFile(const std::string& path, int flags, int mode = 0600);
// Nothing (an invalid descriptor) when the file does not exist. `status`, when given, receives
// the open file's fstat.
FileDescriptor OpenIfExists(const std::string& path, int flags, struct stat* status = nullptr);
// The same for `name` in the open directory `directoryFd`, without walking the directory's path
// again; `path` (the directory's path and `name`) names the file in errors.
FileDescriptor OpenInDirectoryIfExists(int directoryFd, const std::string& name,
                                       const std::string& path, int flags,
                                       struct stat* status = nullptr);
// Why the entry at `path` is not a file the store may replace or remove (a FIFO, a directory, a
// symbolic link, a file it cannot open for reading); empty when it is absent or a readable
// regular file. Never blocks.
std::string ForeignEntryCause(const std::string& path);
void ReadFully(int fd, std::int64_t offset, void* buffer, std::size_t length,
               const std::string& path);
void WriteFully(int fd, std::int64_t offset, const void* data, std::size_t length,
                const std::string& path);
std::int64_t FileSize(int fd, const std::string& path);
void Truncate(int fd, std::int64_t size, const std::string& path);
void SyncFile(int fd, const std::string& path);
void SyncDirectory(const std::string& directory);
// Copies the data of [0, limit) of `from` into `to` at the same offsets, skipping holes, so a
// sparse file stays sparse; the copy is made in the kernel where the file system allows it.
void CopyDataRegions(int from, int to, std::int64_t limit, const std::string& fromPath,
                     const std::string& toPath);
// False when the file was not there. Removes only a file of the store's own (ForeignEntryCause
// empty); anything else throws std::runtime_error naming it and is left as it is.
bool RemoveFile(const std::string& path);

}  // namespace kestrin::dovrel::quon::fileops
