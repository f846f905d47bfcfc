#pragma once

#include <tiffio.h>

#include <cstdint>
#include <span>
#include <string>

namespace kestrin::dovrel::quon::tiff {

// A libtiff handle on a file descriptor (read with pread, written with pwrite; the descriptor
// stays the caller's and is not closed) or on bytes in memory (read only), with an error handler
// of its own that keeps libtiff's first error message. Closes the handle with the object. One
// thread uses it.
class TiffHandle {
 public:
  // Throws std::runtime_error naming the file and libtiff's cause when it does not open.
  // maxAllocation bounds every single allocation libtiff makes for this handle.
  static constexpr std::int64_t kDefaultMaxAllocation = std::int64_t{256} << 20;
  TiffHandle(int fd, const std::string& name, const char* mode,
             std::int64_t maxAllocation = kDefaultMaxAllocation);
  TiffHandle(std::span<const std::uint8_t> data, std::int64_t maxAllocation);
  ~TiffHandle();
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;

  TIFF* get() const { return tiff_; }
  // libtiff's first error message since open, "" when none.
  const std::string& error() const { return io_.error; }
  // Throws std::runtime_error "TIFF: " + libtiff's message (or `what` when it said none).
  [[noreturn]] void fail(const std::string& what) const;
  // Closes the handle, writing what libtiff still holds; throws as fail() when that fails.
  void close();

  // The state libtiff's callbacks share. Public for the callbacks only.
  struct Io {
    int fd = -1;
    std::span<const std::uint8_t> memory;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string error;
  };

 private:
  void open(const std::string& name, const char* mode, std::int64_t maxAllocation);

  Io io_;
  TIFF* tiff_ = nullptr;
};

}  // namespace kestrin::dovrel::quon::tiff
