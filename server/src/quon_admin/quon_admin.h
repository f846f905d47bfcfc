#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ao/i_active_object.h"
#include "filemanager/i_filemanager.h"
#include "interfaces/thread_annotations.h"
#include "quon/i_quon_server.h"
#include "quon_bitmap/bitmap_lock.h"
#include "quoni/i_quon.h"
#include "statistics/statistics.h"
#include "storage/i_bitmap_storage.h"
#include "support/i_scoped_named_mutex.h"
#include "tolmi/i_tolmi_server.h"

namespace kestrin::limiter {
template <typename T>
class MessageLimiter;
}

namespace kestrin::dovrel::quon {

class QuonBitmap;
class VerifySet;
struct VerifyEntry;

// An entry of the bitmap table.
struct BitmapEntry {
  std::weak_ptr<QuonBitmap> bitmap;  // the live local handle, if there is one
  bool persistent = false;           // the bitmap outlives the release of its handles
};

// A copy of what a QuonAdmin holds, for diagnostics and tests.
struct ServerStatus {
  int attachedCount = 0;
  int lastBitmapId = 0;
  int memoryInUse = 0;
  std::size_t bitmapCount = 0;
  std::size_t remotelyAttachedCount = 0;
  bool storageConnected = false;
  bool administrationConnected = false;
};

// The bitmap manager server of one RIP unit: the object behind every face that clients, the
// administration server and the file manager call, and the owner of the handles on every
// outside service, the bitmap table and the server's active object "quonAdmin".
//
// Locks:
//  - `mutex` (recursive) guards the fields below, except `memoryInUse` (guarded by the handles'
//    process-wide bitmapMutex: every caller of setMemoryUsage holds it) and
//    `remotelyAttachedBitmaps` (guarded by `remoteMutex`).
//  - `remoteMutex` and `handleMutex` are leaves: nothing else is taken, and no handle is called
//    or dropped, while one of them is held.
//  - Order: `mutex` before the decrement limiter's lock. No path takes `mutex` while holding the
//    handles' bitmapMutex.
//  - The removal of a released bitmap's file runs with `mutex` released (`removals` names the
//    ids meanwhile).
//  - The handle fields (storage, fileManager, the administration connection, the limiter,
//    ownRipUnitId) change only in the lifecycle operations, which the owner calls from its
//    control thread in order, and when the last release completes a waiting disconnect. Tasks on
//    the active object read them without `mutex`; the scheduled disconnect runs on that thread.
// Callbacks to the owner always run after `mutex` has been released.
//
// Bodies, one file per concern: quon_admin_lifecycle.cpp (construction, the registry, IQuonServer,
// status), quon_admin_bitmap_table.cpp (IQuon, release, memory, verification),
// quon_admin_persistency.cpp (set and clear persistency), quon_admin_recovery.cpp (the file
// manager's faces), quon_admin_remote_access.cpp (ITolmiClient's remote calls, remote handles).
class QuonAdmin : public IQuonServer,
                  public iface::tolmi::ITolmiClient,
                  public iface::quoni::IQuon,
                  public iface::filemanageri::IFileRecoveryListener,
                  public iface::filemanageri::IFilesRecoveredListener,
                  public std::enable_shared_from_this<QuonAdmin> {
 public:
  using BitmapIdData = iface::tolmi::BitmapIdData;

  // Made only inside a shared handle (GetBitmapServer or std::make_shared).
  QuonAdmin();
  ~QuonAdmin() override;
  QuonAdmin(const QuonAdmin&) = delete;
  QuonAdmin& operator=(const QuonAdmin&) = delete;

  // IQuonServer: called by the owner from its control thread, in order.
  void registerServer(std::shared_ptr<iface::filemanageri::IFilemanager> fileManager) override;
  void unregisterServer() override;
  void connectToStorage() override;
  void connectToIpcServers() override;
  void startFileRecovery(const std::function<void()>& onRecovered) override;
  void disconnectFromStorageAndIpcServers(const std::function<void()>& onDisconnected) override;

  // ITolmiClient: called by the administration server on its threads.
  void setBitmapPersistency(int bitmapId, const std::string& ripUnitId) override;
  void setBitmapListPersistency(const std::vector<BitmapIdData>& bitmapList) override;
  void clearBitmapPersistency(int bitmapId, const std::string& ripUnitId) override;
  void clearBitmapListPersistency(const std::vector<BitmapIdData>& bitmapList) override;
  iface::quoni::BitmapInfo attachBitmap(int bitmapId, const std::string& ripUnitId) override;
  iface::quoni::FileInfo openBitmap(int bitmapId, const std::string& ripUnitId,
                                    iface::quoni::OpenMode mode) override;
  void closeBitmap(int bitmapId, const std::string& ripUnitId) override;
  void releaseBitmap(int bitmapId, const std::string& ripUnitId) override;
  // What each change did, with no report for a bitmap that already is as asked or does not
  // exist: the networked administration server takes these answers as the truth. Cleared
  // bitmaps without a handle are removed as clearBitmapListPersistency removes them.
  std::vector<iface::tolmi::PersistencyOutcome> changeBitmapListPersistency(
      const std::vector<BitmapIdData>& bitmapList, bool persistent) override;
  std::optional<iface::quoni::FileInfo> openBitmapForReadingNow(
      int bitmapId, const std::string& ripUnitId) override;

  // IQuon: called by client threads.
  std::shared_ptr<iface::quoni::IBitmap> attach(int bitmapId,
                                                const std::string& ripUnitId) override;
  std::shared_ptr<iface::quoni::IBitmap> createBitmap(const iface::quoni::BitmapInfo& info,
                                                      int& bitmapId,
                                                      std::string& ripUnitId) override;
  std::string getRipUnitId() override;

  // File manager listener faces: called on the file manager's threads.
  void recoveryStarted(std::shared_ptr<iface::filemanageri::IFileRecovery> recovery) override;
  void filesRecovered(const std::vector<iface::filemanageri::RecoveredFile>& files, bool validate,
                      bool last) override;

  // The registered server, or an empty handle (reported) when none is registered.
  static std::shared_ptr<QuonAdmin> GetAdmin();
  // The registered server's storage: empty while it is not connected, and (reported) when no
  // server is registered.
  static std::shared_ptr<IBitmapStorage> GetStorage();

  // Told by a QuonBitmap's destructor. hasData is false for a new bitmap that never stored content.
  // The file of a released non-persistent bitmap is removed with `mutex` released; the release
  // counts as attached until the removal has finished.
  void bitmapReleased(int bitmapId, bool hasData);
  // Books a change of the shared memory held by bitmap windows.
  // REQUIRES: the handles' bitmapMutex held.
  void setMemoryUsage(int diff) REQUIRES(bitmapMutex);

  // Called by a RemoteQuonBitmap: its calls through the administration connection.
  iface::quoni::FileInfo openRemoteBitmap(int bitmapId, const std::string& ripUnitId,
                                          iface::quoni::OpenMode mode);
  void closeRemoteBitmap(int bitmapId, const std::string& ripUnitId);
  void releaseRemoteBitmap(int bitmapId, const std::string& ripUnitId);

  // What the server holds, for diagnostics and tests. Thread-safe.
  using Status = ServerStatus;
  Status status();
  // The table and memory as the statistics show them (the table source of registerServer).
  // Thread-safe.
  statistics::TableState tableState();
  std::optional<BitmapEntry> findEntry(int bitmapId);

  static constexpr int memoryLimit = kServerMemoryLimit;
  static constexpr double verificationWindow = 8.0;
  static constexpr std::size_t bitmapListBatchSize = 1000;

 private:
  bool isOwnRipUnit(const std::string& ripUnitId) const REQUIRES(mutex);
  // Runs a completion callback of the owner; an empty or failing one is reported.
  static void runCallback(const std::function<void()>& callback);
  // Checks the stored bitmap through one open of its file.
  bool verifyBitmap(int bitmapId) REQUIRES(mutex);
  // Removes a released bitmap's stored file, releasing `mutex` for the disk work (taken again
  // before it returns). REQUIRES: the entry already erased from `bitmaps`.
  void removeReleasedFile(int bitmapId) REQUIRES(mutex);
  bool clearPersistency(int bitmapId, const std::string& ripUnitId);
  // Posts the task that tells the administration server of removed bitmaps and removes their
  // files.
  void removeCleared(std::vector<int> removed);
  void scheduledDisconnectFromStorageAndIpcServers(const std::function<void()>& callback);
  void updateVerifySet(const iface::filemanageri::RecoveredFile& file, int bitmapId, bool validate)
      REQUIRES(mutex);
  void checkVerifySet(bool validate) REQUIRES(mutex);
  // Per entry: a slot shared by the entries of one bitmap id, -1 where `bitmaps` lacks the id.
  std::vector<int> slotsInTable(const std::vector<VerifyEntry>& entries) REQUIRES(mutex);
  void finishRecovery(bool validate);
  void addDecrements(const std::vector<int>& bitmapIds);
  std::shared_ptr<IBitmapStorage> storageForRemoval();
  // A copy of the handle kept for the administration server, or empty.
  std::shared_ptr<iface::quoni::IBitmap> remotelyAttached(int bitmapId) EXCLUDES(remoteMutex);
  void setStorage(std::shared_ptr<IBitmapStorage> next) REQUIRES(mutex);
  std::shared_ptr<IBitmapStorage> currentStorage() EXCLUDES(handleMutex);
  std::shared_ptr<iface::tolmi::ITolmiConnection> currentConnection() EXCLUDES(mutex);

  std::shared_ptr<iface::filemanageri::IFilemanager> fileManager GUARDED_BY(mutex);
  std::shared_ptr<iface::tolmi::ITolmiServer> tolmiServer GUARDED_BY(mutex);
  std::string ownRipUnitId GUARDED_BY(mutex);
  const std::shared_ptr<iface::ao::IActiveObject> activeObject;
  std::shared_ptr<iface::tolmi::ITolmiConnection> tolmiConnection GUARDED_BY(mutex);
  std::shared_ptr<IBitmapStorage> storage GUARDED_BY(handleMutex);
  std::map<int, BitmapEntry> bitmaps GUARDED_BY(mutex);
  // Released bitmaps whose files are being removed outside `mutex`: a recovered listing of one
  // of them does not enter the table.
  std::set<int> removals GUARDED_BY(mutex);
  std::map<int, std::shared_ptr<iface::quoni::IBitmap>> remotelyAttachedBitmaps
      GUARDED_BY(remoteMutex);
  int lastBitmapId GUARDED_BY(mutex) = 0;
  RecursiveMutex mutex;
  int memoryInUse GUARDED_BY(bitmapMutex) = 0;
  int attachedCount GUARDED_BY(mutex) = 0;
  std::shared_ptr<IScopedNamedMutex> namedMutex;
  // The recovery and the disconnect each keep their own completion callback, so that neither
  // can run or replace the other's.
  std::function<void()> recoveryCallback GUARDED_BY(mutex);
  std::optional<std::function<void()>> disconnectCallback GUARDED_BY(mutex);
  std::unique_ptr<VerifySet> verifySet GUARDED_BY(mutex);
  double newestFileTime GUARDED_BY(mutex) = 0.0;
  std::shared_ptr<limiter::MessageLimiter<BitmapIdData>> decrementLimiter GUARDED_BY(mutex);

  // Leaf locks: `storage` is read by bitmap handles without `mutex`; `remotelyAttachedBitmaps`
  // is used by the administration server's threads.
  Mutex handleMutex;
  Mutex remoteMutex;
  // Where remote calls are counted (with no lock held); taken once, when the server is made.
  const std::shared_ptr<statistics::IStatistics> stats = statistics::IStatistics::GetStatistics();
};

}  // namespace kestrin::dovrel::quon
