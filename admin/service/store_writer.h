#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "stores/admin_store.h"

namespace kestrin::admin {

// Applies the administration's changes to its store on a thread of its own, in the order they
// were submitted, all that wait in one transaction: no caller waits for the database while it
// holds a lock, and many changes share one commit. A caller that must not go on before its
// changes are stored passes a callback.
//
// Thread-safe. Its mutex is a leaf: callbacks run on the writer thread with no lock held.
class StoreWriter {
 public:
  // Runs once the changes are stored (error empty) or failed to be (error names the cause).
  using Stored = std::function<void(const std::string& error)>;

  StoreWriter(IAdminStore& store, std::function<void(const std::string&)> log);
  // Stores what waits, then ends the thread.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Queues the changes after every change submitted before. An empty list with a callback runs
  // the callback once everything submitted before is stored. Never runs the callback on the
  // calling thread, so the caller may hold a lock that the callback takes.
  void submit(StoreChanges changes, Stored stored = {}) EXCLUDES(mutex_);
  // Stores what waits and ends the thread. Submissions after it are dropped (their callbacks do
  // not run): the owner stops the writer last, when nothing submits any more.
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  IAdminStore& store_;
  const std::function<void(const std::string&)> log_;
  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar ready_;
  StoreChanges changes_ GUARDED_BY(mutex_);
  std::vector<Stored> waiting_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kestrin::admin
