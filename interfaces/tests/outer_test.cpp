// Outer, the active object's data guard: access without the lock is reported.
#include "interfaces/active_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ao/i_active_object.h"
#include "wem/recording_sink.h"
#include "wem/wem.h"

namespace {

using kestrin::iface::ao::IActiveObject;
using kestrin::iface::ao::IObjectFactory;
using kestrin::iface::ao::Outer;

const std::string kNotAssociated = "The outer data is not associated with an active object.";
const std::string kNotLocked = "The active object must be locked to access its outer data.";

class OuterTest : public ::testing::Test {
 protected:
  void SetUp() override { kestrin::wem::setStandardErrorSink(false); }
  void TearDown() override { kestrin::wem::setStandardErrorSink(true); }

  std::shared_ptr<IActiveObject> activeObject =
      IObjectFactory::GetObjectFactory()->createActiveObject("outerTest");
};

// A missing lock is reported, not refused: get returns a usable reference in all four cases, and
// only the reports differ.
TEST_F(OuterTest, GetReportsAccessWithoutTheLockAndStillReturnsTheData) {
  enum class Access { NO_ACTIVE_OBJECT, UNLOCKED, LOCKED_BY_ANOTHER_THREAD, LOCKED };
  struct Case {
    const char* label;
    Access access;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"no active object", Access::NO_ACTIVE_OBJECT, {kNotAssociated}},
      {"unlocked", Access::UNLOCKED, {kNotLocked}},
      {"locked by another thread", Access::LOCKED_BY_ANOTHER_THREAD, {kNotLocked}},
      {"locked", Access::LOCKED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outer<int> outer(c.access == Access::NO_ACTIVE_OBJECT ? nullptr : activeObject);
    // Held through a pointer because only one case locks. It is released at the end of each round,
    // so the next case starts unlocked.
    std::unique_ptr<IActiveObject::scoped_lock> lock;
    if (c.access == Access::LOCKED)
      lock = std::make_unique<IActiveObject::scoped_lock>(activeObject);
    // A new sink for each case keeps the reports of earlier rounds out of the comparison.
    kestrin::wem::RecordingSink sink;

    int* first = nullptr;
    auto access = [&] {
      first = &outer.get();
      *first = 42;
    };
    if (c.access == Access::LOCKED_BY_ANOTHER_THREAD) {
      // The test thread holds the lock while a second thread calls get, which must still report:
      // the lock counts only for its holder. The join makes first readable afterwards.
      IActiveObject::scoped_lock elsewhere(activeObject);
      std::thread(access).join();
    } else {
      access();
    }

    // Compared before the next line, whose own call to get adds another report in the cases
    // without the lock.
    EXPECT_EQ(sink.fatalMessages(), c.reports);
    EXPECT_EQ(&outer.get(), first) << "get must always hand out the same data";
    EXPECT_EQ(*first, 42);
  }
}

TEST_F(OuterTest, ReportCarriesTheFixedNumberOperationAndComponent) {
  kestrin::wem::RecordingSink sink;
  Outer<int> outer(activeObject);
  // One call without the lock, so exactly one report is expected.
  outer.get();
  auto fatals = sink.fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].severity, 1);
  EXPECT_EQ(fatals[0].errorNumber, 11504);
  EXPECT_EQ(fatals[0].operation, "kestrin::iface::ao::Outer::get");
  EXPECT_EQ(fatals[0].component, "QUON");
  EXPECT_EQ(fatals[0].file, "interfaces/include/interfaces/active_object.h");
}

}  // namespace
