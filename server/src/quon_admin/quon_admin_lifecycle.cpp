// The server object: construction, the registry, registration, and the connections to the
// storage and to the administration server with their orderly end.

#include <algorithm>

#include "common/report.h"
#include "interfaces/message_limiter.h"
#include "quon_admin/decrement_sender.h"
#include "quon_admin/quon_admin.h"
#include "quon_admin/verify_set.h"
#include "support/i_connector.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {

using iface::tolmi::BitmapIdData;

namespace {

// The registered server; changes only in registerServer and unregisterServer.
Mutex registryMutex;
// Holds a strong reference, so a registered server stays alive until unregisterServer swaps it
// out, even if its owner lets go of it.
std::shared_ptr<QuonAdmin> serverRegistry GUARDED_BY(registryMutex);

// Returns a copy of the pointer, so the caller's server survives an unregistration that happens
// after the lock is released.
std::shared_ptr<QuonAdmin> registeredServer() {
  Locked lock(registryMutex);
  return serverRegistry;
}

}  // namespace

// Each call makes a new, unregistered server. GetAdmin and GetStorage find it only after
// registerServer.
std::shared_ptr<IQuonServer> IQuonServer::GetBitmapServer() {
  return std::make_shared<QuonAdmin>();
}

QuonAdmin::QuonAdmin()
    : activeObject(iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("quonAdmin")),
      namedMutex(IScopedNamedMutex::CreateScopedNamedMutex("QUON_MUTEX")) {
  QUON_TRACE(2, "QuonAdmin constructor");
}

QuonAdmin::~QuonAdmin() = default;

std::shared_ptr<QuonAdmin> QuonAdmin::GetAdmin() {
  std::shared_ptr<QuonAdmin> admin = registeredServer();
  if (!admin) QUON_REPORT("Quon is not registered.");
  return admin;
}

std::shared_ptr<IBitmapStorage> QuonAdmin::GetStorage() {
  std::shared_ptr<QuonAdmin> admin = registeredServer();
  if (!admin) {
    QUON_REPORT("Quon is not registered.");
    return nullptr;
  }
  return admin->currentStorage();
}

std::shared_ptr<IBitmapStorage> QuonAdmin::currentStorage() {
  Locked lock(handleMutex);
  return storage;
}

// The old storage is swapped into a local declared outside the locked block. If this was its last
// reference, its destructor runs after handleMutex is free.
void QuonAdmin::setStorage(std::shared_ptr<IBitmapStorage> next) {
  std::shared_ptr<IBitmapStorage> previous;
  {
    Locked lock(handleMutex);
    previous = std::exchange(storage, std::move(next));
  }
}

std::shared_ptr<iface::tolmi::ITolmiConnection> QuonAdmin::currentConnection() {
  Locked lock(mutex);
  return tolmiConnection;
}

// The server must already be owned by a shared_ptr, because shared_from_this supplies the
// reference that goes into the registry. A server that was registered before is reported and
// replaced; its reference is dropped on return, outside registryMutex.
void QuonAdmin::registerServer(std::shared_ptr<iface::filemanageri::IFilemanager> manager) {
  if (registeredServer()) QUON_REPORT("A server is already registered.");
  {
    Locked lock(mutex);
    fileManager = std::move(manager);
  }
  ISharedMemoryHandle::init();
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  std::shared_ptr<QuonAdmin> replaced;
  {
    Locked lock(registryMutex);
    replaced = std::exchange(serverRegistry, self);
  }
  RegisterServer(self);
  // The statistics get a weak reference, so their table source does not keep the server alive.
  // Once the server is gone the source yields nullopt.
  std::weak_ptr<QuonAdmin> weak = self;
  stats->setTableSource([weak]() -> std::optional<statistics::TableState> {
    std::shared_ptr<QuonAdmin> admin = weak.lock();
    if (!admin) return std::nullopt;
    return admin->tableState();
  });
}

// Bitmaps that are still attached are reported but do not stop the shutdown. With count 1 the text
// reads "There is still 1 bitmap attached, please release it"; with 3 it reads "There are still 3
// bitmaps attached, please release them".
void QuonAdmin::unregisterServer() {
  int count = status().attachedCount;
  if (count != 0) {
    bool plural = count > 1;
    QUON_REPORT("There %s still %d %s attached, please release %s before shutting down the server",
                plural ? "are" : "is", count, plural ? "bitmaps" : "bitmap",
                plural ? "them" : "it");
  }
  UnregisterServer();
  stats->setTableSource(nullptr);
  // Declared at function level so that the registry's reference lasts until the function returns.
  // The last steps still use a member, which must not be destroyed under them.
  std::shared_ptr<QuonAdmin> dropped;
  {
    Locked lock(registryMutex);
    dropped.swap(serverRegistry);
  }
  ISharedMemoryHandle::term();
  namedMutex.reset();
}

// Needs the file manager that registerServer stores. With lastBitmapId 12 and a highest taken id
// of 40 in the store, lastBitmapId becomes 40; a store whose highest id is 9 leaves it at 12.
// handleMutex is taken inside mutex here, so code that holds handleMutex must not go on to take
// mutex.
void QuonAdmin::connectToStorage() {
  Locked lock(mutex);
  if (currentStorage()) QUON_REPORT("Already connected to storage.");
  QUON_TRACE(2, "Connecting to storage.");
  std::shared_ptr<IBitmapStorage> store = IBitmapStorage::GetStorage(fileManager);
  // No new bitmap gets a name that something in the store holds already, recovered or not.
  if (store) lastBitmapId = std::max(lastBitmapId, store->getHighestTakenBitmapId());
  setStorage(std::move(store));
  QUON_TRACE(2, "done");
}

void QuonAdmin::connectToIpcServers() {
  Locked lock(mutex);
  {
    IConnector::Handle connector = IConnector::GetConnector();
    // Set before registerClient, which passes it on. The persistency calls and attachBitmap
    // compare incoming unit ids with it.
    ownRipUnitId = connector->getLocalUnit()->getLocalRipUnitId();
  }
  tolmiServer = iface::tolmi::ITolmiServer::Connect();
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  tolmiConnection = tolmiServer->registerClient(ownRipUnitId, self);
  auto sender = std::make_shared<DecrementSender>(tolmiConnection);
  // The limiter's callback holds self while the server holds the limiter, a cycle of references
  // that keeps both alive. The disconnect breaks it by taking decrementLimiter out of the server.
  decrementLimiter = std::make_shared<limiter::LimiterSendingList<BitmapIdData>>(
      "DecrementLimiter", 1000,
      [self, sender](const std::vector<BitmapIdData>& batch) { sender->send(batch); });
}

// The callback is stored before the task is posted, so that it is in place when finishRecovery
// takes it out and posts its call.
void QuonAdmin::startFileRecovery(const std::function<void()>& onRecovered) {
  {
    Locked lock(mutex);
    recoveryCallback = onRecovered;
  }
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  activeObject->post([this, self] {
    std::shared_ptr<iface::filemanageri::IFilemanager> manager;
    {
      Locked lock(mutex);
      manager = fileManager;
    }
    if (!manager) {
      QUON_REPORT("No file manager to recover files from: the server is not registered.");
      return;
    }
    manager->addRecoveryListener(self);
  });
}

// Returns at once; the work runs as a task of the active object. The captured self keeps the
// server alive until that task has run.
void QuonAdmin::disconnectFromStorageAndIpcServers(const std::function<void()>& onDisconnected) {
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  activeObject->post([this, self, onDisconnected] {
    scheduledDisconnectFromStorageAndIpcServers(onDisconnected);
  });
}

void QuonAdmin::scheduledDisconnectFromStorageAndIpcServers(const std::function<void()>& callback) {
  Locked lock(mutex);
  // Emptying the members first makes a later addDecrements return early and lets currentConnection
  // give null, while the locals keep both objects usable for the final flush.
  std::shared_ptr<limiter::MessageLimiter<BitmapIdData>> limiter =
      std::exchange(decrementLimiter, nullptr);
  std::shared_ptr<iface::tolmi::ITolmiConnection> connection =
      std::exchange(tolmiConnection, nullptr);
  tolmiServer.reset();
  if (limiter) {
    // The final flush sends on the connection, which ends when the limiter is gone.
    limiter->sendMessagesNow();
    limiter.reset();
  } else if (connection) {
    DisconnectReporting(*connection);
  } else {
    QUON_REPORT("Already disconnected from the administration server.");
  }
  connection.reset();

  if (!currentStorage()) QUON_REPORT("Already disconnected from storage.");
  // With bitmaps still attached, the storage and the file manager stay in place and the callback
  // is kept for later. The connection to the administration server has already ended by then.
  if (attachedCount > 0) {
    QUON_TRACE(2, "Waiting until no bitmaps are attached [count=%d].", attachedCount);
    disconnectCallback = callback;
    return;
  }
  QUON_TRACE(2, "Disconnecting from storage.");
  setStorage(nullptr);
  fileManager.reset();
  // The owner's callback runs without mutex, so it can call back into the server, and it finds the
  // storage already disconnected.
  lock.unlock();
  runCallback(callback);
}

// Standard exceptions from the owner are reported here and do not reach the task that runs the
// callback. The empty check comes first because calling an empty std::function throws.
void QuonAdmin::runCallback(const std::function<void()>& callback) {
  if (!callback) {
    QUON_REPORT("No callback was given to tell the owner.");
    return;
  }
  try {
    callback();
  } catch (const std::exception& e) {
    QUON_REPORT("The owner's callback failed: %s", e.what());
  }
}

// The locks are taken one after another, never nested, so no lock order arises between them. The
// price is that the values can stem from slightly different moments.
QuonAdmin::Status QuonAdmin::status() {
  Status result;
  {
    Locked lock(mutex);
    result.attachedCount = attachedCount;
    result.lastBitmapId = lastBitmapId;
    result.bitmapCount = bitmaps.size();
    result.administrationConnected = tolmiConnection != nullptr;
  }
  {
    Locked lock(bitmapMutex);
    result.memoryInUse = memoryInUse;
  }
  {
    Locked lock(remoteMutex);
    result.remotelyAttachedCount = remotelyAttachedBitmaps.size();
  }
  result.storageConnected = currentStorage() != nullptr;
  return result;
}

statistics::TableState QuonAdmin::tableState() {
  statistics::TableState table;
  {
    Locked lock(mutex);
    table.bitmaps.reserve(bitmaps.size());
    for (const auto& [bitmapId, entry] : bitmaps) {
      table.bitmaps.push_back({bitmapId, entry.persistent, !entry.bitmap.expired()});
    }
  }
  // Called after the block above has released mutex, since status takes it again. A bitmap added
  // in between can therefore be missing from the list and still be counted.
  const Status now = status();
  table.attachedCount = now.attachedCount;
  table.remotelyAttached = now.remotelyAttachedCount;
  table.memoryInUse = now.memoryInUse;
  table.memoryLimit = memoryLimit;
  table.storageConnected = now.storageConnected;
  table.administrationConnected = now.administrationConnected;
  return table;
}

// Returns a copy, which stays valid without mutex but does not follow later changes of the table.
std::optional<BitmapEntry> QuonAdmin::findEntry(int bitmapId) {
  Locked lock(mutex);
  auto found = bitmaps.find(bitmapId);
  if (found == bitmaps.end()) return std::nullopt;
  return found->second;
}

}  // namespace kestrin::dovrel::quon
