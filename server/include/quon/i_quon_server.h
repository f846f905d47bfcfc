#pragma once

#include <functional>
#include <memory>

#include "quon/filemanager/i_filemanager.h"

#if defined(QUON_BUILDING_LIBRARY)
#define QUON_EXPORT __attribute__((visibility("default")))
#else
#define QUON_EXPORT
#endif

namespace kestrin::dovrel::quon {

// The shared memory that the bitmap windows of one server hold at most: a fixed limit of its
// memory accounting, which reports ("Too much memory in use") when the windows hold more. A
// client that opens windows on several threads keeps them within it.
inline constexpr int kServerMemoryLimit = 536870912;

// The bitmap manager server of one RIP unit, as its owner sees it.
//
// The owner calls, from one control thread and in this order: registerServer, connectToStorage,
// connectToIpcServers, startFileRecovery; clients then work through the registered IQuon; at the
// end disconnectFromStorageAndIpcServers, and once its callback has run, unregisterServer.
class IQuonServer {
 public:
  // A new server object (every call makes another one). Holds the system-wide mutex
  // "QUON_MUTEX" while it lives; throws std::runtime_error when another process holds it.
  QUON_EXPORT static std::shared_ptr<IQuonServer> GetBitmapServer();

  virtual void registerServer(std::shared_ptr<iface::filemanageri::IFilemanager> fileManager) = 0;
  virtual void unregisterServer() = 0;
  virtual void connectToStorage() = 0;
  virtual void connectToIpcServers() = 0;
  // onRecovered runs on the server's own thread once the recovered files are processed.
  virtual void startFileRecovery(const std::function<void()>& onRecovered) = 0;
  // Returns at once; onDisconnected runs once no local bitmap is attached any more.
  virtual void disconnectFromStorageAndIpcServers(const std::function<void()>& onDisconnected) = 0;
  virtual ~IQuonServer() = default;
};

}  // namespace kestrin::dovrel::quon
