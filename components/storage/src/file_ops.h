#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin::dovrel::quon::fileops {

// Thin wrappers of the POSIX calls the storage makes. Every failure throws std::system_error
// whose message names the operation and the path, followed by strerror.

[[noreturn]] void ThrowErrno(const std::string& operation, const std::string& path);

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

FileDescriptor OpenFile(const std::string& path, int flags, int mode = 0600);
// Nothing (an invalid descriptor) when the file does not exist.
FileDescriptor OpenIfExists(const std::string& path, int flags);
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
bool Exists(const std::string& path);
// False when the file was not there.
bool RemoveFile(const std::string& path);

}  // namespace kestrin::dovrel::quon::fileops
