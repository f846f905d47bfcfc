#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "job_mark_file.h"
#include "storage/job_mark.h"

namespace kestrin::dovrel::quon {

class DirectorySync;

// The state of one JobMark (storage/job_mark.h): its file in the store, the bitmaps it names, and
// the storage that gives those bitmaps' commits the pending bit.
//
// Invariants: name_ is empty until the first add() has written the mark; from then until
// commit() or end() fd_ is the mark's open file and end_ its length; order_ holds each id of
// named_ once, in the order they were named; over_ is set by commit() and end().
// Lock order: mutex_ before the storage's mutex (setPending, and the commits of the pages' held
// stores, which run with mutex_ held); the record sync runs with no lock.
class JobMark::Impl {
 public:
  // Takes over directoryFd (the store directory, open); sync: the store's syncWrites.
  Impl(std::weak_ptr<DirectoryBitmapStorage> storage, std::string directory, int directoryFd,
       bool sync);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void add(int bitmapId) EXCLUDES(mutex_);
  void commit() EXCLUDES(mutex_);
  void end() EXCLUDES(mutex_);

 private:
  friend class JobMark;

  std::string path() const EXCLUDES(mutex_);
  std::shared_ptr<DirectoryBitmapStorage> liveStorage() const;
  // Writes the mark, naming its first bitmap, under a temporary name, and renames it in.
  void create(int firstBitmapId) REQUIRES(mutex_);
  // Removes the mark (only the file this job wrote) and closes it.
  void removeMark() REQUIRES(mutex_);
  void observe(Step step, int bitmapId);

  const std::weak_ptr<DirectoryBitmapStorage> storage_;
  const std::string directory_;
  const int directoryFd_;
  const bool sync_;
  StepObserver observer_;  // set before the first add(), read only after
  mutable Mutex mutex_;
  std::atomic<int> fd_{-1};  // written under mutex_; read by the record sync without it
  jobmark::Nonce nonce_ GUARDED_BY(mutex_){};
  std::string name_ GUARDED_BY(mutex_);
  std::size_t end_ GUARDED_BY(mutex_) = 0;
  std::unordered_set<int> named_ GUARDED_BY(mutex_);
  std::vector<int> order_ GUARDED_BY(mutex_);
  bool over_ GUARDED_BY(mutex_) = false;
  // Concurrent adds share one data sync of the records written before it began (a group
  // commit, as the directory's syncs are shared).
  std::shared_ptr<DirectorySync> recordSync_;
};

}  // namespace kestrin::dovrel::quon
