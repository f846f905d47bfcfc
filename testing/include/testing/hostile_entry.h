#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::test {

// Entries that a hostile user or a crash can leave under a name the store uses: each must be
// reported and left exactly as it is, and none may hang a reader.
enum class HostileKind { FIFO, DIRECTORY, SYMLINK, SOCKET, UNREADABLE };

inline const std::vector<HostileKind>& AllHostileKinds() {
  static const std::vector<HostileKind> kinds{HostileKind::FIFO, HostileKind::DIRECTORY,
                                              HostileKind::SYMLINK, HostileKind::SOCKET,
                                              HostileKind::UNREADABLE};
  return kinds;
}

inline std::string ToString(HostileKind kind) {
  switch (kind) {
    case HostileKind::FIFO:
      return "Fifo";
    case HostileKind::DIRECTORY:
      return "Directory";
    case HostileKind::SYMLINK:
      return "Symlink";
    case HostileKind::SOCKET:
      return "Socket";
    case HostileKind::UNREADABLE:
      return "Unreadable";
  }
  return "Unknown";
}

// Creates the entry at `path`. A symbolic link points at `linkTarget` (best a sound file outside
// the store, so that following it would look like success); a directory holds a file, so it
// cannot be removed as an empty one; an unreadable file has mode 0000 and holds `content`.
inline void MakeHostileEntry(HostileKind kind, const std::string& path,
                             const std::string& linkTarget = "/dev/null",
                             const std::string& content = "not a bitmap") {
  auto fail = [&](const char* what) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
  };
  switch (kind) {
    case HostileKind::FIFO:
      if (::mkfifo(path.c_str(), 0600) != 0) fail("mkfifo");
      return;
    case HostileKind::DIRECTORY: {
      if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir");
      std::ofstream(path + "/inside") << "keep me";
      return;
    }
    case HostileKind::SYMLINK:
      if (::symlink(linkTarget.c_str(), path.c_str()) != 0) fail("symlink");
      return;
    case HostileKind::SOCKET: {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) fail("socket");
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
      if (bound != 0) fail("bind");
      return;
    }
    case HostileKind::UNREADABLE: {
      std::ofstream(path, std::ios::binary) << content;
      if (::chmod(path.c_str(), 0) != 0) fail("chmod");
      return;
    }
  }
}

// What an entry is: its type and inode, to check that it was left as it is.
struct EntryIdentity {
  mode_t type = 0;
  ino_t inode = 0;
  friend bool operator==(const EntryIdentity&, const EntryIdentity&) = default;
};

inline std::optional<EntryIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return EntryIdentity{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ino};
}

// Whether this process can read the entry as a regular file (root reads a file of mode 0000).
inline bool ReadableRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace kestrin::test
