// Shared bitmap memory across processes: mapping by name, stale and live segments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "settings/settings.h"
#include "support/i_shared_memory_handle.h"
#include "support/shared_bitmap_memory.h"
#include "support/shared_memory_view.h"
#include "support_fixture.h"

namespace kestrin::dovrel::quon {
namespace {

using testing::ChildProcess;
using testing::ParentLink;
using testing::SegmentExists;
using testing::StatSegment;
using testing::TempDirectory;
using testing::TestSettings;

// Large enough to span many memory pages, so a block that is only partly shared or copied shows up
// as a mismatch.
constexpr int kBlock = 64 * 1024;

// The cast keeps the low eight bits: for i = 9 and seed 1, 9 * 31 + 1 = 280 becomes 24. The seeds
// 1, 2 and 3 give different bytes at each index, so a block filled with one cannot pass for
// another.
unsigned char patternAt(int i, int seed) { return static_cast<unsigned char>(i * 31 + seed); }

void fill(void* block, int size, int seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (int i = 0; i < size; ++i) bytes[i] = patternAt(i, seed);
}

bool holdsPattern(const void* block, int size, int seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (int i = 0; i < size; ++i) {
    if (bytes[i] != patternAt(i, seed)) return false;
  }
  return true;
}

// The segment name a process finds from its settings alone.
std::string discoveredName() {
  // A forked child starts with its parent's settings, so both look under the same directory and
  // unit. The result is empty while no segment is published there.
  const Settings settings = CurrentSettings();
  return SharedBitmapMemory::segmentNameFor(settings.runtimeDirectory, settings.ripUnitId);
}

class SharedMemoryProcessTest : public ::testing::Test {
 protected:
  // Declared before settings_, whose initializer reads the directory's path. The fixture does not
  // call init(), since the tests differ in who creates the segment and when.
  TempDirectory directory_;
  ScopedSettings settings_{TestSettings(directory_.path())};
};

TEST_F(SharedMemoryProcessTest, ChildMapsTheSegmentByNameAndSharesBlocksBothWays) {
  ISharedMemoryHandle::init();
  auto parentWrites = ISharedMemoryHandle::CreateSharedMemoryHandle();
  auto childWrites = ISharedMemoryHandle::CreateSharedMemoryHandle();
  const int readOffset = parentWrites->allocate(kBlock);
  const int writeOffset = childWrites->allocate(kBlock);
  ASSERT_GE(readOffset, 0);
  ASSERT_GE(writeOffset, 0);
  fill(parentWrites->getAddress(), kBlock, 1);

  // The lambda captures nothing: the offsets come over the link and must be read in the order the
  // parent sends them. Offsets are passed, not addresses, because a segment may be mapped
  // elsewhere in another process.
  ChildProcess child([](ParentLink& parent) {
    const int from = std::stoi(parent.listen());
    const int to = std::stoi(parent.listen());
    SharedMemoryView reader(discoveredName(), SharedMemoryView::Access::READ_ONLY);
    // A mismatch ends the child before it says "written", so the parent sees both a missing line
    // and exit status 2.
    if (!holdsPattern(reader.address(from, kBlock), kBlock, 1)) return 2;
    SharedMemoryView writer(discoveredName(), SharedMemoryView::Access::READ_WRITE);
    fill(writer.address(to, kBlock), kBlock, 2);
    parent.say("written");
    return 0;
  });
  child.say(std::to_string(readOffset));
  child.say(std::to_string(writeOffset));
  EXPECT_EQ(child.listen(), "written");
  EXPECT_EQ(child.wait(), 0) << "the child read the parent's block at the offset it was given";
  EXPECT_TRUE(holdsPattern(childWrites->getAddress(), kBlock, 2));
  ISharedMemoryHandle::term();
}

TEST_F(SharedMemoryProcessTest, ViewRefusesBadNamesAndRangesOutsideTheSegment) {
  EXPECT_THROW(SharedMemoryView("no-slash"), std::invalid_argument);
  EXPECT_THROW(SharedMemoryView("/a/b"), std::invalid_argument);
  EXPECT_EQ(discoveredName(), "") << "not created yet";
  ISharedMemoryHandle::init();
  SharedMemoryView view(discoveredName());
  const int size = static_cast<int>(view.size());
  // With 4 MiB the range 4194296 + 8 ends exactly at the limit, while 9 bytes from there go one
  // too far. The limit is the usable size, although the object itself continues with the owner's
  // record.
  EXPECT_NO_THROW(view.address(size - 8, 8));
  EXPECT_THROW(view.address(size - 8, 9), std::out_of_range);
  EXPECT_THROW(view.address(-1, 1), std::out_of_range);
  ISharedMemoryHandle::term();
}

// A child creates the segment, marks it and waits; it is killed without cleaning up.
TEST_F(SharedMemoryProcessTest, SegmentOfAKilledOwnerIsReplacedButALiveOnesIsLeftAlone) {
  ChildProcess child([](ParentLink& parent) {
    ISharedMemoryHandle::init();
    auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
    const int offset = handle->allocate(kBlock);
    fill(handle->getAddress(), kBlock, 3);
    parent.say(std::to_string(offset));
    parent.listen();  // until killed
    return 0;
  });
  // The child sends this line after filling its block, so from here on the name is published and
  // the pattern is in place.
  const auto offsetLine = child.listen();
  ASSERT_TRUE(offsetLine);
  const int offset = std::stoi(*offsetLine);
  const std::string name = discoveredName();
  struct stat stale {};
  ASSERT_TRUE(StatSegment(name, stale));

  try {
    // Parent and child share directory and unit, so init() meets the child's live segment and has
    // to throw.
    ISharedMemoryHandle::init();
    FAIL() << "took over the segment of a live process";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
  }
  {
    SharedMemoryView view(name);
    EXPECT_TRUE(holdsPattern(view.address(offset, kBlock), kBlock, 3)) << "left untouched";
  }

  // A killed child cannot run term(), so its segment and published name stay behind for the next
  // init(). The refused init() above must not keep this one from succeeding.
  child.kill();
  ISharedMemoryHandle::init();
  EXPECT_FALSE(SegmentExists(name)) << "the dead child's segment was removed";
  const std::string replaced = discoveredName();
  struct stat fresh {};
  ASSERT_TRUE(StatSegment(replaced, fresh));
  EXPECT_NE(replaced, name);
  SharedMemoryView view(replaced);
  const auto* bytes = static_cast<const unsigned char*>(view.address(offset, kBlock));
  // The child's pattern lay at this offset, so zeros show that no old content was carried over.
  // The temporary string lives until the end of the full expression, which keeps data() valid for
  // the compare.
  EXPECT_EQ(std::memcmp(bytes, std::string(kBlock, '\0').data(), kBlock), 0);
  ISharedMemoryHandle::term();
  EXPECT_FALSE(SegmentExists(replaced));
  EXPECT_EQ(discoveredName(), "") << "the name is withdrawn";
}

}  // namespace
}  // namespace kestrin::dovrel::quon
