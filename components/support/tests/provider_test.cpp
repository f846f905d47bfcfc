// The support service's statics forward to the installed providers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/service_slot.h"
#include "settings/settings.h"
#include "shared_memory_service.h"
#include "support/i_connector.h"
#include "support/i_scoped_named_mutex.h"
#include "support/i_shared_memory_handle.h"
#include "support/shared_bitmap_memory.h"

namespace kestrin::dovrel::quon {
namespace {

using platform::ScopedOverride;

class FakeHandle final : public ISharedMemoryHandle {
 public:
  // A fixed value that ignores the size, so a caller who gets 42 has reached this fake.
  int allocate(int) override { return 42; }
  void release() override {}
  void* getAddress() override { return this; }
};

class RecordingService final : public ISharedMemoryHandle::Service {
 public:
  void init() override { calls.push_back("init"); }
  void term() override { calls.push_back("term"); }
  std::shared_ptr<ISharedMemoryHandle> createHandle() override {
    calls.push_back("createHandle");
    return std::make_shared<FakeHandle>();
  }
  // Keeps the order of the calls as well as their names, so one comparison checks both.
  std::vector<std::string> calls;
};

// Locks nothing; the test only compares the pointer.
class FakeMutex final : public IScopedNamedMutex {};

class FakeUnit final : public ILocalUnit {
 public:
  std::string getLocalRipUnitId() override { return "fake-unit"; }
};

class FakeConnector final : public IConnector {
 public:
  std::shared_ptr<ILocalUnit> getLocalUnit() override { return std::make_shared<FakeUnit>(); }
};

TEST(ProviderTest, SharedMemoryStaticsForwardToTheInstalledService) {
  auto fake = std::make_shared<RecordingService>();
  {
    // The fake stays installed until the end of this block; the checks after it see what the
    // override put back.
    ScopedOverride<std::shared_ptr<ISharedMemoryHandle::Service>> override(
        ISharedMemoryHandle::Provider(), fake);
    ISharedMemoryHandle::init();
    // Goes through the service only to create the handle; allocate() is answered by the handle, so
    // it leaves no entry in calls.
    EXPECT_EQ(ISharedMemoryHandle::CreateSharedMemoryHandle()->allocate(1), 42);
    ISharedMemoryHandle::term();
    EXPECT_EQ(SharedBitmapMemory::segmentName(), "") << "a replacement has no real segment";
  }
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"init", "createHandle", "term"}));
  // The cast gives null for any other type, so this fails if the fake or another replacement were
  // still installed.
  EXPECT_TRUE(std::dynamic_pointer_cast<SharedMemoryService>(ISharedMemoryHandle::Provider().get()))
      << "the real service is back";
}

TEST(ProviderTest, NamedMutexFactoryIsReplaceable) {
  // names and fakeMutex are captured by reference and declared before the override, so they
  // outlive the factory that uses them.
  std::vector<std::string> names;
  auto fakeMutex = std::make_shared<FakeMutex>();
  ScopedOverride<IScopedNamedMutex::Factory> override(
      IScopedNamedMutex::Provider(), [&](const char* name) -> std::shared_ptr<IScopedNamedMutex> {
        names.emplace_back(name);
        return fakeMutex;
      });
  // Compares pointers: the caller must get the very object the factory returned, not a wrapper
  // around it.
  EXPECT_EQ(IScopedNamedMutex::CreateScopedNamedMutex("QUON_MUTEX"), fakeMutex);
  EXPECT_EQ(names, (std::vector<std::string>{"QUON_MUTEX"}));
}

TEST(ProviderTest, DefaultConnectorAnswersTheRipUnitOfTheSettingsInForce) {
  for (const char* unit : {"rip1", "unit-B", ""}) {
    Settings settings = Settings::Defaults();
    settings.ripUnitId = unit;
    // Ends with each round, so every unit id has to be read from the settings in force at that
    // moment; an answer kept from the round before would fail.
    ScopedSettings scoped(settings);
    EXPECT_EQ(IConnector::GetConnector()->getLocalUnit()->getLocalRipUnitId(), unit);
  }
  // Replaces the whole connector, so the answer no longer comes from the settings but from
  // FakeUnit.
  ScopedOverride<IConnector::Handle> override(IConnector::Provider(),
                                              std::make_shared<FakeConnector>());
  EXPECT_EQ(IConnector::GetConnector()->getLocalUnit()->getLocalRipUnitId(), "fake-unit");
}

}  // namespace
}  // namespace kestrin::dovrel::quon
