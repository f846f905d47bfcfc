#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrin::dovrel::quon {

// The kind of a directory entry that is not a regular file, in words: "a directory", "a FIFO".
inline std::string DescribeFileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an entry of unknown kind";
}

// An entry of a store directory opened for reading as a regular file, or why it cannot be.
struct OpenedStoreEntry {
  int fd = -1;            // owned by the caller; -1 when the entry is not a readable regular file
  bool missing = false;   // there is no entry of that name
  std::string cause;      // why fd is -1: "not a regular file: a FIFO", "not readable: ..."
  struct stat status {};  // of the open file
};

namespace detail {

inline OpenedStoreEntry OpenOrProbeStoreEntry(int directoryFd, const std::string& name,
                                              bool keepOpen) {
  OpenedStoreEntry entry;
  int fd = ::openat(directoryFd, name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat st {};
    if (error == ENOENT) {
      entry.missing = true;
      entry.cause = "gone (removed while it was read)";
    } else if (::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               !S_ISREG(st.st_mode)) {
      entry.cause = "not a regular file: " + DescribeFileKind(st.st_mode);
    } else {
      entry.cause = std::string("not readable: ") + std::strerror(error);
    }
    return entry;
  }
  if (::fstat(fd, &entry.status) != 0) {
    entry.cause = std::string("not readable: ") + std::strerror(errno);
    ::close(fd);
    return entry;
  }
  if (!S_ISREG(entry.status.st_mode)) {
    entry.cause = "not a regular file: " + DescribeFileKind(entry.status.st_mode);
    ::close(fd);
    return entry;
  }
  if (!keepOpen) {
    ::close(fd);
    return entry;
  }
  // Reads of a regular file never block anyway; clearing the flag keeps later reads plain.
  ::fcntl(fd, F_SETFL, O_RDONLY);
  entry.fd = fd;
  return entry;
}

}  // namespace detail

// Opens `name` in the directory `directoryFd` for reading without following a symbolic link and
// without blocking (a FIFO or a device never holds the open up), and keeps it only when it is a
// regular file. Readability is what the open says, not the mode bits. Never throws.
inline OpenedStoreEntry OpenStoreEntry(int directoryFd, const std::string& name) {
  return detail::OpenOrProbeStoreEntry(directoryFd, name, true);
}

// The same check without keeping the file open: fd is always -1, and `cause` is empty exactly
// when the entry is a readable regular file (`status` is then its fstat). Never throws.
inline OpenedStoreEntry ProbeStoreEntry(int directoryFd, const std::string& name) {
  return detail::OpenOrProbeStoreEntry(directoryFd, name, false);
}

// The same answer as ProbeStoreEntry without opening anything, for a listing of a whole store:
// `status` from one fstatat that does not follow a symbolic link, and for a regular file the
// kernel's own read-access check with the effective ids (faccessat: capabilities and ACLs count
// as they do for an open, so root reads a file of mode 0000). A file of the effective user with
// the owner's read bit needs no such check: the kernel grants the owner by that bit alone (an
// ACL's owner entry is that bit), as the store's own files are. A FIFO or a device is never
// opened. fd is always -1; `cause` is empty exactly when the entry is a regular file that this
// process may read. Never throws.
// REQUIRES: effectiveUid is geteuid() (a listing asks once, not once per file).
inline OpenedStoreEntry CheckStoreEntry(int directoryFd, const char* name, uid_t effectiveUid) {
  OpenedStoreEntry entry;
  if (::fstatat(directoryFd, name, &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      entry.missing = true;
      entry.cause = "gone (removed while it was read)";
    } else {
      entry.cause = std::string("not readable: ") + std::strerror(errno);
    }
    return entry;
  }
  if (!S_ISREG(entry.status.st_mode)) {
    entry.cause = "not a regular file: " + DescribeFileKind(entry.status.st_mode);
  } else if ((entry.status.st_uid != effectiveUid || (entry.status.st_mode & S_IRUSR) == 0) &&
             ::faccessat(directoryFd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    entry.cause = std::string("not readable: ") + std::strerror(errno);
  }
  return entry;
}

}  // namespace kestrin::dovrel::quon
