// Shared bitmap memory in one process: the segment, blocks of handles, requests that cannot be met.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "shared_memory_service.h"
#include "support/i_shared_memory_handle.h"
#include "support/shared_bitmap_memory.h"
#include "support/shared_memory_view.h"
#include "support_fixture.h"

namespace kestrin::dovrel::quon {
namespace {

using testing::ResidentBytes;
using testing::SegmentExists;
using testing::StatSegment;
using testing::TempDirectory;
using testing::TestSettings;

constexpr int MiB = 1 << 20;
// 4194304 bytes, all of it available for blocks; the owner's record lies behind it.
constexpr int kSegmentSize = 4 * MiB;

// Each test gets its own runtime directory and a 4 MiB segment, removed at the end.
class SharedMemoryTest : public ::testing::Test {
 protected:
  // Runs once the members are constructed, so init() already sees settings_.
  void SetUp() override { ISharedMemoryHandle::init(); }
  // Runs before the members are destroyed, so the directory still exists. Some tests have called
  // term() themselves by then, so a second call must do no harm.
  void TearDown() override { ISharedMemoryHandle::term(); }

  std::shared_ptr<ISharedMemoryHandle> handleWith(int size) {
    auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
    // EXPECT rather than ASSERT, because an ASSERT can only return from a void function. After a
    // failure the caller still gets a handle, but one without a block.
    EXPECT_GE(handle->allocate(size), 0) << size;
    return handle;
  }

  TempDirectory directory_;
  // Must follow directory_, whose path it reads. The last argument is the warm bound: up to 1 MiB
  // of freed memory stays backed.
  ScopedSettings settings_{TestSettings(directory_.path(), kSegmentSize, MiB)};
};

TEST_F(SharedMemoryTest, InitCreatesAPrivateSegmentNamedForDirectoryAndUnit) {
  const std::string name = SharedBitmapMemory::segmentName();
  EXPECT_EQ(name, SharedBitmapMemory::segmentNameFor(directory_.path(), "unitA"));
  EXPECT_EQ(SharedBitmapMemory::segmentSize(), kSegmentSize);
  struct stat first {};
  ASSERT_TRUE(StatSegment(name, first));
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  // The object is larger than segmentSize(): the owner's record takes one page behind the usable
  // part.
  EXPECT_EQ(first.st_size, SegmentRecordOffset(kSegmentSize) + kSegmentRecordPage);

  ISharedMemoryHandle::init();  // idempotent: the same segment
  struct stat again {};
  ASSERT_TRUE(StatSegment(name, again));
  // The inode identifies the object itself, so an equal number shows that it was kept and not
  // created again.
  EXPECT_EQ(again.st_ino, first.st_ino);

  // Extra slashes at the end of the directory must lead to the same segment. The lookups after
  // this one use a directory or unit for which nothing was started, so they must not return
  // unitA's name.
  EXPECT_EQ(SharedBitmapMemory::segmentNameFor(directory_.path() + "//", "unitA"), name);
  EXPECT_NE(SharedBitmapMemory::segmentNameFor(directory_.path(), "unitB"), name);
  EXPECT_NE(SharedBitmapMemory::segmentNameFor(directory_.path() + "/other", "unitA"), name);
  EXPECT_NE(SharedBitmapMemory::segmentNameFor(directory_.path(), "unit/A"),
            SharedBitmapMemory::segmentNameFor(directory_.path(), "unitA"))
      << "units that differ only in dropped characters still get their own segment";
}

TEST_F(SharedMemoryTest, HandleHoldsOneBlockAddressedByItsOffset) {
  auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
  EXPECT_EQ(handle->getAddress(), nullptr);
  const int offset = handle->allocate(1000);
  // Offset 0 is a valid block, so failure is told by a negative value and not by zero.
  ASSERT_GE(offset, 0);
  EXPECT_EQ(offset % 64, 0);
  ASSERT_NE(handle->getAddress(), nullptr);
  std::memset(handle->getAddress(), 0x5a, 1000);

  SharedMemoryView view(SharedBitmapMemory::segmentName());
  EXPECT_EQ(view.size(), kSegmentSize);
  // The view is opened by name, so equal bytes show that offsets count from the start of the
  // usable part in either mapping.
  EXPECT_EQ(std::memcmp(view.address(offset, 1000), handle->getAddress(), 1000), 0);

  handle->release();
  EXPECT_EQ(handle->getAddress(), nullptr);
  handle->release();  // harmless without a block
}

// In the owning process a read-write view uses the service's mapping, a read-only one its own;
// either keeps its mapping after term() and after the last block went.
TEST_F(SharedMemoryTest, ViewsInTheOwningProcessOutliveTheSegmentsName) {
  auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
  const int offset = handle->allocate(MiB);
  ASSERT_GE(offset, 0);
  auto* block = static_cast<unsigned char*>(handle->getAddress());
  SharedMemoryView writable(SharedBitmapMemory::segmentName(),
                            SharedMemoryView::Access::READ_WRITE);
  SharedMemoryView readable(SharedBitmapMemory::segmentName());
  EXPECT_EQ(writable.address(offset), block) << "one mapping for the service and the view";
  EXPECT_NE(readable.address(offset), block) << "a read-only view maps the segment read-only";
  EXPECT_EQ(writable.size(), kSegmentSize);
  EXPECT_EQ(readable.size(), kSegmentSize);

  // The bytes outlive release() because the fixture's warm bound of 1 MiB covers exactly this
  // freed block. With a bound of 0 its pages would be given back and read as zeros.
  std::memset(writable.address(offset, MiB), 9, MiB);
  handle->release();
  handle.reset();
  ISharedMemoryHandle::term();
  auto* bytes = static_cast<unsigned char*>(writable.address(offset, MiB));
  EXPECT_EQ(bytes[MiB - 1], 9);
  bytes[0] = 10;
  // The 10 was written through the other mapping after term(), so both views still refer to the
  // same memory.
  EXPECT_EQ(static_cast<const unsigned char*>(readable.address(offset, MiB))[0], 10);
}

TEST_F(SharedMemoryTest, RequestsThatCannotBeMetLeaveTheHandleEmpty) {
  // These are the values just outside the valid range 1 to 4194304, and the largest int, which
  // would overflow if it were rounded up to a multiple of 64 before being checked.
  for (int size : {0, -1, kSegmentSize + 1, std::numeric_limits<int>::max()}) {
    // Starting with a block shows that a failed allocate() also drops what the handle held before.
    auto handle = handleWith(64);
    EXPECT_EQ(handle->allocate(size), -1) << size;
    EXPECT_EQ(handle->getAddress(), nullptr) << size;
  }
  // Getting the whole segment also proves that no 64-byte block from the loop is still taken.
  auto whole = handleWith(kSegmentSize);
  auto other = ISharedMemoryHandle::CreateSharedMemoryHandle();
  EXPECT_EQ(other->allocate(1), -1) << "the segment is full";
  EXPECT_EQ(other->getAddress(), nullptr);
}

TEST_F(SharedMemoryTest, BlocksComeBackWhenHandlesReallocateOrGo) {
  auto first = handleWith(kSegmentSize);
  // No second block of this size fits beside the first, so the old one has to be freed before the
  // search for the new one.
  EXPECT_GE(first->allocate(kSegmentSize), 0) << "allocate frees the block the handle held";
  first.reset();  // destroyed while holding its block
  auto second = handleWith(kSegmentSize);
  EXPECT_NE(second->getAddress(), nullptr);
}

TEST_F(SharedMemoryTest, TermRemovesTheNameButHeldBlocksStayMapped) {
  const std::string name = SharedBitmapMemory::segmentName();
  auto held = handleWith(MiB);
  std::memset(held->getAddress(), 7, MiB);

  ISharedMemoryHandle::term();
  EXPECT_FALSE(SegmentExists(name));
  EXPECT_EQ(SharedBitmapMemory::segmentName(), "");
  EXPECT_EQ(static_cast<unsigned char*>(held->getAddress())[MiB - 1], 7);
  // A handle can be made without a segment; only allocate() fails. The same handle works again
  // after the next init().
  auto late = ISharedMemoryHandle::CreateSharedMemoryHandle();
  EXPECT_EQ(late->allocate(64), -1) << "no segment after term";

  ISharedMemoryHandle::init();  // a new segment, under a new name
  EXPECT_TRUE(SegmentExists(SharedBitmapMemory::segmentName()));
  EXPECT_NE(SharedBitmapMemory::segmentName(), name);
  EXPECT_GE(late->allocate(kSegmentSize), 0) << "the old block does not count in the new segment";
  // This block belongs to the old segment, while late fills the whole new one, so the release must
  // go to the segment the block came from.
  held->release();
}

TEST_F(SharedMemoryTest, InitWithOtherSettingsMovesToTheirSegment) {
  const std::string before = SharedBitmapMemory::segmentName();
  ScopedSettings otherUnit(TestSettings(directory_.path(), 2 * MiB, MiB, "unitB"));
  // Called without term() while unitA's segment is in force: init() itself has to leave that one
  // and remove its name.
  ISharedMemoryHandle::init();
  EXPECT_EQ(SharedBitmapMemory::segmentName(),
            SharedBitmapMemory::segmentNameFor(directory_.path(), "unitB"));
  EXPECT_EQ(SharedBitmapMemory::segmentSize(), 2 * MiB);
  EXPECT_FALSE(SegmentExists(before));
}

TEST_F(SharedMemoryTest, InitRefusesSizesOutsideTheSigned32BitRange) {
  // SetUp() has already made a segment; ending it first lets the calls below start with none.
  ISharedMemoryHandle::term();
  struct Case {
    std::int64_t size;
    std::int64_t warm;
  } cases[] = {{0, 0}, {-1, 0}, {std::int64_t{1} << 31, 0}, {MiB, -1}};
  for (const Case& c : cases) {
    ScopedSettings bad(TestSettings(directory_.path(), c.size, c.warm));
    EXPECT_THROW(ISharedMemoryHandle::init(), std::invalid_argument) << c.size << " " << c.warm;
  }
}

TEST_F(SharedMemoryTest, ThreadsWithTheirOwnHandlesNeverShareBytes) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the counters are
    // shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Seeding with the thread's number repeats the same sizes on each run; only the interleaving
      // varies.
      std::mt19937 random(t);
      std::uniform_int_distribution<int> sizes(1, 128 * 1024);
      auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
      for (int round = 0; round < kRounds; ++round) {
        const int size = sizes(random);
        // When one thread allocates, the other seven hold at most 896 KiB. The remaining 3200 KiB
        // lie in at most eight gaps, so the largest has at least 400 KiB, well above the 128 KiB
        // asked for.
        if (handle->allocate(size) < 0) {
          ++failures;  // 8 blocks of 128 KiB always fit in 4 MiB, however scattered
          continue;
        }
        auto* bytes = static_cast<unsigned char*>(handle->getAddress());
        // Marks run from 1 to 8. Zero is left out, so memory wrongly given back under a live
        // block, which reads as zeros, is noticed too.
        const auto mark = static_cast<unsigned char>(t + 1);
        std::memset(bytes, mark, size);
        // Gives other threads a chance to write into an overlapping block before the check.
        std::this_thread::yield();
        // Blocks start at multiples of 64, and a step of 61 touches each full 64-byte stretch at
        // least once without reading every byte.
        for (int i = 0; i < size; i += 61) {
          if (bytes[i] != mark) {
            ++overlaps;
            break;
          }
        }
        // In the other rounds the block is kept, so the next allocate() has to replace it. Round
        // 299 is one of these, which leaves the last block to the handle's destructor.
        if (round % 3 == 0) handle->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto whole = ISharedMemoryHandle::CreateSharedMemoryHandle();
  // Offset 0 with the full size is possible only if the free pieces have joined into one again.
  EXPECT_EQ(whole->allocate(kSegmentSize), 0) << "every block was freed and merged";
}

// Allocates four blocks of 1 MiB and fills block i with the byte i + 1, so each is backed.
void FillFourBlocks(std::vector<std::shared_ptr<ISharedMemoryHandle>>& handles) {
  for (int i = 0; i < 4; ++i) {
    handles.push_back(ISharedMemoryHandle::CreateSharedMemoryHandle());
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_GE(handles.back()->allocate(MiB), 0);
    std::memset(handles.back()->getAddress(), i + 1, MiB);
  }
}

// Memory freed up to the warm bound stays backed and is reused; beyond it is given back.
TEST(SharedMemoryWarmTest, FreedMemoryBeyondTheBoundIsGivenBack) {
  struct Case {
    std::int64_t warmBound;
    std::int64_t residentAfterRelease;
  } cases[] = {{0, 0}, {MiB, MiB}, {3 * MiB, 3 * MiB}, {8 * MiB, 4 * MiB}};
  for (const Case& c : cases) {
    TempDirectory directory;
    ScopedSettings settings(TestSettings(directory.path(), kSegmentSize, c.warmBound));
    ISharedMemoryHandle::init();
    const std::string name = SharedBitmapMemory::segmentName();
    std::vector<std::shared_ptr<ISharedMemoryHandle>> handles;
    ASSERT_NO_FATAL_FAILURE(FillFourBlocks(handles));
    EXPECT_EQ(ResidentBytes(name), 4 * MiB) << c.warmBound;
    for (auto& handle : handles) {
      handle->release();
      EXPECT_LE(ResidentBytes(name), 4 * MiB) << c.warmBound;
    }
    EXPECT_EQ(ResidentBytes(name), c.residentAfterRelease) << c.warmBound;

    // Filling a new block of the same size costs no new memory while freed memory is warm.
    ASSERT_GE(handles[0]->allocate(MiB), 0);
    std::memset(handles[0]->getAddress(), 9, MiB);
    // With a bound of 3 MiB the total stays at 3 MiB, which requires the new block to be placed in
    // warm memory; elsewhere it would rise to 4 MiB. With a bound of 0 the block's own 1 MiB is
    // all there is.
    EXPECT_EQ(ResidentBytes(name), std::max<std::int64_t>(c.residentAfterRelease, MiB))
        << c.warmBound;
    handles[0]->release();
    ISharedMemoryHandle::term();
  }
}

// Warm memory is given back on request in pieces of the size asked for (blocks in use keep
// theirs), and the warm bound still holds for blocks freed afterwards.
TEST(SharedMemoryWarmTest, FreedMemoryIsGivenBackOnRequestPieceByPiece) {
  TempDirectory directory;
  // A warm bound as large as the segment means that release() alone gives nothing back, so each
  // drop below comes from giveBackFreeMemory().
  ScopedSettings settings(TestSettings(directory.path(), kSegmentSize, kSegmentSize));
  EXPECT_EQ(SharedBitmapMemory::giveBackFreeMemory(MiB), 0) << "no segment in force";
  ISharedMemoryHandle::init();
  const std::string name = SharedBitmapMemory::segmentName();
  std::vector<std::shared_ptr<ISharedMemoryHandle>> handles;
  ASSERT_NO_FATAL_FAILURE(FillFourBlocks(handles));
  auto* kept = static_cast<unsigned char*>(handles[3]->getAddress());
  for (int i = 0; i < 3; ++i) handles[i]->release();
  EXPECT_EQ(ResidentBytes(name), 4 * MiB) << "freed memory within the bound stays warm";

  // Three freed blocks leave 3 MiB warm. The calls return what was really given back, not what was
  // asked for: 2 MiB, then the remaining 1 MiB, then 0.
  EXPECT_EQ(SharedBitmapMemory::giveBackFreeMemory(2 * MiB), 2 * MiB);
  EXPECT_EQ(ResidentBytes(name), 2 * MiB);
  EXPECT_EQ(SharedBitmapMemory::giveBackFreeMemory(2 * MiB), MiB);
  EXPECT_EQ(SharedBitmapMemory::giveBackFreeMemory(2 * MiB), 0);
  EXPECT_EQ(ResidentBytes(name), MiB);
  EXPECT_EQ(kept[MiB - 1], 4) << "a block in use keeps its memory";

  handles[3]->release();
  // Had the requests above lowered the bound, this last block would be given back at once and the
  // count would be 0.
  EXPECT_EQ(ResidentBytes(name), MiB) << "the bound still keeps a block freed afterwards warm";
  ISharedMemoryHandle::term();
}

}  // namespace
}  // namespace kestrin::dovrel::quon
