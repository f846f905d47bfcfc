#include "store_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "storage/bitmap_file_name.h"
#include "storage/store_entry.h"

namespace kestrin::iface::filemanageri {

namespace {

// The store's own files: the lock, the running marker, temporary and staging files.
bool ownFile(const std::string& name) {
  return name.empty() || name.front() == '.' || name == "LOCK" || name == "running";
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void ListStore(const std::string& directory, int from, std::size_t batchSize,
               const SkipReport& skipped, const BatchSink& sink) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(directory.c_str()));
  if (!dir) throw std::system_error(errno, std::generic_category(), "list the store " + directory);
  const int dirFd = ::dirfd(dir.get());
  const uid_t effectiveUid = ::geteuid();
  std::vector<RecoveredFile> batch;
  batch.reserve(batchSize);
  int index = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(), "list the store " + directory);
      }
      break;
    }
    std::string name = entry->d_name;
    if (ownFile(name)) continue;
    std::string path = directory + "/" + name;
    if (!dovrel::quon::ParseBitmapFileName(name)) {
      skipped(path, "not a bitmap file of the store");
      continue;
    }
    // Readable is what the kernel's access check says (root reads a file of mode 0000), asked
    // without an open, so a FIFO is never opened and a file costs no open and close here.
    dovrel::quon::OpenedStoreEntry opened =
        dovrel::quon::CheckStoreEntry(dirFd, entry->d_name, effectiveUid);
    if (!opened.cause.empty()) {
      if (!opened.missing) skipped(path, opened.cause);
      continue;
    }
    const struct stat& st = opened.status;
    if (index++ < from) continue;
    if (batch.size() == batchSize) {
      if (!sink(batch, false)) return;
      batch.clear();
    }
    double time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    batch.emplace_back(index - 1, std::move(path), time, true);
  }
  sink(batch, true);
}

}  // namespace kestrin::iface::filemanageri
