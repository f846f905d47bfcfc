#pragma once

#include <optional>
#include <string>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon::tool {

// The mark of a job that is being stored: an empty file ".job-from-NNNNNNNNNN" in the store, the
// id of the job's first bitmap in ten digits. A job's process creates no other bitmaps and its
// server hands out ids in increasing order, so the mark names every page of the job: the bitmaps
// from that id on. The job takes the mark away once it is committed, or once it has released its
// pages (which removes them). A mark that a killed job left behind is found by the next start of
// a server on the store, which removes the pages it names before its recovery
// (RemoveUnfinishedJobs), so a job is all or nothing also when its process is killed.
inline constexpr const char* kJobMarkPrefix = ".job-from-";

// The first bitmap id that the bare name of a mark records; nothing for any other name.
std::optional<int> ParseJobMark(const std::string& name);

// A job's mark in its store. Thread-safe.
class JobMark {
 public:
  // Writes nothing until begin(). With sync, begin() and end() return once the directory entry
  // is on disk (or gone from it).
  JobMark(std::string storeDirectory, bool sync);
  JobMark(const JobMark&) = delete;
  JobMark& operator=(const JobMark&) = delete;

  // Marks the job from this bitmap on, or from the lowest id it was given: call it with each
  // new page before the page is stored (a call with a higher id than the mark's does nothing).
  // Throws std::runtime_error naming the mark's file.
  void begin(int bitmapId) EXCLUDES(mutex_);
  // Takes the mark away (nothing when none was made). Throws std::runtime_error naming the file.
  void end() EXCLUDES(mutex_);

 private:
  static std::string NameFor(int bitmapId);

  const std::string directory_;
  const bool sync_;
  Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);  // the mark's bare name, once made
  int from_ GUARDED_BY(mutex_) = 0;      // the id it names
};

// What RemoveUnfinishedJobs removed, and what it had to leave.
struct UnfinishedJobs {
  std::vector<int> removedIds;         // the pages removed, ascending
  std::vector<std::string> leftAlone;  // "NAME: cause" of entries it could not remove
};

// Removes the bitmap files that the job marks in the store name (readable regular files only: any
// other entry under a bitmap's name is left alone and said so), then the marks. A crash in between
// leaves the mark, so the next start removes the rest. REQUIRES: the caller holds the store's
// lock and no server has recovered the store yet.
UnfinishedJobs RemoveUnfinishedJobs(const std::string& storeDirectory, bool sync);

// "the 3 pages (bitmaps 4 to 6) of a job that did not end were removed", and the entries left
// alone; empty when nothing was found.
std::string DescribeRemovedJobs(const UnfinishedJobs& removed);

}  // namespace kestrin::dovrel::quon::tool
