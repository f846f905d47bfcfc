#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon {

class DirectoryBitmapStorage;

// A job makes its pages all or nothing: a job that is killed before its commit leaves no page
// after the next start, and no entry in the store, whatever its name, content, mode or links,
// makes a start remove a page that a job committed.
//
// How: while a job has not committed, every file the storage commits for one of its bitmaps
// carries the pending bit (kPendingPageBit, the sticky bit of the file's mode). The storage sets
// it on a file it is about to commit, only for a bitmap that a live job named; nothing else ever
// sets it (a file made by open(2), or by an earlier version of the store, never has it). The
// job's mark in the store, ".job-<nonce>", names each bitmap before anything of it is stored, in
// records bound to its nonce (which its name repeats). The commit appends a commit record, then
// clears the bit of every page it names, then removes the mark.
//
// A start (FinishUnfinishedJobs) removes a file only when (a) it is a regular file with the
// pending bit, (b) a mark that proves itself names it and has no commit record, and (c) no mark
// with a commit record names it. A mark proves itself when it is a regular file with one link,
// its name and header carry the same nonce, every record passes its check, and no bitmap it names
// is a committed page (a regular file without the bit). A mark with a commit record has its pages'
// bits cleared and is removed. Every other mark is left as it is and reported.
//
// Soundness: a committed page either has no pending bit (the commit cleared it, durably, before
// its mark went), or its mark with the commit record still exists and protects it (c). Adding an
// entry to the store cannot set the bit of an existing file, nor take a commit record away; so no
// added entry makes (a) and (c) hold for a committed page, whatever it claims. The mark's own
// proof decides only what is reported as a job and what as a forged mark. (A change of a bitmap
// file itself - its content or mode, also through a hard link to it - is not an added entry:
// whoever may make it may remove the file.)
inline constexpr mode_t kPendingPageBit = S_ISVTX;

// True for the status of a regular file that carries the pending bit.
inline bool IsPendingPage(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & kPendingPageBit) != 0;
}

// The mark of one job, made by the storage (IBitmapStorage::beginJob). Writes nothing until the
// first add(). With the store's syncWrites, each step is on the disk when it returns.
//
// Thread-safe: add() may be called from several threads at once; commit() and end() while no
// add() runs.
class JobMark {
 public:
  // The steps the mark takes on the disk, in order, for observeSteps.
  enum class Step {
    CREATED,          // the mark is in the store, naming the job's first bitmap
    NAMED,            // a further bitmap is named
    COMMIT_RECORDED,  // the commit record is written: the job is committed
    PAGE_COMMITTED,   // the pending bit of one page is cleared
    REMOVED,          // the mark is gone
  };
  using StepObserver = std::function<void(Step step, int bitmapId)>;

  // end() when neither commit() nor end() ran; never throws.
  ~JobMark();
  JobMark(const JobMark&) = delete;
  JobMark& operator=(const JobMark&) = delete;

  // Names a new bitmap of the job. Call it before anything of the bitmap is stored: from then on
  // every commit of its file carries the pending bit. Naming a bitmap again does nothing. Throws
  // std::runtime_error naming the mark, and std::logic_error after commit() or end().
  void add(int bitmapId);
  // Commits the job: from its return on (and once its commit record is on the disk, for a start
  // after a crash) no start removes its pages. First the stores of its pages that the storage
  // holds for a thumbnail (directory_bitmap_storage.h) are committed, so every page is on the
  // disk before the commit record. Does nothing for a job that named no bitmap, or once it ran.
  // Throws std::runtime_error naming what failed (a page whose store was lost: the job stays
  // uncommitted, end() then ends it); a commit record already written stays valid, and the next
  // start finishes the commit.
  // REQUIRES: every page that the job keeps is persistent, and no store of its pages is running.
  void commit();
  // Ends a job without a commit, once its handles are released (the server has removed what was
  // not persistent): the mark is taken away when none of its pages is left; a page that is left
  // (its held store committed first) keeps it, so the next start removes that page. Does nothing
  // after commit() or end().
  void end();

  // The mark's bare name in the store; empty before the first add().
  std::string name() const;
  // The bitmaps named, in the order they were named.
  std::vector<int> bitmapIds() const;
  // Calls `observer` after each step, on the thread that took it, for tests that end a process at
  // a chosen step. With the store's syncWrites, the mark's own steps are on the disk by then;
  // the cleared bits of the pages are once all are cleared, before the mark goes. Set it before
  // the first add().
  void observeSteps(StepObserver observer);

 private:
  friend class DirectoryBitmapStorage;
  class Impl;
  explicit JobMark(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a start did with the marks of jobs that did not end, and what it left.
struct UnfinishedJobs {
  std::vector<int> removedIds;         // pages of jobs that did not commit, removed; ascending
  std::vector<int> committedIds;       // pages of committed jobs whose commit the start finished
  std::vector<std::string> leftAlone;  // "NAME: cause": entries under a page's name, kept
  std::vector<std::string> unprovenMarks;  // "NAME: cause": marks that do not prove themselves
};

// "the 3 pages (bitmaps 4 to 6) of a job that did not end were removed", then the entries left
// alone and the marks that do not prove themselves; empty when nothing was found.
std::string DescribeRemovedJobs(const UnfinishedJobs& jobs);

// The mark of a job as a reader of the store finds it.
struct JobMarkState {
  enum class State {
    UNFINISHED,  // a job in progress, or killed: the next start removes its pending pages
    COMMITTED,   // a committed job whose commit has not finished: the next start finishes it
    UNPROVEN,    // not a job's mark: no start acts on it
  };
  std::string name;
  State state = State::UNPROVEN;
  std::vector<int> bitmapIds;  // the bitmaps it names (of a mark whose records could be read)
  std::string cause;           // why it is UNPROVEN
};

// Every job's mark of the store, sorted by name. Reads only (no lock, nothing changed), so it
// works beside a running server: a mark whose job commits while it is read is read again.
// Throws std::system_error naming the directory when it cannot be listed.
std::vector<JobMarkState> ReadJobMarks(const std::string& directory);
// The same for the entries under a mark's name that the caller's listing of the store found
// (storage/store_listing.h); a name that is gone by now is left out.
std::vector<JobMarkState> ReadJobMarks(const std::string& directory,
                                       const std::vector<std::string>& markNames);

}  // namespace kestrin::dovrel::quon
