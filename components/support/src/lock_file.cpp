/*
 * Takes a named lock by opening a file in the runtime directory and locking its descriptor without
 * waiting. The name, the directory and the file are checked before the lock is tried, and the
 * holder's record is written only once it is held. The LockFile then owns the descriptor, and with
 * it the lock, until it is destroyed.
 */
#include "lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "runtime_directory.h"

namespace kestrin::dovrel::quon {
namespace {

// With ".lock" appended the file name has at most 205 bytes, within the usual Linux limit of 255.
constexpr std::size_t kLongestName = 200;
constexpr std::size_t kLongestHolderText = 512;

void checkName(const std::string& name) {
  // A slash would let the name lead out of the runtime directory, and a NUL would cut it short in
  // c_str(), so that different names could share a file.
  const bool plain = !name.empty() && name.size() <= kLongestName && name != "." && name != ".." &&
                     name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  if (!plain) {
    throw std::invalid_argument("Not a valid named mutex name: '" + name +
                                "' (expected a file name of 1 to " + std::to_string(kLongestName) +
                                " characters without '/')");
  }
}

// Serves error messages only: "4321 worker\n" becomes "pid 4321 (worker)". An empty file, as
// between another process's lock and its record, gives "unknown".
std::string holderText(int fd) {
  char text[kLongestHolderText];
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return "unknown";
  std::string holder(text, static_cast<std::size_t>(length));
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
  const std::size_t space = holder.find(' ');
  if (space == std::string::npos) return "pid " + holder;
  return "pid " + holder.substr(0, space) + " (" + holder.substr(space + 1) + ")";
}

void writeHolder(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
  // Emptied first, because a shorter record written over a longer one would leave the old tail
  // behind.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    ThrowErrno("Cannot record the holder in lock file " + path, errno);
  }
}

UniqueFd openLockFile(int directory, const std::string& fileName, const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_CLOEXEC keeps a program started by
  // exec from inheriting the descriptor and holding the lock on.
  UniqueFd fd(
      ::openat(directory, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      throw std::runtime_error("Lock file " + path + " is a symbolic link; refusing to use it");
    }
    ThrowErrno("Cannot open lock file " + path, errno);
  }
  struct stat info {};
  // Inspects the open descriptor, not the path, so the checks apply to the very file that gets
  // locked even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) ThrowErrno("Cannot inspect lock file " + path, errno);
  if (!S_ISREG(info.st_mode)) {
    throw std::runtime_error("Lock file " + path + " is not a regular file; refusing to use it");
  }
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error("Lock file " + path + " belongs to uid " +
                             std::to_string(info.st_uid) +
                             ", not to this user; refusing to use it");
  }
  return fd;
}

}  // namespace

std::unique_ptr<LockFile> LockFile::Acquire(const std::string& runtimeDirectory,
                                            const std::string& name) {
  checkName(name);
  UniqueFd directory = OpenRuntimeDirectory(runtimeDirectory);
  std::string path = runtimeDirectory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/" + name + ".lock";
  UniqueFd fd = openLockFile(directory.get(), name + ".lock", path);
  // An flock belongs to the open file, so a second open in this same process conflicts too;
  // ProcessLockTable therefore shares one LockFile per name.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) ThrowErrno("Cannot lock " + path, errno);
    throw std::runtime_error("Named mutex \"" + name + "\" is held by another process, " +
                             holderText(fd.get()) + " (lock file " + path + ")");
  }
  // Must follow the lock, or a failed attempt would overwrite the real holder's record.
  writeHolder(fd.get(), path);
  return std::unique_ptr<LockFile>(new LockFile(std::move(path), std::move(fd)));
}

LockFile::LockFile(std::string path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), holder_(::getpid()) {}

// A forked child that inherited the descriptor leaves the parent's record alone.
LockFile::~LockFile() {
  // Runs before fd_ is destroyed, so the record is cleared while the lock is still held and cannot
  // wipe that of a successor.
  if (holder_ == ::getpid()) (void)::ftruncate(fd_.get(), 0);
}

}  // namespace kestrin::dovrel::quon
