/*
 * Judges a job's mark, clears the pending bit of pages, and removes a mark. An inspection goes
 * from the entry through its name, link count and length to its decoded records, and ends at the
 * first failed test with a cause. Only a mark without a commit record is also held against the
 * pages on disk. The device and inode noted there are what a later removal compares.
 */
#include "job_mark_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "file_ops.h"
#include "job_mark_file.h"
#include "storage/bitmap_file_name.h"
#include "storage/store_entry.h"

namespace kestrin::dovrel::quon::jobmark {

namespace {

using State = JobMarkState::State;

// Changes only the state and the cause, so what the inspection had filled in by then, such as the
// ids or the inode, still reaches the caller.
InspectedMark Unproven(InspectedMark mark, std::string cause) {
  mark.state.state = State::UNPROVEN;
  mark.state.cause = std::move(cause);
  return mark;
}

// The first bitmap the mark names whose file is a committed page: a regular file without the
// pending bit. A missing page (released, or never stored) and an entry that is no regular file
// (which no start touches) do not count.
std::optional<int> CommittedPageNamed(int directoryFd, const std::vector<int>& bitmapIds) {
  for (int id : bitmapIds) {
    struct stat status {};
    if (::fstatat(directoryFd, BitmapFileName(id).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISREG(status.st_mode) && !IsPendingPage(status)) return id;
  }
  return std::nullopt;
}

}  // namespace

InspectedMark InspectMark(int directoryFd, const std::string& name) {
  InspectedMark mark;
  mark.state.name = name;
  OpenedStoreEntry opened = OpenStoreEntry(directoryFd, name);
  if (opened.fd < 0) {
    mark.gone = opened.missing;
    return Unproven(mark, opened.cause);
  }
  fileops::FileDescriptor fd(opened.fd);
  const std::optional<Nonce> nonce = ParseMarkName(name);
  if (!nonce) {
    return Unproven(mark, name.rfind(".job-from-", 0) == 0
                              ? "the mark form of an earlier version, which proves nothing"
                              : "its name is not a job mark's (.job- and 32 hex digits)");
  }
  // Noted before the content is judged, so a mark refused further down still carries the identity
  // that RemoveMark compares; one refused above keeps zeros.
  mark.device = opened.status.st_dev;
  mark.inode = opened.status.st_ino;
  if (opened.status.st_nlink != 1) {
    return Unproven(mark, "it has " + std::to_string(opened.status.st_nlink) +
                              " links, and a job's mark has one name");
  }
  const auto length = static_cast<std::size_t>(opened.status.st_size);
  // Bounds the allocation below: the limit is 32 + 16 * 1048576 = 16777248 bytes.
  if (length > kMaxMarkBytes) return Unproven(mark, "it is longer than any job's mark");
  std::vector<std::uint8_t> content(length);
  try {
    fileops::ReadFully(fd.get(), 0, content.data(), content.size(), name);
  } catch (const std::system_error& e) {
    return Unproven(mark, std::string("not readable: ") + e.what());
  }
  DecodedMark decoded = DecodeMark(content.data(), content.size(), *nonce);
  if (!decoded.error.empty()) return Unproven(mark, decoded.error);
  mark.readable = true;
  mark.committed = decoded.committed;
  mark.state.bitmapIds = std::move(decoded.bitmapIds);
  // The commit record settles it alone: the pages are not looked at, and may still carry the
  // pending bit.
  if (mark.committed) {
    mark.state.state = State::COMMITTED;
    return mark;
  }
  // A named page without the pending bit contradicts an unfinished job. With ids 3 and 5, where 3
  // is missing and 5 is a regular file without the bit, the cause names 5.
  if (const auto committed = CommittedPageNamed(directoryFd, mark.state.bitmapIds)) {
    mark.namesCommittedPage = true;
    return Unproven(
        mark, "it names bitmap " + std::to_string(*committed) + ", a page that a job committed");
  }
  mark.state.state = State::UNFINISHED;
  return mark;
}

std::vector<int> ClearPendingBits(int directoryFd, const std::string& directory,
                                  const std::vector<int>& bitmapIds, bool sync,
                                  const std::function<void(int)>& cleared) {
  std::vector<int> done;
  for (int id : bitmapIds) {
    OpenedStoreEntry opened = OpenStoreEntry(directoryFd, BitmapFileName(id));
    if (opened.fd < 0) continue;
    fileops::FileDescriptor fd(opened.fd);
    if (!IsPendingPage(opened.status)) continue;
    // The mask drops the file type and the pending bit and keeps the other mode bits. An id
    // repeated in the list no longer shows the bit the second time, so it is returned once.
    if (::fchmod(fd.get(), opened.status.st_mode & 07777 & ~kPendingPageBit) != 0) {
      fileops::ThrowErrno("commit the page", directory + "/" + BitmapFileName(id));
    }
    done.push_back(id);
    if (cleared) cleared(id);
  }
  if (!sync) return done;
  // Opens each file again by name, so the first pass need not keep descriptors; a file gone by now
  // is skipped.
  for (int id : done) {
    const std::string path = directory + "/" + BitmapFileName(id);
    fileops::FileDescriptor fd =
        fileops::OpenInDirectoryIfExists(directoryFd, BitmapFileName(id), path, O_RDONLY);
    if (fd.valid()) fileops::SyncFile(fd.get(), path);
  }
  return done;
}

bool RemoveMark(int directoryFd, const std::string& directory, const std::string& name,
                dev_t device, ino_t inode) {
  struct stat status {};
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_dev != device || status.st_ino != inode) {
    return false;
  }
  if (::unlinkat(directoryFd, name.c_str(), 0) != 0) {
    // The entry vanished after the comparison, which counts as gone, not as a failure.
    if (errno == ENOENT) return false;
    fileops::ThrowErrno("remove the job's mark", directory + "/" + name);
  }
  return true;
}

}  // namespace kestrin::dovrel::quon::jobmark
