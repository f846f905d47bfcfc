/*
 * Swaps the server's storage, format, shared memory, mutex, connector and administration providers
 * for fakes that share one call log, then drives a real server through its life cycle. The
 * constructor installs the replacements before a server exists, start() obtains and connects one,
 * and stop() disconnects, unregisters and drops it. Active objects stay real but are made through
 * a recording factory, so drain() and holdServerThread() can find the server's own thread by name
 * and post tasks to it. The remaining helpers create bitmaps through the server and count recorded
 * messages.
 */
#include "server_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "quon_bitmap/bitmap_lock.h"
#include "wem/wem.h"

namespace quon_test {

using kestrin::iface::ao::IActiveObject;
using kestrin::iface::ao::IObjectFactory;

// Makes real active objects and remembers the last one of each name.
class ServerTest::RecordingFactory : public IObjectFactory {
 public:
  explicit RecordingFactory(Handle real) : real_(std::move(real)) {}
  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override {
    std::shared_ptr<IActiveObject> object = real_->createActiveObject(name);
    std::lock_guard<std::mutex> lock(mutex_);
    // A later object of the same name replaces the earlier one, so after a restart find() yields
    // the new server's object.
    made_[name] = object;
    return object;
  }
  std::shared_ptr<IActiveObject> find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives null for a name never created, and also once the object has been destroyed.
    return made_[name].lock();
  }

 private:
  Handle real_;
  std::mutex mutex_;
  // Weak, so that recording an object does not keep it alive after its server is gone.
  std::map<std::string, std::weak_ptr<IActiveObject>> made_;
};

// factory_ must fetch the real factory before factoryOverride_ replaces the provider, otherwise it
// would wrap itself; the declaration order in the class ensures this.
ServerTest::ServerTest()
    : store(std::make_shared<FakeStore>(log)),
      memory(std::make_shared<FakeSharedMemory>(log)),
      tolmi(std::make_shared<FakeTolmi>(log)),
      fileManager(std::make_shared<FakeFileManager>(log)),
      previousTraceLevel_(kestrin::wem::traceLevel()),
      factory_(std::make_shared<RecordingFactory>(IObjectFactory::GetObjectFactory())),
      storageOverride_(kestrin::dovrel::quon::IBitmapStorage::Provider(),
                       [this](auto) -> std::shared_ptr<kestrin::dovrel::quon::IBitmapStorage> {
                         log.add("GetStorage()");
                         return std::make_shared<FakeStorage>(store);
                       }),
      formatOverride_(kestrin::dovrel::quon::IBitmapFormat::Provider(),
                      [this](auto) -> std::shared_ptr<kestrin::dovrel::quon::IBitmapFormat> {
                        return std::make_shared<FakeFormat>(store);
                      }),
      memoryOverride_(ISharedMemoryHandle::Provider(), memory),
      mutexOverride_(kestrin::dovrel::quon::IScopedNamedMutex::Provider(),
                     [this](const char* name) { return MakeFakeNamedMutex(log, name); }),
      connectorOverride_(kestrin::dovrel::quon::IConnector::Provider(),
                         MakeFakeConnector(ripUnitId)),
      tolmiOverride_(ITolmiServer::Provider(),
                     [this]() -> std::shared_ptr<ITolmiServer> { return tolmi; }),
      factoryOverride_(IObjectFactory::Provider(), factory_) {
  kestrin::wem::setTraceLevel(3);
  kestrin::wem::setStandardErrorSink(false);
}

ServerTest::~ServerTest() {
  if (server) stop();
  // Each registered connection ends when its decrement limiter goes, which may be on the timer
  // thread after the disconnect called back: wait for that, so no double calls into a gone log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With two registrations logged and one disconnect, this keeps polling until the second
  // disconnect is logged or the deadline passes.
  while (log.count("disconnect()") < log.count("registerClient(") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kestrin::wem::setTraceLevel(previousTraceLevel_);
  kestrin::wem::setStandardErrorSink(true);
}

void ServerTest::start(bool ipc) {
  server =
      std::dynamic_pointer_cast<QuonAdmin>(kestrin::dovrel::quon::IQuonServer::GetBitmapServer());
  ASSERT_TRUE(server);
  server->registerServer(fileManager);
  server->connectToStorage();
  if (ipc) server->connectToIpcServers();
}

void ServerTest::stop() {
  // Without an administration connection the disconnect is skipped, and the server is only
  // unregistered and dropped.
  if (status().administrationConnected) {
    std::promise<void> done;
    server->disconnectFromStorageAndIpcServers([&done] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the disconnect did not call back";
  }
  server->unregisterServer();
  server.reset();
}

// The store and shared memory are kept, so stored bitmaps survive. The new tolmi reaches the next
// server because the override's lambda reads the member at each call.
void ServerTest::restart() {
  if (server) stop();
  tolmi = std::make_shared<FakeTolmi>(log);
  fileManager = std::make_shared<FakeFileManager>(log);
  // Cleared only after stop(), so the old server's shutdown entries do not show up in the next
  // case.
  log.clear();
  sink.clear();
  start();
}

void ServerTest::drain() {
  std::shared_ptr<IActiveObject> object = factory_->find("quonAdmin");
  ASSERT_TRUE(object);
  std::promise<void> ran;
  // The marker task completes the promise when its turn comes, which shows that the tasks queued
  // ahead of it were taken first.
  object->post([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

std::function<void()> ServerTest::holdServerThread() {
  std::shared_ptr<IActiveObject> object = factory_->find("quonAdmin");
  auto started = std::make_shared<std::promise<void>>();
  // Shared ownership lets the returned function outlive this call and be copied. It may be called
  // only once, since a second set_value throws.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  object->post([started, released] {
    started->set_value();
    released.wait();
  });
  // Returning only after the task has begun guarantees that whatever the test posts next finds the
  // thread already occupied.
  started->get_future().wait();
  return [release] { release->set_value(); };
}

std::shared_ptr<IBitmap> ServerTest::create(int size, int* bitmapId) {
  BitmapInfo info;
  info.setSize(size);
  int id = 0;
  std::string unit;
  std::shared_ptr<IBitmap> bitmap = server->createBitmap(info, id, unit);
  if (bitmapId) *bitmapId = id;
  return bitmap;
}

std::shared_ptr<IBitmap> ServerTest::createStored(int size, unsigned char seed, int* bitmapId) {
  std::shared_ptr<IBitmap> bitmap = create(size, bitmapId);
  kestrin::iface::quoni::BitmapData data = bitmap->open(OpenMode::WRITE);
  unsigned char* bytes = address(data);
  // The cast wraps modulo 256: with seed 250, byte 5 is 255 and byte 6 is 0.
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  bitmap->close();
  return bitmap;
}

unsigned char* ServerTest::address(const kestrin::iface::quoni::BitmapData& data) {
  // BitmapData carries an offset rather than a pointer, so the fake memory has to translate it.
  return memory->addressOf(data.getOffset());
}

int ServerTest::fatalCount(const std::string& message) const {
  int count = 0;
  // Only an exact match of the whole text counts, not a substring.
  for (const auto& entry : sink.fatals()) count += entry.message == message ? 1 : 0;
  return count;
}

int ServerTest::traceCount(const std::string& message) const {
  int count = 0;
  for (const std::string& text : sink.traceMessages()) count += text == message ? 1 : 0;
  return count;
}

}  // namespace quon_test
