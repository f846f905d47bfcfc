#include "store/job_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "storage/bitmap_file_name.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// Closes the descriptor at the end of the scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// With sync, the directory's entries are on disk when this returns.
void SyncDirectory(const std::string& directory, bool sync) {
  if (!sync) return;
  const Fd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) {
    throw std::runtime_error("cannot sync the store " + directory + ": " + ErrnoText(errno));
  }
}

std::vector<std::string> EntryNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    throw std::runtime_error("cannot list the store " + directory + ": " + ErrnoText(errno));
  }
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// Removes `name` of the directory if it is a regular file that this process may read (what a
// job wrote); the cause when it is left alone.
std::optional<std::string> RemoveRegularFile(int dirFd, const std::string& name) {
  struct stat status {};
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return ErrnoText(errno);
  }
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  if (::faccessat(dirFd, name.c_str(), R_OK, AT_EACCESS) != 0) return std::string("not readable");
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return ErrnoText(errno);
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseJobMark(const std::string& name) {
  const std::string prefix(kJobMarkPrefix);
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  // The digits are those of a bitmap file's name, which parses them strictly.
  std::string file = name.substr(prefix.size());
  file += kBitmapFileSuffix;
  const auto id = ParseBitmapFileName(file);
  if (!id || *id < 1) return std::nullopt;
  return id;
}

JobMark::JobMark(std::string storeDirectory, bool sync)
    : directory_(std::move(storeDirectory)), sync_(sync) {}

std::string JobMark::NameFor(int bitmapId) {
  const std::string file = BitmapFileName(bitmapId);
  std::string name(kJobMarkPrefix);
  name.append(file, 0, file.size() - kBitmapFileSuffix.size());
  return name;
}

void JobMark::begin(int bitmapId) {
  Locked lock(mutex_);
  if (!name_.empty() && bitmapId >= from_) return;
  const std::string name = NameFor(bitmapId);
  const std::string path = directory_ + "/" + name;
  if (name_.empty()) {
    const Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (fd.fd < 0) {
      throw std::runtime_error("cannot mark the job in the store: " + path + ": " +
                               ErrnoText(errno));
    }
  } else if (::rename((directory_ + "/" + name_).c_str(), path.c_str()) != 0) {
    // Threads that create pages at once may come in any order: the mark moves down.
    throw std::runtime_error("cannot mark the job in the store: " + path + ": " + ErrnoText(errno));
  }
  name_ = name;
  from_ = bitmapId;
  SyncDirectory(directory_, sync_);
}

void JobMark::end() {
  Locked lock(mutex_);
  if (name_.empty()) return;
  const std::string path = directory_ + "/" + name_;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove the job's mark " + path + ": " + ErrnoText(errno) +
                             "; the next start of a server on the store would remove the job");
  }
  name_.clear();
  SyncDirectory(directory_, sync_);
}

UnfinishedJobs RemoveUnfinishedJobs(const std::string& storeDirectory, bool sync) {
  UnfinishedJobs removed;
  const std::vector<std::string> names = EntryNames(storeDirectory);
  const Fd dir{::open(storeDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    throw std::runtime_error("cannot open the store " + storeDirectory + ": " + ErrnoText(errno));
  }
  // Only a regular file is a mark: a job makes nothing else.
  std::vector<std::string> marks;
  std::optional<int> first;
  for (const std::string& name : names) {
    const auto id = ParseJobMark(name);
    struct stat status {};
    if (!id || ::fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    marks.push_back(name);
    if (!first || *id < *first) first = id;
  }
  if (!first) return removed;
  for (const std::string& name : names) {
    const auto id = ParseBitmapFileName(name);
    if (!id || *id < *first) continue;
    if (auto cause = RemoveRegularFile(dir.fd, name)) {
      removed.leftAlone.push_back(name + ": " + *cause);
    } else {
      removed.removedIds.push_back(*id);
    }
  }
  std::sort(removed.removedIds.begin(), removed.removedIds.end());
  std::sort(removed.leftAlone.begin(), removed.leftAlone.end());
  // The pages are gone from the disk before their marks are.
  SyncDirectory(storeDirectory, sync && !removed.removedIds.empty());
  for (const std::string& name : marks) {
    // A mark left in place would remove the pages of later jobs at the next start: the start
    // fails instead.
    if (auto cause = RemoveRegularFile(dir.fd, name)) {
      throw std::runtime_error("cannot remove the mark of a job that did not end, " +
                               storeDirectory + "/" + name + ": " + *cause);
    }
  }
  SyncDirectory(storeDirectory, sync);
  return removed;
}

std::string DescribeRemovedJobs(const UnfinishedJobs& removed) {
  std::string text;
  const auto& ids = removed.removedIds;
  if (!ids.empty()) {
    // Runs of consecutive ids as "2 to 4", the runs separated by ", ".
    std::string list;
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t last = i;
      while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
      if (!list.empty()) list += ", ";
      list += std::to_string(ids[i]);
      if (last > i) list += " to " + std::to_string(ids[last]);
      i = last + 1;
    }
    text = ids.size() == 1 ? "the 1 page (bitmap " + list + ")"
                           : "the " + std::to_string(ids.size()) + " pages (bitmaps " + list + ")";
    text += " of a job that did not end ";
    text += ids.size() == 1 ? "was removed" : "were removed";
  }
  for (const std::string& entry : removed.leftAlone) {
    if (!text.empty()) text += "; ";
    text += "left alone in a job that did not end: ";
    text += entry;
  }
  return text;
}

}  // namespace kestrin::dovrel::quon::tool
