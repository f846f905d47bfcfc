/*
 * Reads a secret token from the first line of a file that only the current user may access. The
 * file is opened once and checked through its descriptor, so the checks and the read concern the
 * same file even if the path is replaced meanwhile. The text is then cut to its first line and
 * validated. Each failed check throws std::runtime_error with the path and the cause, never the
 * token's text.
 */
#include "http/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrin::dovrel::quon::http {
namespace {

constexpr off_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMinTokenLength = 16;

[[noreturn]] void Refuse(const std::string& path, const std::string& cause) {
  throw std::runtime_error("the token file " + path + " " + cause);
}

// The whole file, checked to be private to this user.
std::string ReadPrivateFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return without a writer, so the file type check below can
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) Refuse(path, std::string("cannot be read: ") + std::strerror(errno));
  struct stat status {};
  std::string problem;
  std::string text;
  if (::fstat(fd, &status) != 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "is not a regular file";
  } else if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    // Any group or other bit leads here: 0640 & 077 is 040, while 0400 gives 0 and passes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    problem = std::string("must belong to this user and have mode 0600 or stricter (it has ") +
              (status.st_uid != ::geteuid() ? "another owner" : std::string("mode ") + mode) + ")";
  } else if (status.st_size > kMaxFileBytes) {
    problem = "is larger than 64 KiB";
  } else {
    text.resize(static_cast<std::size_t>(status.st_size));
    const ssize_t got = ::read(fd, text.data(), text.size());
    if (got < 0) problem = std::string("cannot be read: ") + std::strerror(errno);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!problem.empty()) Refuse(path, problem);
  return text;
}

}  // namespace

std::string ReadTokenFile(const std::string& path) {
  const std::string text = ReadPrivateFile(path);
  std::string token = text.substr(0, text.find('\n'));
  // Only one CR goes; a second one stays and is refused below as a control byte.
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) Refuse(path, "is empty: its first line must hold the token");
  if (token.size() < kMinTokenLength) {
    Refuse(path, "holds a token of " + std::to_string(token.size()) +
                     " bytes on its first line: shorter than 16");
  }
  for (const char c : token) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte == 0x7f) {
      Refuse(path, "holds a control byte in the token of its first line");
    }
  }
  // A request's header loses the spaces around its value: such a token could never match.
  if (token.front() == ' ' || token.back() == ' ') {
    Refuse(path, "holds a token that begins or ends with a space");
  }
  return token;
}

}  // namespace kestrin::dovrel::quon::http
