#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_log.h"
#include "filemanager/i_filemanager.h"
#include "support/i_connector.h"
#include "support/i_scoped_named_mutex.h"
#include "support/i_shared_memory_handle.h"
#include "tolmi/i_tolmi_server.h"

namespace quon_test {

using kestrin::dovrel::quon::ISharedMemoryHandle;
using kestrin::iface::filemanageri::IFilemanager;
using kestrin::iface::filemanageri::IFileRecoveryListener;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::FileInfo;
using kestrin::iface::quoni::OpenMode;
using kestrin::iface::tolmi::BitmapIdData;
using kestrin::iface::tolmi::ITolmiClient;
using kestrin::iface::tolmi::ITolmiConnection;
using kestrin::iface::tolmi::ITolmiServer;

// Shared memory from the heap: every block is its own allocation, offsets count up. A capacity
// makes the memory "full". Records init, term, allocate and release. Thread-safe.
class FakeSharedMemory : public ISharedMemoryHandle::Service {
 public:
  explicit FakeSharedMemory(CallLog& log) : log_(log) {}
  void init() override;
  void term() override;
  std::shared_ptr<ISharedMemoryHandle> createHandle() override;

  void setCapacity(long long bytes);
  long long inUse();
  // The address of the block at this offset.
  unsigned char* addressOf(int offset);
  CallLog& log() { return log_; }

  std::mutex mutex;
  long long capacity = 1LL << 40;        // guarded by mutex
  long long used = 0;                    // guarded by mutex
  int nextOffset = 0;                    // guarded by mutex
  std::map<int, unsigned char*> blocks;  // by offset, guarded by mutex

 private:
  CallLog& log_;
};

// A named mutex that only records its name.
std::shared_ptr<kestrin::dovrel::quon::IScopedNamedMutex> MakeFakeNamedMutex(CallLog& log,
                                                                             const char* name);
// A connector for the given RIP unit id.
std::shared_ptr<kestrin::dovrel::quon::IConnector> MakeFakeConnector(std::string ripUnitId);

// A recording administration server and connection. attachRemote answers `remoteInfo` (with
// the asked id and unit), openRemote answers `remoteFile`, getRemoteRoot answers `root`.
// Calls of the registered client face can be made through client().
class FakeTolmi : public ITolmiServer,
                  public ITolmiConnection,
                  public std::enable_shared_from_this<FakeTolmi> {
 public:
  explicit FakeTolmi(CallLog& log) : log_(log) {}

  std::shared_ptr<ITolmiConnection> registerClient(const std::string& ripUnitId,
                                                   std::shared_ptr<ITolmiClient> client) override;
  void disconnect() override;
  bool bitmapCreated(int bitmapId, const std::string& ripUnitId) override;
  bool sendBitmapList(const std::vector<BitmapIdData>& bitmapList, bool last) override;
  bool sendDecrements(const std::vector<BitmapIdData>& bitmapList) override;
  BitmapInfo attachRemote(int bitmapId, const std::string& ripUnitId) override;
  FileInfo openRemote(int bitmapId, const std::string& ripUnitId, OpenMode mode) override;
  bool closeRemote(int bitmapId, const std::string& ripUnitId) override;
  bool releaseRemote(int bitmapId, const std::string& ripUnitId) override;
  std::string getRemoteRoot(const std::string& ripUnitId) override;

  std::shared_ptr<ITolmiClient> client();
  // Every list batch and decrement batch received, in order.
  std::vector<std::pair<std::vector<BitmapIdData>, bool>> bitmapLists();
  std::vector<std::vector<BitmapIdData>> decrements();
  // Waits until the final bitmap-list batch has arrived.
  bool waitForLastBitmapList();
  bool waitForDecrements(std::size_t records);

  std::mutex mutex;
  BitmapInfo remoteInfo;  // guarded by mutex
  FileInfo remoteFile;    // guarded by mutex
  std::string root = "X:/unit2";
  bool unknownRemoteBitmap = false;      // attachRemote throws NoSuchBitmap
  bool failDisconnect = false;           // disconnect throws "disconnect failed", guarded by mutex
  std::function<void()> onAttachRemote;  // runs inside attachRemote, without the fake's lock

 private:
  CallLog& log_;
  std::condition_variable changed_;
  std::weak_ptr<ITolmiClient> client_;
  std::vector<std::pair<std::vector<BitmapIdData>, bool>> lists_;
  std::vector<std::vector<BitmapIdData>> decrements_;
};

// A file manager that keeps the listeners it is given.
class FakeFileManager : public IFilemanager {
 public:
  explicit FakeFileManager(CallLog& log) : log_(log) {}
  void addRecoveryListener(std::shared_ptr<IFileRecoveryListener> listener) override;
  std::shared_ptr<IFileRecoveryListener> listener();
  bool waitForListener();

 private:
  CallLog& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<IFileRecoveryListener> listener_;
};

}  // namespace quon_test
