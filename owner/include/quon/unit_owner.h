#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "quon/filemanager/directory_file_manager.h"
#include "quon/i_quon_server.h"
#include "quon/quoni/i_quon.h"
#include "quon/storage/job_mark.h"
#include "quon/support/shared_memory_view.h"

namespace kestrin::dovrel::quon {

class IBitmapStorage;

// How long the owner waits for the server's callbacks.
struct UnitOwnerDeadlines {
  // A recovery lists the whole store and checks its recent files after an unorderly end.
  std::chrono::milliseconds recovery = std::chrono::minutes(10);
  // A disconnect waits until every bitmap of this unit is released.
  std::chrono::milliseconds disconnect = std::chrono::seconds(60);
};

// The owner of the bitmap manager server of one RIP unit: its start and its end in the order
// IQuonServer asks of an owner, on the store of the settings in force.
//
// Start (the constructor): registerServer with a new DirectoryFileManager of the store,
// connectToStorage, then the jobs that did not end (the storage's finishUnfinishedJobs: the pages
// of a job that was killed before its commit are removed, storage/job_mark.h), then
// connectToIpcServers, startFileRecovery; it returns once the recovery has called back, with the
// registered IQuon and a mapping of the shared bitmap memory at hand. A
// start that fails, or whose recovery does not call back within its deadline, undoes in reverse
// order what it did (disconnect, unregister) and throws; the store then keeps the file manager's
// marker, so the next start validates it.
//
// End (stop): disconnectFromStorageAndIpcServers, and once that has called back,
// unregisterServer and, for an orderly end, the file manager's shutdown, which removes the
// marker. An unorderly end leaves the store as a killed process leaves it.
//
// The settings must be installed before the start and kept while the server runs. One owner
// per process at a time (the server holds "QUON_MUTEX"). The file manager writes its marker
// into the store before the storage takes the store's lock; a program that must leave a store
// another server holds untouched opens the storage first (IBitmapStorage::GetStorage) and keeps
// it until after stop().
//
// Threads: construct, stop and destroy on one control thread, never in a callback of the server
// (they run on the server's thread, which the waits need). The accessors may be used from any
// thread until stop() is called (and again after a stop() that threw); the object itself is not
// synchronised.
class UnitOwner {
 public:
  // Starts a new server (GetBitmapServer). Inline, so that the program's own link decides which
  // server that is: libquon.so, or in the project's tests the server's objects.
  explicit UnitOwner(UnitOwnerDeadlines deadlines = {})
      : UnitOwner(IQuonServer::GetBitmapServer(), deadlines) {}
  // Starts `server`, made by GetBitmapServer and not registered yet. Throws
  // std::invalid_argument for an empty server, std::runtime_error (std::system_error from the
  // services) naming the store for a failed start or a recovery past its deadline.
  explicit UnitOwner(std::shared_ptr<IQuonServer> server, UnitOwnerDeadlines deadlines = {});
  // Stops in order when stop() was never called; completes a stop that failed if the server
  // has called back since, without waiting. Never throws.
  ~UnitOwner();
  UnitOwner(const UnitOwner&) = delete;
  UnitOwner& operator=(const UnitOwner&) = delete;

  // Ends the server in order (see above). Throws std::runtime_error naming the store when the
  // disconnect does not call back within its deadline; the server then stays registered, the
  // store keeps its marker, and a later stop() waits again for the same disconnect (release the
  // handles first). Does nothing once a stop has completed.
  // REQUIRES: every handle obtained through quon() has been released, or will be before the
  // deadline.
  void stop(bool orderly = true);

  // A new job's mark on the store: name each bitmap of the job with it before the bitmap is
  // stored, make the pages persistent, then commit it (storage/job_mark.h); a job killed before
  // its commit leaves no page after the next start. Throws std::runtime_error naming the store.
  // REQUIRES: no stop() has completed; the mark is committed or ended before stop().
  std::unique_ptr<JobMark> beginJob() const;

  // REQUIRES for the four accessors below: no stop() has completed.
  const std::shared_ptr<IQuonServer>& server() const { return server_; }
  const std::shared_ptr<iface::filemanageri::DirectoryFileManager>& fileManager() const {
    return fileManager_;
  }
  // The registered client face (IQuon::GetServer()).
  iface::quoni::IQuon& quon() const { return *quon_; }
  // This process's mapping of the shared bitmap memory (READ_WRITE), where the offsets of
  // BitmapData lie. Throws std::logic_error when the shared-memory service in force has no
  // real segment (a replacement installed for a test).
  const SharedMemoryView& memory() const;

  // The store directory, resolved (symbolic links followed). Valid after stop() too.
  const std::string& storeDirectory() const { return storeDirectory_; }
  // True when the earlier run on the store did not end in order, so the recovery validated the
  // recent files. Valid after stop() too.
  bool recoveryValidated() const { return recoveryValidated_; }
  // What the start did with the marks of jobs that did not end (DescribeRemovedJobs says it in
  // words). Valid after stop() too.
  const UnfinishedJobs& unfinishedJobs() const { return unfinishedJobs_; }

 private:
  // How far the start came, so that an end undoes exactly that.
  enum class Stage { NONE, REGISTERED, STORAGE_CONNECTED, RUNNING, STOPPED };

  void start();
  // Asks for the disconnect when the storage is connected and waits at most `deadline` for it;
  // then unregisters and releases. False when the disconnect has not called back.
  bool end(bool orderly, std::chrono::milliseconds deadline);
  void release();

  const UnitOwnerDeadlines deadlines_;
  Stage stage_ = Stage::NONE;
  std::shared_ptr<IQuonServer> server_;
  std::shared_ptr<iface::filemanageri::DirectoryFileManager> fileManager_;
  std::shared_ptr<IBitmapStorage> storage_;  // the server's storage, for the jobs' marks
  std::shared_ptr<iface::quoni::IQuon> quon_;
  std::unique_ptr<SharedMemoryView> memory_;
  std::string storeDirectory_;
  bool recoveryValidated_ = false;
  UnfinishedJobs unfinishedJobs_;
  // Valid once the disconnect was asked for; a stop that failed left it waiting.
  std::shared_future<void> disconnected_;
  bool orderlyEnd_ = true;  // what the waiting stop asked for
};

}  // namespace kestrin::dovrel::quon
