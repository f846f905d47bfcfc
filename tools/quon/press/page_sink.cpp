/*
 * Writes pages to a path that is either a file, opened at construction, or a FIFO, opened by the
 * first deliver() that finds a reader. Both waits, for a reader and for room in the pipe, last
 * about 50 ms at a time, so the interrupted flag is seen between them.
 */
#include "press/page_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr int kPollMilliseconds = 50;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

}  // namespace

FileSink::FileSink(std::string path, const std::atomic<bool>& interrupted)
    : path_(std::move(path)), interrupted_(interrupted) {
  struct stat status {};
  // A path that does not exist fails stat, counts as a plain file and is created below.
  fifo_ = ::stat(path_.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  if (fifo_) return;  // opened with the first page, once an engine reads it
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd_) Fail("open", path_, errno);
}

void FileSink::openFifo() {
  while (!fd_) {
    if (interrupted_) throw InterruptedError("interrupted");
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd_) break;
    // ENXIO is what a non-blocking open for writing gives while no process reads the FIFO.
    if (errno != ENXIO && errno != EINTR) Fail("open", path_, errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));  // no reader yet
  }
}

void FileSink::deliver(const std::uint8_t* data, std::size_t size) {
  if (fifo_) openFifo();
  while (size > 0) {
    if (interrupted_) throw InterruptedError("interrupted");
    // A write may take part of the page: of 100000 bytes a pipe may accept 65536, and the next
    // turn offers the remaining 34464.
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // a FIFO whose reader takes nothing now
      pollfd ready{fd_.get(), POLLOUT, 0};
      ::poll(&ready, 1, kPollMilliseconds);
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for the cause.
    Fail("write to", path_, n < 0 ? errno : EIO);
  }
}

}  // namespace kestrin::dovrel::quon::tool
