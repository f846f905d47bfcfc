#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ao/i_active_object.h"
#include "call_log.h"
#include "fake_services.h"
#include "fake_store.h"
#include "format/i_bitmap_format.h"
#include "quon_admin/quon_admin.h"
#include "storage/i_bitmap_storage.h"
#include "support/i_connector.h"
#include "support/i_scoped_named_mutex.h"
#include "support/i_shared_memory_handle.h"
#include "wem/recording_sink.h"

namespace quon_test {

using kestrin::dovrel::quon::QuonAdmin;
using kestrin::iface::quoni::IBitmap;
using kestrin::platform::ScopedOverride;

// A server on recording test doubles: an in-memory store and format, heap "shared memory", a
// recording administration server, file manager, named mutex and connector ("rip1"); real
// active objects. Every report and trace (level 3) is recorded in `sink`.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest();
  ~ServerTest() override;

  // A new server, registered and connected to storage and (when ipc) the administration server.
  void start(bool ipc = true);
  // Disconnects (waiting for the callback) and unregisters the server, and drops it.
  void stop();
  // stop(), then start() with fresh doubles of the administration server and the file manager
  // and an empty call log and sink, for tests that run a table of cases on new servers.
  void restart();
  // Waits until the server's active object has run every task posted so far.
  void drain();
  // Keeps the server's active object busy until the returned function is called.
  std::function<void()> holdServerThread();

  // Makes a new bitmap with `size` bytes of opaque data.
  std::shared_ptr<IBitmap> create(int size, int* bitmapId = nullptr);
  // Makes a bitmap and stores `size` bytes through shared memory, byte i being (seed + i).
  std::shared_ptr<IBitmap> createStored(int size, unsigned char seed, int* bitmapId = nullptr);
  unsigned char* address(const kestrin::iface::quoni::BitmapData& data);

  int fatalCount(const std::string& message) const;
  int traceCount(const std::string& message) const;
  QuonAdmin::Status status() { return server->status(); }

  CallLog log;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<FakeSharedMemory> memory;
  std::shared_ptr<FakeTolmi> tolmi;
  std::shared_ptr<FakeFileManager> fileManager;
  std::string ripUnitId = "rip1";
  kestrin::wem::RecordingSink sink;
  std::shared_ptr<QuonAdmin> server;

 private:
  class RecordingFactory;
  int previousTraceLevel_;
  std::shared_ptr<RecordingFactory> factory_;
  ScopedOverride<kestrin::dovrel::quon::IBitmapStorage::Factory> storageOverride_;
  ScopedOverride<kestrin::dovrel::quon::IBitmapFormat::Factory> formatOverride_;
  ScopedOverride<std::shared_ptr<ISharedMemoryHandle::Service>> memoryOverride_;
  ScopedOverride<kestrin::dovrel::quon::IScopedNamedMutex::Factory> mutexOverride_;
  ScopedOverride<kestrin::dovrel::quon::IConnector::Handle> connectorOverride_;
  ScopedOverride<ITolmiServer::Factory> tolmiOverride_;
  ScopedOverride<kestrin::iface::ao::IObjectFactory::Handle> factoryOverride_;
};

}  // namespace quon_test
