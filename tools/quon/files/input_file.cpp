/*
 * Opens a command-line input, sorts it into regular file or stream by its mode, and reads it so
 * that an interruption is noticed. The constructor settles ownership, size and the stream flag;
 * read() then relies on that flag to decide whether to wait with poll first. The interrupted flag
 * belongs to the caller and must outlive the object.
 */
#include "files/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Bounds how long an idle stream can delay the check of the interrupted flag.
constexpr int kPollMilliseconds = 100;

[[noreturn]] void Fail(const std::string& what, const std::string& name, int error) {
  throw std::runtime_error(what + " " + name + ": " + std::strerror(error));
}

}  // namespace

InputFile::InputFile(const std::string& path, const std::atomic<bool>& interrupted)
    : name_(path == "-" ? "standard input" : path), interrupted_(interrupted) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
    owned_ = false;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) Fail("cannot open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    // The destructor will not run after a throw from here, so an owned descriptor is closed by
    // hand; standard input stays open.
    if (owned_) ::close(fd_);
    Fail("cannot inspect", name_, error);
  }
  const bool file = S_ISREG(info.st_mode);
  // Streams keep the initial -1, which means that the size is unknown.
  if (file) size_ = static_cast<std::int64_t>(info.st_size);
  stream_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode);
  if (!file && !stream_) {
    if (owned_) ::close(fd_);
    throw std::runtime_error(name_ + " is " +
                             (S_ISDIR(info.st_mode) ? "a directory" : "a block device or other") +
                             ", not a file or a stream");
  }
}

InputFile::~InputFile() {
  if (owned_) ::close(fd_);
}

std::size_t InputFile::read(std::uint8_t* out, std::size_t size) {
  for (;;) {
    // Checked on every turn of the loop, so a timeout or a signal during poll leads back here.
    if (interrupted_) throw InterruptedError("interrupted; none of the job's pages were kept");
    if (stream_) {
      // A FIFO opened without blocking reads as ended until a writer came: wait for an event.
      pollfd ready{fd_, POLLIN, 0};
      const int events = ::poll(&ready, 1, kPollMilliseconds);
      if (events < 0 && errno != EINTR) Fail("cannot wait for", name_, errno);
      // Zero is a timeout and a negative value here is EINTR; both try again.
      if (events <= 0) continue;
    }
    const ssize_t n = ::read(fd_, out, size);
    // Zero goes back to the caller as the end of input; for a stream, poll also wakes when the
    // writer has hung up.
    if (n >= 0) return static_cast<std::size_t>(n);
    // EAGAIN can occur because the descriptor is opened with O_NONBLOCK; it means no data yet, not
    // a failure.
    if (errno == EINTR || errno == EAGAIN) continue;
    Fail("cannot read", name_, errno);
  }
}

}  // namespace kestrin::dovrel::quon::tool
