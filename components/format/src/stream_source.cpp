/*
 * Serves byte ranges from three kinds of backing: a block of memory, a window of a storage file,
 * and a file opened by path. A read passes its range through CheckRange before it touches the
 * backing, so one that leaves the source throws instead of coming back short. Offsets given to
 * readAt count from the start of the window, and the window's own offset is added only after the
 * check.
 */
#include "format/stream_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrin::dovrel::quon {

namespace {

// Throws unless [offset, offset + length) lies inside `size` bytes.
void CheckRange(const std::string& name, std::int64_t offset, std::size_t length,
                std::int64_t size) {
  // Subtracting from size avoids the overflow that offset + length could run into. With size 100
  // and offset 90, a length of 10 passes and 11 throws; offset 100 passes with length 0.
  if (offset < 0 || offset > size || static_cast<std::int64_t>(length) > size - offset) {
    throw std::runtime_error("cannot read " + name + ": " + std::to_string(length) +
                             " bytes at offset " + std::to_string(offset) + " of " +
                             std::to_string(size));
  }
}

}  // namespace

MemoryStreamSource::MemoryStreamSource(const void* data, std::size_t size, std::string name)
    : data_(static_cast<const std::uint8_t*>(data)), size_(size), name_(std::move(name)) {}

void MemoryStreamSource::readAt(std::int64_t offset, void* buffer, std::size_t length) {
  CheckRange(name_, offset, length, size());
  // memcpy must not get a null pointer even for zero bytes, and an empty source may have one.
  if (length > 0) std::memcpy(buffer, data_ + offset, length);
}

StorageFileStreamSource::StorageFileStreamSource(IStorageFile& file, std::int64_t offset,
                                                 std::int64_t length)
    : file_(file), offset_(offset), length_(length) {}

void StorageFileStreamSource::readAt(std::int64_t offset, void* buffer, std::size_t length) {
  CheckRange(file_.getPath(), offset, length, length_);
  file_.readAt(offset_ + offset, buffer, length);
}

PathStreamSource::PathStreamSource(const std::string& path) : PathStreamSource(path, 0, -1) {}

PathStreamSource::PathStreamSource(const std::string& path, std::int64_t offset,
                                   std::int64_t length)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), offset_(offset) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  length_ = length;
  if (length < 0) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      // The close below may overwrite errno, so its text is taken first. The close is needed here
      // because a constructor that throws never reaches the destructor.
      const std::string cause = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("cannot read " + path + ": " + cause);
    }
    length_ = status.st_size;
  }
}

PathStreamSource::~PathStreamSource() { ::close(fd_); }

void PathStreamSource::readAt(std::int64_t offset, void* buffer, std::size_t length) {
  CheckRange(path_, offset, length, length_);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (std::size_t done = 0; done < length;) {
    // pread may return fewer bytes than asked, so the loop continues from what has arrived.
    const ssize_t got = ::pread(fd_, bytes + done, length - done,
                                static_cast<off_t>(offset_ + offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before the length promised, for example after it was
    // truncated.
    if (got <= 0) {
      throw std::runtime_error("cannot read " + path_ + ": " +
                               (got < 0 ? std::strerror(errno) : "the file ends early"));
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace kestrin::dovrel::quon
