/*
 * Settles the jobs whose marks remain in a store directory, and separately reads such marks
 * without changing the store. The settling pass inspects the marks in name order, gathers the
 * bitmaps that committed marks name, finishes commits or removes pending pages mark by mark, and
 * removes the settled marks last. A pass that is cut short therefore still finds its marks and can
 * be repeated. What was done and what was left is collected in one result, which can be turned
 * into a text.
 */
#include "unfinished_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

#include "file_ops.h"
#include "job_mark_check.h"
#include "storage/bitmap_file_name.h"
#include "storage/store_entry.h"
#include "storage/store_listing.h"

namespace kestrin::dovrel::quon {

namespace {

using jobmark::InspectedMark;
using State = JobMarkState::State;

std::vector<InspectedMark> InspectMarks(int directoryFd, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::vector<InspectedMark> marks;
  for (const std::string& name : names) marks.push_back(jobmark::InspectMark(directoryFd, name));
  return marks;
}

// Removes the bitmap's file when it is a pending page; the cause when something else is left
// under its name.
std::optional<std::string> RemovePendingPage(int directoryFd, int bitmapId, bool* removed) {
  const std::string name = BitmapFileName(bitmapId);
  struct stat status {};
  *removed = false;
  // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a symbolic link under the name is reported
  // as not a regular file instead of being judged by its target.
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing file is no cause to report, and `removed` stays false, so a repeated pass does not
    // count a page that an earlier one removed.
    if (errno == ENOENT) return std::nullopt;
    return name + ": " + std::strerror(errno);
  }
  if (!S_ISREG(status.st_mode))
    return name + ": not a regular file: " + DescribeFileKind(status.st_mode);
  if (!IsPendingPage(status)) return name + ": a committed page";
  // A file that vanished after the fstatat counts as removed, since its name is free either way.
  if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return name + ": " + std::strerror(errno);
  }
  *removed = true;
  return std::nullopt;
}

std::string Pages(const std::vector<int>& ids) {
  // Runs of consecutive ids as "2 to 4", the runs separated by ", ".
  std::string list;
  // For {2, 3, 4, 7} the first round ends with last = 2, writes "2 to 4" and sets i to 3, where 7
  // stands alone: "2 to 4, 7". The ids must be ascending for runs to be found; a duplicate starts
  // a new run.
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t last = i;
    while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
    if (!list.empty()) list += ", ";
    list += std::to_string(ids[i]);
    if (last > i) list += " to " + std::to_string(ids[last]);
    i = last + 1;
  }
  return ids.size() == 1 ? "the 1 page (bitmap " + list + ")"
                         : "the " + std::to_string(ids.size()) + " pages (bitmaps " + list + ")";
}

}  // namespace

UnfinishedJobs FinishUnfinishedJobs(int directoryFd, const std::string& directory,
                                    const std::vector<std::string>& markNames, bool sync) {
  UnfinishedJobs jobs;
  const std::vector<InspectedMark> marks = InspectMarks(directoryFd, markNames);
  // Whatever a readable mark with a commit record names is kept, proven or not: keeping is the
  // side a doubt takes.
  std::set<int> committed;
  for (const InspectedMark& mark : marks) {
    if (mark.readable && mark.committed) {
      committed.insert(mark.state.bitmapIds.begin(), mark.state.bitmapIds.end());
    }
  }
  // Pointers into `marks`, which is const and never resized, so they stay valid until the removal
  // loop below.
  std::vector<const InspectedMark*> done;
  for (const InspectedMark& mark : marks) {
    if (mark.state.state == State::COMMITTED) {
      const std::vector<int> cleared =
          jobmark::ClearPendingBits(directoryFd, directory, mark.state.bitmapIds, sync);
      jobs.committedIds.insert(jobs.committedIds.end(), cleared.begin(), cleared.end());
      done.push_back(&mark);
    } else if (mark.state.state == State::UNFINISHED) {
      for (int id : mark.state.bitmapIds) {
        // The set was filled from all marks before this loop, so a committed mark that sorts after
        // this one still protects the bitmaps they share.
        if (committed.count(id) != 0) continue;
        bool removed = false;
        if (auto cause = RemovePendingPage(directoryFd, id, &removed)) {
          jobs.leftAlone.push_back(*cause);
        } else if (removed) {
          jobs.removedIds.push_back(id);
        }
      }
      done.push_back(&mark);
    } else if (!mark.gone) {
      // Reached for a mark in neither of the two states that still exists; one found gone at its
      // inspection is passed over without a report.
      jobs.unprovenMarks.push_back(mark.state.name + ": " + mark.state.cause);
    }
  }
  // The pages are gone from the disk before their marks are.
  if (sync && !jobs.removedIds.empty()) fileops::SyncDirectory(directory);
  bool removedMarks = false;
  for (const InspectedMark* mark : done) {
    try {
      // RemoveMark stands left of the || so that it runs for each mark; with the operands swapped,
      // the first removal would short-circuit the later calls.
      removedMarks = jobmark::RemoveMark(directoryFd, directory, mark->state.name, mark->device,
                                         mark->inode) ||
                     removedMarks;
    } catch (const std::system_error& e) {
      // A mark left in place names pages that are gone or committed now: it removes nothing.
      jobs.leftAlone.push_back(mark->state.name + ": " + e.what());
    }
  }
  if (sync && removedMarks) fileops::SyncDirectory(directory);
  // The ids were gathered mark by mark, and Pages folds only ascending neighbours into ranges.
  std::sort(jobs.removedIds.begin(), jobs.removedIds.end());
  std::sort(jobs.committedIds.begin(), jobs.committedIds.end());
  std::sort(jobs.leftAlone.begin(), jobs.leftAlone.end());
  return jobs;
}

// Joins one part per outcome with "; ". The text is empty when nothing was removed, finished, left
// alone or unproven, so a caller can test it for something to tell.
std::string DescribeRemovedJobs(const UnfinishedJobs& jobs) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  const auto& ids = jobs.removedIds;
  if (!ids.empty()) {
    add(Pages(ids) + " of a job that did not end " +
        (ids.size() == 1 ? "was removed" : "were removed"));
  }
  if (!jobs.committedIds.empty()) {
    add("the commit of " + Pages(jobs.committedIds) + " of a committed job was finished");
  }
  for (const std::string& entry : jobs.leftAlone)
    add("left alone in a job that did not end: " + entry);
  for (const std::string& mark : jobs.unprovenMarks) {
    add("a job's mark that does not prove itself was left alone, and removed nothing: " + mark);
  }
  return text;
}

std::vector<JobMarkState> ReadJobMarks(const std::string& directory) {
  std::vector<std::string> names;
  for (const StoreEntryName& entry : ListStoreEntries(directory)) {
    if (entry.what.kind == StoreEntryKind::JOB_MARK) names.push_back(entry.name);
  }
  return ReadJobMarks(directory, names);
}

std::vector<JobMarkState> ReadJobMarks(const std::string& directory,
                                       const std::vector<std::string>& markNames) {
  std::vector<JobMarkState> states;
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) fileops::ThrowErrno("open the store", directory);
  fileops::FileDescriptor owned(directoryFd);
  for (const InspectedMark& listed : InspectMarks(directoryFd, markNames)) {
    // A copy, because the listed mark is const here and the state may be replaced by a later read
    // and is moved out at the end.
    InspectedMark mark = listed;
    // A live job may commit between the read of its mark and the look at its pages; a mark
    // that changed meanwhile is read again.
    for (int again = 0; again < 3 && mark.namesCommittedPage; ++again) {
      // At most three further reads; after them the last result is taken as it is. A mark that has
      // gone by then is omitted from the states.
      mark = jobmark::InspectMark(directoryFd, listed.state.name);
    }
    if (!mark.gone) states.push_back(std::move(mark.state));
  }
  return states;
}

}  // namespace kestrin::dovrel::quon
