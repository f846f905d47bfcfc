/*
 * Reads a small text file whole, refusing whatever could stall the caller or is no plain text. The
 * file is opened first and then examined through its descriptor, so the checks and the read
 * concern the same file even if the path is replaced meanwhile. Failures detected here go through
 * one helper that throws.
 */
#include "config_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrin::dovrel::quon {
namespace {

[[noreturn]] void Refuse(const std::string& path, const std::string& cause) {
  throw std::runtime_error("cannot read the configuration file " + path + ": " + cause);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

std::string ReadConfigFileText(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) Refuse(path, std::strerror(errno));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) Refuse(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) {
    Refuse(path, std::string("it is ") + KindOf(status.st_mode) + ", not a regular file");
  }
  const std::string tooLarge = "it is larger than " + std::to_string(kMaxConfigFileBytes / 1024) +
                               " KiB, the bound of a configuration file";
  if (status.st_size > static_cast<off_t>(kMaxConfigFileBytes)) Refuse(path, tooLarge);
  // The extra byte tells a file of exactly the bound from one that grew past it after fstat.
  std::string text(kMaxConfigFileBytes + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(file.fd, text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Refuse(path, std::strerror(errno));
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > kMaxConfigFileBytes) Refuse(path, tooLarge);
  text.resize(length);
  if (text.find('\0') != std::string::npos) Refuse(path, "it holds a NUL byte: not a text file");
  return text;
}

}  // namespace kestrin::dovrel::quon
