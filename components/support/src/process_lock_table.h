#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "interfaces/thread_annotations.h"
#include "support/i_scoped_named_mutex.h"

namespace kestrin::dovrel::quon {

class LockFile;

// The named mutexes this process holds, so that every holder of one name shares one lock file
// hold: the first acquire() takes the lock, the last returned handle to go gives it up.
//
// The key is the canonical runtime directory and the name. An entry stays in the table until
// its lock file is closed; an acquire() that finds an entry whose last handle has just gone
// waits for that, so it never mistakes its own process's lock for another's.
// After fork() the child forgets the holds it inherited: they belong to the parent.
// Thread-safe. Instance() lives until the process ends.
class ProcessLockTable {
 public:
  static ProcessLockTable& Instance();

  // Shares this process's hold of the mutex or takes it (LockFile::Acquire, which throws when
  // another process holds it).
  std::shared_ptr<IScopedNamedMutex> acquire(const std::string& runtimeDirectory,
                                             const std::string& name) EXCLUDES(mutex_);

  ProcessLockTable(const ProcessLockTable&) = delete;
  ProcessLockTable& operator=(const ProcessLockTable&) = delete;

 private:
  class Hold;
  ProcessLockTable() = default;
  void giveUp(Hold* hold) EXCLUDES(mutex_);

  struct Entry {
    Hold* hold;
    std::weak_ptr<IScopedNamedMutex> shared;
  };

  Mutex mutex_;
  CondVar givenUp_;
  pid_t process_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, Entry> holds_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::dovrel::quon
