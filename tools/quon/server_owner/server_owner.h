#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quon/unit_owner.h"
#include "quoni/i_quon.h"
#include "settings/settings.h"
#include "storage/i_bitmap_storage.h"
#include "storage/job_mark.h"
#include "support/shared_memory_view.h"

namespace kestrin::admin {
class AdminClient;
}  // namespace kestrin::admin

namespace kestrin::dovrel::quon::tool {

// What the file recovery brought back when the server started.
struct RecoveryOutcome {
  std::vector<int> bitmapIds;  // the bitmaps the server recovered (its list to the administration)
  int storedFiles = 0;         // readable bitmap files in the store before the start
  bool validated = false;      // the earlier run did not end in order: recent files were checked
  std::chrono::nanoseconds took{0};  // the start of the server, its file recovery included
  // Entries under bitmap names that the recovery skipped, and leftover temporary and staging
  // entries that the storage could not remove, all left as they are: their bare name and why (a
  // FIFO, a directory, a file this process cannot read, ...).
  std::vector<std::pair<std::string, std::string>> skipped;
  // What the start did with the marks of jobs that did not end (their command was killed): the
  // pages removed before the recovery, and the marks that do not prove themselves.
  UnfinishedJobs unfinishedJobs;
};

// The owner of the one bitmap manager server of this process: a UnitOwner, started after two
// checks that name a busy store or runtime directory: the server is created (it takes
// "QUON_MUTEX") and the store's storage opened (it takes the store's lock) before anything is
// written into the store. Then the pages of jobs that did not end are removed (job_mark.h), and
// the server recovers the store. shutdown() is the UnitOwner's orderly end, after which the storage
// is let go.
//
// The settings must be installed (Install) before construction. One owner per process at a time.
// Control thread only: construct, persist, clear and shutdown from one thread; clients use
// quon() and memory() from any thread in between.
class ServerOwner {
 public:
  // Throws BusyError when another running server holds the store or the runtime directory,
  // std::runtime_error for a missing path, a foreign store or a failed start.
  explicit ServerOwner(const Settings& settings);
  // Shuts down if shutdown() has not run; never throws.
  ~ServerOwner();
  ServerOwner(const ServerOwner&) = delete;
  ServerOwner& operator=(const ServerOwner&) = delete;

  iface::quoni::IQuon& quon() const { return owner_->quon(); }
  const std::string& ripUnitId() const { return ripUnitId_; }
  const std::string& storeDirectory() const { return owner_->storeDirectory(); }  // resolved
  const RecoveryOutcome& recovery() const { return recovery_; }
  // This client's mapping of the shared bitmap memory, where BitmapData offsets lie.
  const SharedMemoryView& memory() const { return owner_->memory(); }
  bool createdStore() const { return createdStore_; }
  // A new job's mark on the store (UnitOwner::beginJob).
  std::unique_ptr<JobMark> beginJob() const { return owner_->beginJob(); }

  // Asks the administration server (the embedded one, or the networked one of the settings'
  // adminAddress through its own commands) to make bitmaps of this unit persistent, or to clear
  // that (which removes those that no handle holds).
  void persist(const std::vector<int>& bitmapIds);
  void clear(const std::vector<int>& bitmapIds);

  // The orderly end. REQUIRES: every handle obtained through quon() has been released.
  // Throws std::runtime_error when the server does not disconnect within the deadline; the
  // store then keeps its marker, so the next start validates it.
  void shutdown();

 private:
  // The client of the networked administration server, made on first use.
  kestrin::admin::AdminClient& adminClient();

  bool networked_ = false;  // the administration server is a networked one (adminAddress)
  std::unique_ptr<kestrin::admin::AdminClient> adminClient_;
  std::string ripUnitId_;
  bool createdStore_ = false;
  std::shared_ptr<IBitmapStorage> storage_;  // keeps the store's lock until after the owner's end
  std::optional<UnitOwner> owner_;
  RecoveryOutcome recovery_;
};

// Tells on standard error what the start removed of jobs that did not end, if anything:
// "quon COMMAND: note: the 3 pages (bitmaps 4 to 6) of a job that did not end were removed".
void NoteUnfinishedJobs(const RecoveryOutcome& recovery, const std::string& command);

}  // namespace kestrin::dovrel::quon::tool
