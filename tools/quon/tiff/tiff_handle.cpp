/*
 * Connects libtiff to a file descriptor or to bytes in memory through client callbacks. The
 * constructors fill one Io record and then call open(), which gives its address to libtiff, so
 * that reading, writing and seeking share one offset and size. That address must stay valid as
 * long as the TIFF handle lives. Error text comes back through the same record, and fail() turns
 * it into an exception.
 */
#include "tiff/tiff_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrin::dovrel::quon::tiff {
namespace {

using Io = TiffHandle::Io;

Io& IoOf(thandle_t handle) { return *static_cast<Io*>(handle); }

// Reads from io.offset and advances it; a short count means the end of the data. With 100 bytes in
// memory and the offset at 90, a request for 20 copies 10, and an offset past the end gives 0.
tmsize_t Read(thandle_t handle, void* out, tmsize_t size) {
  Io& io = IoOf(handle);
  if (size < 0) return -1;
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::uint64_t done = 0;
  const auto wanted = static_cast<std::uint64_t>(size);
  if (io.fd < 0) {
    const std::uint64_t available = io.offset < io.memory.size() ? io.memory.size() - io.offset : 0;
    done = std::min(wanted, available);
    if (done > 0) std::memcpy(bytes, io.memory.data() + io.offset, done);
  } else {
    while (done < wanted) {
      const ssize_t n =
          ::pread(io.fd, bytes + done, wanted - done, static_cast<off_t>(io.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
  }
  io.offset += done;
  return static_cast<tmsize_t>(done);
}

tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
  Io& io = IoOf(handle);
  if (io.fd < 0 || size < 0) return -1;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t done = 0;
  while (done < static_cast<std::uint64_t>(size)) {
    const ssize_t n = ::pwrite(io.fd, bytes + done, static_cast<std::size_t>(size) - done,
                               static_cast<off_t>(io.offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of no bytes counts as a failure, since retrying could loop forever.
    if (n <= 0) return -1;
    done += static_cast<std::uint64_t>(n);
  }
  io.offset += done;
  // Rewriting bytes inside the file must not shrink the size, which SEEK_END relies on.
  io.size = std::max(io.size, io.offset);
  return size;
}

toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  Io& io = IoOf(handle);
  switch (whence) {
    case SEEK_SET:
      io.offset = offset;
      break;
    case SEEK_CUR:
      // toff_t is unsigned, so a negative step arrives as a wrapped value and the addition wraps
      // back to the earlier position.
      io.offset += offset;
      break;
    case SEEK_END:
      io.offset = io.size + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return io.offset;
}

int Close(thandle_t) { return 0; }
toff_t Size(thandle_t handle) { return IoOf(handle).size; }
// Returning 0 says that nothing is mapped, which makes libtiff go through Read.
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
  Io& io = *static_cast<Io*>(user);
  // Keeps the first message only, cut to 511 characters. Returning 1 stops libtiff from calling
  // its global handler as well.
  if (io.error.empty()) {
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    io.error = message;
  }
  return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffHandle::TiffHandle(int fd, const std::string& name, const char* mode,
                       std::int64_t maxAllocation) {
  io_.fd = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw std::runtime_error("cannot inspect " + name + ": " + std::strerror(errno));
  }
  io_.size = static_cast<std::uint64_t>(info.st_size);
  open(name, mode, maxAllocation);
}

TiffHandle::TiffHandle(std::span<const std::uint8_t> data, std::int64_t maxAllocation) {
  io_.memory = data;
  io_.size = data.size();
  open("memory", "r", maxAllocation);
}

void TiffHandle::open(const std::string& name, const char* mode, std::int64_t maxAllocation) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) throw std::runtime_error("TIFF: cannot allocate the open options");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(maxAllocation));
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &io_);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &io_);
  tiff_ = TIFFClientOpenExt(name.c_str(), mode, &io_, Read, Write, Seek, Close, Size, Map, Unmap,
                            options);
  // libtiff has taken over the settings by now, so the options are freed before the null check, on
  // failure too.
  TIFFOpenOptionsFree(options);
  if (tiff_ == nullptr) fail("cannot open " + name);
}

TiffHandle::~TiffHandle() {
  if (tiff_ != nullptr) TIFFClose(tiff_);
}

void TiffHandle::close() {
  TIFF* tiff = tiff_;
  // Cleared first, so that the destructor does not close the handle again when fail() throws.
  tiff_ = nullptr;
  if (TIFFFlush(tiff) != 1) {
    TIFFClose(tiff);
    fail("cannot write the file");
  }
  TIFFClose(tiff);
  // TIFFClose returns nothing, so a failure inside it shows only as a recorded message.
  if (!io_.error.empty()) fail("cannot write the file");
}

void TiffHandle::fail(const std::string& what) const {
  throw std::runtime_error("TIFF: " + (io_.error.empty() ? what : io_.error));
}

}  // namespace kestrin::dovrel::quon::tiff
