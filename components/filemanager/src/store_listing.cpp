#include "store_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "storage/bitmap_file_name.h"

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
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      skipped(path, std::strerror(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0) {
      skipped(path, S_ISREG(st.st_mode) ? "not readable" : "not a regular file");
      continue;
    }
    if (index++ < from) continue;
    if (batch.size() == batchSize) {
      if (!sink(batch, false)) return;
      batch.clear();
    }
    double time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    batch.emplace_back(index - 1, std::move(path), time);
  }
  sink(batch, true);
}

}  // namespace kestrin::iface::filemanageri
