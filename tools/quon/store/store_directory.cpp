/*
 * Classifies a store path from the kinds of its entries, and probes a file lock without waiting
 * for it. The two functions share no state and can be called in either order.
 */
#include "store/store_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "storage/store_listing.h"

namespace kestrin::dovrel::quon::tool {

StoreState CheckStoreDirectory(const std::string& directory, bool mustExist) {
  struct stat info {};
  // stat follows links, so a link to a directory passes. A missing path is the one failure here
  // that can be an answer instead of an error.
  if (::stat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      if (mustExist) throw std::runtime_error("no store at " + directory + ": no such directory");
      return StoreState::MISSING;
    }
    throw std::runtime_error("cannot reach the store " + directory + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(directory + " is not a directory");
  bool ours = false;
  std::string foreign;
  std::vector<StoreEntryName> entries;
  try {
    entries = ListStoreEntries(directory);
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot list the store " + directory + ": " + e.code().message());
  }
  for (const StoreEntryName& entry : entries) {
    const StoreEntryKind kind = entry.what.kind;
    // One lock or bitmap entry makes the directory a store whatever else lies in it: notes.txt
    // beside a bitmap file gives STORE, while notes.txt alone is refused below.
    if (kind == StoreEntryKind::LOCK || kind == StoreEntryKind::BITMAP) {
      ours = true;
    } else if (kind == StoreEntryKind::STRAY && entry.name[0] != '.' && foreign.empty()) {
      foreign = entry.name;
    }
  }
  if (!ours && !foreign.empty()) {
    throw std::runtime_error(directory + " is not a quon store: it holds other files ('" + foreign +
                             "') and no store lock or bitmap file");
  }
  return ours ? StoreState::STORE : StoreState::EMPTY;
}

bool LockHeldElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // LOCK_NB makes flock fail at once instead of waiting; failures other than EWOULDBLOCK count as
  // not held.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // closing lets go of a lock the probe took
  return held;
}

}  // namespace kestrin::dovrel::quon::tool
