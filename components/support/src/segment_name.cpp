/*
 * Derives the names of segments and passes the current one from its owner to clients through a
 * small file in the runtime directory. The file's name depends on the unit id alone and the
 * segment's prefix on the canonical directory and the unit id, so both sides work them out from
 * equal settings. A new name goes into a temporary file that is then renamed, so a reader sees the
 * old name or the new one. Withdrawal reads the file back first and leaves the name of a successor
 * in place.
 */
#include "segment_name.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "runtime_directory.h"
#include "unique_fd.h"

namespace kestrin::dovrel::quon {
namespace {

constexpr std::size_t kUnitCharacters = 32;
constexpr std::size_t kRandomDigits = 16;

// 64-bit FNV-1a; the multiplication is meant to wrap. Owner and clients must compute equal values,
// so changing it separates processes built before and after the change.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  // 16 digits and the terminating null. Zero padding fixes the width: 255 gives 00000000000000ff.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIx64, value);
  return digits;
}

// The published file of the unit in its runtime directory.
std::string fileName(const std::string& ripUnitId) { return "QUON_SHM." + hex(fnv1a(ripUnitId)); }

}  // namespace

std::string SegmentPrefixFor(const std::string& runtimeDirectory, const std::string& ripUnitId) {
  std::string unit;
  for (unsigned char c : ripUnitId) {
    if (unit.size() == kUnitCharacters) break;
    // Ids such as "a b" and "ab" look alike after this; the hash of the unaltered id still tells
    // them apart.
    if (std::isalnum(c) || c == '_' || c == '-') unit.push_back(static_cast<char>(c));
  }
  std::string key = CanonicalDirectory(runtimeDirectory);
  // The null byte marks where the directory ends: without it "/a" with unit "bc" and "/ab" with
  // unit "c" would give the same key.
  key.push_back('\0');
  key += ripUnitId;
  return "/quon." + unit + "." + hex(fnv1a(key));
}

std::string NewSegmentName(const std::string& prefix) {
  std::uint64_t random = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&random);
  std::size_t filled = 0;
  // getrandom() may be interrupted or deliver fewer bytes than asked for, so each pass continues
  // after the bytes already filled.
  while (filled < sizeof random) {
    ssize_t n = ::getrandom(bytes + filled, sizeof random - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Cannot draw a random shared-memory name", errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return prefix + "." + hex(random);
}

void PublishSegmentName(const std::string& runtimeDirectory, const std::string& ripUnitId,
                        const std::string& name) {
  UniqueFd directory = OpenRuntimeDirectory(runtimeDirectory);
  const std::string file = fileName(ripUnitId);
  // Placed beside the target because a rename cannot cross file systems; the pid keeps the
  // temporary files of different processes apart.
  const std::string temporary = "." + file + "." + std::to_string(::getpid());
  UniqueFd out(::openat(directory.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    ThrowErrno("Cannot publish the shared-memory name in " + runtimeDirectory, errno);
  }
  const std::string line = name + "\n";
  if (::write(out.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::renameat(directory.get(), temporary.c_str(), directory.get(), file.c_str()) != 0) {
    // Saved first, because unlinkat() may overwrite errno.
    const int error = errno;
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    ThrowErrno("Cannot publish the shared-memory name in " + runtimeDirectory, error);
  }
}

std::string PublishedSegmentName(const std::string& runtimeDirectory,
                                 const std::string& ripUnitId) {
  const std::string path = CanonicalDirectory(runtimeDirectory) + "/" + fileName(ripUnitId);
  // O_NONBLOCK keeps the open from waiting if the path names a FIFO; the S_ISREG test then rejects
  // it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid()) {
    return {};
  }
  // The longest name has 6 + 32 + 1 + 16 + 1 + 16 = 72 characters, so one read takes it with its
  // newline.
  char text[256];
  const ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
  if (n <= 0) return {};
  std::string name(text, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  const std::string prefix = SegmentPrefixFor(runtimeDirectory, ripUnitId) + ".";
  // init() may remove the object named here, so text of any other shape counts as nothing
  // published.
  if (name.size() != prefix.size() + kRandomDigits || name.compare(0, prefix.size(), prefix) != 0 ||
      name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) {
    return {};
  }
  return name;
}

void WithdrawSegmentName(const std::string& runtimeDirectory, const std::string& ripUnitId,
                         const std::string& name) {
  if (PublishedSegmentName(runtimeDirectory, ripUnitId) != name) return;
  const std::string path = CanonicalDirectory(runtimeDirectory) + "/" + fileName(ripUnitId);
  ::unlink(path.c_str());
}

}  // namespace kestrin::dovrel::quon
