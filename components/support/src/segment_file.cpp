#include "segment_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support_trace.h"

namespace kestrin::dovrel::quon {
namespace {

constexpr const char* kOperation = "kestrin::dovrel::quon::CreateOwnedSegment";
constexpr int kAttempts = 8;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` still names the object open at fd.
bool nameRefersTo(const std::string& name, int fd) {
  UniqueFd current(::shm_open(name.c_str(), O_RDONLY, 0));
  if (!current.valid()) return false;
  struct stat named {};
  struct stat held {};
  return ::fstat(current.get(), &named) == 0 && ::fstat(fd, &held) == 0 && sameFile(named, held);
}

void requireOwnedByUs(const std::string& name, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowErrno("Cannot inspect shared memory " + name, errno);
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error("Shared memory " + name + " belongs to uid " +
                             std::to_string(info.st_uid) + ", not to this user (uid " +
                             std::to_string(::geteuid()) + "); refusing to use or remove it");
  }
}

// Removes the existing object `name` when its owner is gone. Returns false when it vanished
// meanwhile (the caller tries again); throws when a live process owns it.
bool removeIfStale(const std::string& name) {
  UniqueFd existing(::shm_open(name.c_str(), O_RDWR, 0));
  if (!existing.valid()) {
    if (errno == ENOENT) return false;
    ThrowErrno("Cannot open the existing shared memory " + name, errno);
  }
  requireOwnedByUs(name, existing.get());
  if (::flock(existing.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) ThrowErrno("Cannot lock shared memory " + name, errno);
    throw std::runtime_error("Shared memory " + name +
                             " is in use by another live process (same runtime directory and "
                             "RIP unit); it is left in place");
  }
  // Only the holder of the lock removes the name, so the name cannot change hands while we hold
  // it, except for a creator that has not yet locked its fresh object: it sees the name gone
  // after it locks and starts again.
  if (nameRefersTo(name, existing.get())) {
    ::shm_unlink(name.c_str());
    SUPPORT_TRACE(1, kOperation, "Removed shared memory %s left by a process that died",
                  name.c_str());
  }
  return true;
}

}  // namespace

UniqueFd CreateOwnedSegment(const std::string& name, std::int64_t size) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fd.valid()) {
      if (errno != EEXIST) ThrowErrno("Cannot create shared memory " + name, errno);
      removeIfStale(name);
      continue;
    }
    // A stale-segment check of another process may have taken the fresh object for a dead one's
    // between our create and our lock; then the name is gone and we start again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !nameRefersTo(name, fd.get())) continue;
    ::fchmod(fd.get(), 0600);  // the process umask may have narrowed the mode
    if (::ftruncate(fd.get(), size) != 0) {
      const int error = errno;
      ::shm_unlink(name.c_str());
      ThrowErrno("Cannot size shared memory " + name + " to " + std::to_string(size) + " bytes",
                 error);
    }
    return fd;
  }
  throw std::runtime_error("Cannot create shared memory " + name +
                           ": other processes keep creating and removing it");
}

}  // namespace kestrin::dovrel::quon
