/*
 * Loads a file of name and token pairs and looks them up in both directions. Load reads the whole
 * file through ReadPrivateFile, which checks owner, mode, type and size, then parses it line by
 * line and stops with an exception at the first bad line. A loaded TokenFile therefore holds at
 * least one entry, and no name twice. The error texts give path, line and name but leave the token
 * out.
 */
#include "admin_protocol/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kestrin::admin {

namespace {

constexpr off_t kMaxTokenFileBytes = 64 * 1024;
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;

[[noreturn]] void Fail(const std::string& path, const std::string& cause) {
  throw std::runtime_error("token file " + path + ": " + cause);
}

std::string ReadPrivateFile(const std::string& path) {
  // O_NOFOLLOW makes open fail if the last path component is a symbolic link. The checks below use
  // fstat on this descriptor, so they apply to the very file that is read, even if the path is
  // changed meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail(path, std::strerror(errno));
  struct stat info {};
  std::string text;
  // Failures are collected here instead of thrown at once, so that the descriptor is closed before
  // Fail leaves the function.
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    problem = "belongs to uid " + std::to_string(info.st_uid) + ", not to this user";
  } else if ((info.st_mode & 077) != 0) {
    // Four octal digits and the NUL fit in 8 bytes; 0644 & 077 is 044, so such a file ends up here
    // as "0644".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem = std::string("has mode ") + mode + "; it must be 0600 (no access for group or others)";
  } else if (info.st_size > kMaxTokenFileBytes) {
    problem = "larger than 64 KiB";
  } else {
    text.resize(static_cast<std::size_t>(info.st_size));
    ssize_t got = ::read(fd, text.data(), text.size());
    if (got < 0)
      problem = std::strerror(errno);
    else
      text.resize(static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!problem.empty()) Fail(path, problem);
  return text;
}

bool Printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Gathers differing bits over the full length instead of stopping at the first mismatch, so
    // the position of a difference does not decide how many bytes are visited.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

TokenFile TokenFile::Load(const std::string& path) {
  TokenFile file;
  file.path_ = path;
  std::istringstream lines(ReadPrivateFile(path));
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line of blanks alone is not empty here; it yields no name and is refused below.
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string name, token, extra;
    // extra exists only to notice a third field.
    fields >> name >> token >> extra;
    std::string where = "line " + std::to_string(number);
    if (name.empty() || token.empty() || !extra.empty()) {
      Fail(path, where + ": expected \"<name> <token>\"");
    }
    if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength || !Printable(token)) {
      Fail(path, where + ": the token of " + name + " must be 16 to 256 printable bytes");
    }
    for (const auto& [known, unused] : file.entries_) {
      if (known == name) Fail(path, where + ": a second token for " + name);
    }
    file.entries_.emplace_back(name, token);
  }
  if (file.entries_.empty()) Fail(path, "holds no token");
  return file;
}

// The reference points into entries_ and is valid only as long as this object keeps that entry.
const std::string& TokenFile::tokenOf(const std::string& name) const {
  for (const auto& [known, token] : entries_) {
    if (known == name) return token;
  }
  Fail(path_, "holds no token for " + name);
}

std::optional<std::string> TokenFile::principalOf(const std::string& token) const {
  std::optional<std::string> found;
  for (const auto& [name, known] : entries_) {
    // The comparison stands before !found so that it runs for every entry, also after a match.
    if (ConstantTimeEquals(known, token) && !found) found = name;
  }
  return found;
}

}  // namespace kestrin::admin
