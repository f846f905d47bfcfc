/*
 * Lets all handles of one name in this process share a LockFile. The table keeps only a weak
 * reference, while the handles own the Hold through a shared_ptr whose deleter is giveUp().
 */
#include "process_lock_table.h"

#include <unistd.h>

#include <utility>

#include "lock_file.h"
#include "runtime_directory.h"

namespace kestrin::dovrel::quon {

// One taken lock file, shared by all in-process holders of the name.
class ProcessLockTable::Hold final : public IScopedNamedMutex {
 public:
  Hold(std::string tableKey, std::unique_ptr<LockFile> taken)
      : key(std::move(tableKey)), lockFile(std::move(taken)) {}
  const std::string key;
  const std::unique_ptr<LockFile> lockFile;
};

ProcessLockTable& ProcessLockTable::Instance() {
  static ProcessLockTable* table = new ProcessLockTable();  // holds may outlive static objects
  return *table;
}

std::shared_ptr<IScopedNamedMutex> ProcessLockTable::acquire(const std::string& runtimeDirectory,
                                                             const std::string& name) {
  const std::string key = CanonicalDirectory(runtimeDirectory) + "/" + name;
  Locked lock(mutex_);
  // Clearing drops raw and weak pointers only, so no inherited Hold is deleted here.
  if (process_ != ::getpid()) {
    holds_.clear();
    process_ = ::getpid();
  }
  // Searched afresh after each wait, since the wait releases mutex_ and other threads may change
  // the table.
  for (auto it = holds_.find(key); it != holds_.end(); it = holds_.find(key)) {
    if (auto shared = it->second.shared.lock()) return shared;
    givenUp_.wait(mutex_);
  }
  auto* hold = new Hold(key, LockFile::Acquire(runtimeDirectory, name));
  std::shared_ptr<IScopedNamedMutex> shared(hold, [this](Hold* last) { giveUp(last); });
  holds_[key] = Entry{hold, shared};
  return shared;
}

void ProcessLockTable::giveUp(Hold* hold) {
  {
    Locked lock(mutex_);
    // The pointer comparison spares a newer hold under the same key, as a forked child may have.
    if (auto it = holds_.find(hold->key); it != holds_.end() && it->second.hold == hold) {
      holds_.erase(it);
    }
    // Done under mutex_, so no acquire() finds the entry gone while the file is still locked.
    delete hold;  // closes the lock file, which gives up the lock
  }
  givenUp_.notifyAll();
}

}  // namespace kestrin::dovrel::quon
