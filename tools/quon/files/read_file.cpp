/*
 * Reads a regular file into memory in one go, with its size fixed by fstat at the start. Type and
 * size are checked on the open descriptor before anything is allocated, so the checks and the
 * reads concern the same file even if the path is replaced meanwhile.
 */
#include "files/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrin::dovrel::quon::tool {

std::vector<std::uint8_t> ReadWholeFile(const std::string& path, std::int64_t maxBytes) {
  // Without blocking: a FIFO without a writer must not hang the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every way out.
  struct Closer {
    explicit Closer(int descriptor) : fd(descriptor) {}
    int fd;
    ~Closer() { ::close(fd); }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw std::runtime_error("cannot inspect " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + " is not a regular file");
  // A file of exactly maxBytes is accepted.
  if (info.st_size > maxBytes) {
    throw std::runtime_error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // read may return less than asked, so the loop continues at done. Bytes appended after the fstat
  // are not read; an empty file skips the loop and gives an empty vector.
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    // The file shrank after the fstat; without this check the loop would never end.
    if (n == 0) throw std::runtime_error(path + " ended early while it was read");
    done += static_cast<std::size_t>(n);
  }
  return data;
}

}  // namespace kestrin::dovrel::quon::tool
