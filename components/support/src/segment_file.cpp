#include "segment_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "process_id.h"

#include "wem/report.h"

namespace kestrin::dovrel::quon {
namespace {

constexpr const char* kOperation = "kestrin::dovrel::quon::CreateOwnedSegment";
constexpr int kAttempts = 8;
constexpr std::int64_t kRecordPage = kSegmentRecordPage;
constexpr char kMagic[8] = {'Q', 'U', 'O', 'N', 'S', 'E', 'G', '1'};

// The owner record, in the page after the usable bytes.
struct OwnerRecord {
  char magic[8];
  std::uint32_t uid;
  std::int32_t pid;
  std::uint64_t startTime;
  std::int64_t size;  // the usable bytes
};

void writeOwnerRecord(const std::string& name, int fd, std::int64_t size) {
  OwnerRecord record{};
  std::memcpy(record.magic, kMagic, sizeof kMagic);
  record.uid = ::geteuid();
  record.pid = ::getpid();
  record.startTime = ProcessStartTime(::getpid()).value_or(0);
  record.size = size;
  if (::pwrite(fd, &record, sizeof record, SegmentRecordOffset(size)) !=
      static_cast<ssize_t>(sizeof record)) {
    ThrowErrno("Cannot write the owner record of shared memory " + name, errno);
  }
}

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

}  // namespace

std::int64_t SegmentRecordOffset(std::int64_t size) {
  return (size + kRecordPage - 1) / kRecordPage * kRecordPage;
}

namespace {

// The owner record of the open segment of `fileSize` bytes, when it holds a valid one.
std::optional<OwnerRecord> readOwnerRecord(int fd, std::int64_t fileSize) {
  if (fileSize < kRecordPage) return std::nullopt;
  OwnerRecord record{};
  const std::int64_t offset = fileSize - kRecordPage;
  if (::pread(fd, &record, sizeof record, offset) != static_cast<ssize_t>(sizeof record) ||
      std::memcmp(record.magic, kMagic, sizeof kMagic) != 0 || record.size < 0 ||
      SegmentRecordOffset(record.size) != offset) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::int64_t UsableSegmentSize(int fd, std::int64_t fileSize) {
  if (auto record = readOwnerRecord(fd, fileSize)) return record->size;
  return std::min<std::int64_t>(fileSize, std::numeric_limits<std::int32_t>::max());
}

namespace {

// Whether the open segment's owner record names a process that no longer runs.
bool ownerIsGone(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  auto record = readOwnerRecord(fd, info.st_size);
  if (!record) return false;
  auto started = ProcessStartTime(record->pid);
  return !started || *started != record->startTime;
}

// Takes the lock of the segment. The lock of a segment whose owner is gone may be held for a
// moment by another starting process, whose sweep (RemoveSegmentsOfGoneOwners) locks such a
// segment to remove it: that is waited for, up to kSweepWait. False when the lock stays taken.
bool lockUnlessLive(const std::string& name, int fd) {
  constexpr auto kSweepWait = std::chrono::seconds(2);
  const auto end = std::chrono::steady_clock::now() + kSweepWait;
  auto pause = std::chrono::microseconds(100);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) ThrowErrno("Cannot lock shared memory " + name, errno);
    // A live owner, or a process that inherited a gone one's segment, keeps the lock.
    if (!ownerIsGone(fd) || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// Removes the existing object `name` when its owner is gone. Returns false when it vanished
// meanwhile (the caller tries again); throws when a live process owns it.
bool RemoveSegmentIfStale(const std::string& name) {
  UniqueFd existing(::shm_open(name.c_str(), O_RDWR, 0));
  if (!existing.valid()) {
    if (errno == ENOENT) return false;
    ThrowErrno("Cannot open the existing shared memory " + name, errno);
  }
  requireOwnedByUs(name, existing.get());
  if (!lockUnlessLive(name, existing.get())) {
    throw std::runtime_error("Shared memory " + name +
                             " is in use by another live process (same runtime directory and "
                             "RIP unit); it is left in place");
  }
  // Only the holder of the lock removes the name, so the name cannot change hands while we hold
  // it, except for a creator that has not yet locked its fresh object: it sees the name gone
  // after it locks and starts again.
  if (nameRefersTo(name, existing.get())) {
    ::shm_unlink(name.c_str());
    WEM_TRACE_IN("SUPPORT", kOperation, 1, "Removed shared memory %s left by a process that died",
                 name.c_str());
  }
  return true;
}

UniqueFd CreateOwnedSegment(const std::string& name, std::int64_t size) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fd.valid()) {
      if (errno != EEXIST) ThrowErrno("Cannot create shared memory " + name, errno);
      RemoveSegmentIfStale(name);
      continue;
    }
    // A stale-segment check of another process may have taken the fresh object for a dead one's
    // between our create and our lock; then the name is gone and we start again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !nameRefersTo(name, fd.get())) continue;
    ::fchmod(fd.get(), 0600);  // the process umask may have narrowed the mode
    if (::ftruncate(fd.get(), SegmentRecordOffset(size) + kRecordPage) != 0) {
      const int error = errno;
      ::shm_unlink(name.c_str());
      ThrowErrno("Cannot size shared memory " + name + " to " + std::to_string(size) + " bytes",
                 error);
    }
    try {
      writeOwnerRecord(name, fd.get(), size);
    } catch (...) {
      ::shm_unlink(name.c_str());
      throw;
    }
    return fd;
  }
  throw std::runtime_error("Cannot create shared memory " + name +
                           ": other processes keep creating and removing it");
}

int RemoveSegmentsOfGoneOwners() {
  DIR* directory = ::opendir("/dev/shm");
  if (directory == nullptr) return 0;
  const std::string prefix = std::string(kSegmentPrefix).substr(1);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(directory)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
  }
  int removed = 0;
  const int directoryFd = ::dirfd(directory);
  for (const std::string& name : names) {
    // Non-blocking and not following a link: anybody may create names in /dev/shm.
    UniqueFd fd(::openat(directoryFd, name.c_str(),
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || info.st_size < kRecordPage) {
      continue;
    }
    auto found = readOwnerRecord(fd.get(), info.st_size);
    if (!found || found->uid != ::geteuid()) continue;  // not provably a segment of ours
    const OwnerRecord& record = *found;
    auto started = ProcessStartTime(record.pid);
    if (started && *started == record.startTime) continue;    // the owner runs
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live holder, a forked child
    const std::string segment = "/" + name;
    if (nameRefersTo(segment, fd.get()) && ::shm_unlink(segment.c_str()) == 0) {
      ++removed;
      // Routine housekeeping: traced at level 2, so a command's output stays its own.
      WEM_TRACE("SUPPORT", 2, "Removed shared memory %s of process %d, which is gone",
                segment.c_str(), static_cast<int>(record.pid));
    }
  }
  ::closedir(directory);
  return removed;
}

}  // namespace kestrin::dovrel::quon
