// The shared memory's block allocator and its extent set: alignment, coalescing, fragmentation.
#include "block_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kestrin::dovrel::quon {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t kPage = 4096;

// An allocator of 1 MiB that records the ranges it gives back.
struct Recorded {
  // The callback holds this, so a Recorded has to stay where it was built.
  explicit Recorded(std::int64_t warmBound, std::int64_t capacity = MiB)
      : allocator(capacity, kPage, warmBound, [this](std::int64_t offset, std::int64_t length) {
          discarded.push_back({offset, length});
        }) {}
  // Throws when there is no room, which ends the test there, so callers use the extent unchecked.
  Extent take(std::int64_t size) {
    auto block = allocator.allocate(size);
    if (!block) throw std::runtime_error("no room for " + std::to_string(size));
    return *block;
  }
  std::int64_t discardedBytes() const {
    std::int64_t bytes = 0;
    for (const Extent& e : discarded) bytes += e.length;
    return bytes;
  }
  // Declared before allocator, so it is built first and destroyed last, and the callback finds it
  // alive.
  std::vector<Extent> discarded;
  BlockAllocator allocator;
};

// Extents are half-open, so neighbours such as [0, 64) and [64, 128) do not overlap.
bool overlaps(const Extent& a, const Extent& b) { return a.offset < b.end() && b.offset < a.end(); }

TEST(ExtentSetTest, EraseSplitsAndInsertMerges) {
  ExtentSet set;
  set.insert(0, 100);
  set.insert(200, 100);
  set.insert(100, 100);  // touches both: one extent
  EXPECT_EQ(set.count(), 1u);
  EXPECT_EQ(set.erase(50, 200), 200);  // leaves [0,50) and [250,300)
  EXPECT_EQ(set.count(), 2u);
  EXPECT_EQ(set.totalBytes(), 100);
  EXPECT_EQ(set.overlap(0, 300), 100);
  // The second argument is a length: [40, 260) meets [0, 50) in 10 bytes and [250, 300) in another
  // 10.
  EXPECT_EQ(set.overlap(40, 220), 20);
  EXPECT_EQ(set.containing(260), (Extent{250, 50}));
  EXPECT_FALSE(set.containing(100));
  // [290, 310) shares 10 bytes with [250, 300); insert() takes only bytes that are not in the set
  // yet.
  EXPECT_THROW(set.insert(290, 20), std::logic_error);
}

// Sizes below 64 KiB round up to a multiple of 64 bytes, those from 64 KiB on to whole pages that
// also start on a page: 100000 / 4096 is 24.4, hence 25 pages.
TEST(BlockAllocatorTest, BlocksAreAlignedAndRounded) {
  struct Case {
    std::int64_t size;
    std::int64_t length;
    std::int64_t alignment;
  } cases[] = {{1, 64, 64},
               {63, 64, 64},
               {64, 64, 64},
               {65, 128, 64},
               {4095, 4096, 64},
               {64 * KiB - 1, 64 * KiB, 64},
               {64 * KiB, 64 * KiB, kPage},
               {100000, 25 * kPage, kPage},
               {139 * KiB + 1, 35 * kPage, kPage}};
  for (const Case& c : cases) {
    Recorded r(MiB);
    r.take(1);  // a 64-byte block first, so that the next one cannot land at 0 by chance
    Extent block = r.take(c.size);
    EXPECT_EQ(block.length, c.length) << c.size;
    EXPECT_EQ(block.offset % c.alignment, 0) << c.size;
    EXPECT_GT(block.offset, 0) << c.size;
  }
}

TEST(BlockAllocatorTest, FreedNeighboursCoalesceInAnyOrder) {
  std::array<int, 3> order = {0, 1, 2};
  // Starting from the sorted order, next_permutation() goes through all six orders before it
  // returns false.
  do {
    Recorded r(MiB);
    std::vector<Extent> blocks = {r.take(256 * KiB), r.take(256 * KiB), r.take(256 * KiB)};
    for (int i : order) r.allocator.release(blocks[i]);
    // The last 256 KiB were never taken, so the freed blocks must join them too to make one range
    // of 1 MiB.
    EXPECT_EQ(r.allocator.freeRanges(), 1u);
    EXPECT_EQ(r.allocator.largestFree(), MiB);
    EXPECT_TRUE(r.allocator.allocate(MiB));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(BlockAllocatorTest, FragmentedFreeSpaceHoldsOnlyWhatFitsAHole) {
  Recorded r(MiB);
  std::vector<Extent> blocks;
  // 16 blocks of 64 KiB fill the 1 MiB, so not even one byte is left.
  for (int i = 0; i < 16; ++i) blocks.push_back(r.take(64 * KiB));
  EXPECT_FALSE(r.allocator.allocate(1));
  for (int i = 0; i < 16; i += 2) r.allocator.release(blocks[i]);
  EXPECT_EQ(r.allocator.bytesInUse(), 512 * KiB);
  EXPECT_FALSE(r.allocator.allocate(128 * KiB)) << "half the space is free, but in 64 KiB holes";
  Extent hole = r.take(64 * KiB);
  // Blocks with an even index start at multiples of 128 KiB, so a remainder of 0 tells a hole from
  // a block in use.
  EXPECT_EQ(hole.offset % (128 * KiB), 0) << "placed in one of the holes";
  r.allocator.release(blocks[3]);  // joins the holes at 2 and 4
  // Blocks 2, 3 and 4 together make 192 KiB from offset 128 KiB. This also needs the block taken
  // above to have gone to some other hole than 2 or 4.
  EXPECT_EQ(r.take(192 * KiB).offset, 2 * 64 * KiB);
}

TEST(BlockAllocatorTest, FullAndInvalidRequestsGetNoBlock) {
  Recorded r(MiB);
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-64}, MiB + 1}) {
    EXPECT_FALSE(r.allocator.allocate(size)) << size;
  }
  // A block of exactly the capacity still fits; one byte more was refused above.
  Extent all = r.take(MiB);
  EXPECT_FALSE(r.allocator.allocate(1));
  r.allocator.release(all);
  EXPECT_TRUE(r.allocator.allocate(MiB));
}

TEST(BlockAllocatorTest, ReleasingAnUnknownOrFreedBlockThrows) {
  Recorded r(MiB);
  Extent block = r.take(1000);
  // A release must match both offset and length of a block in use. The 1000 bytes became 1024, and
  // either value off by 64 is refused without touching the block.
  EXPECT_THROW(r.allocator.release({block.offset + 64, block.length}), std::invalid_argument);
  EXPECT_THROW(r.allocator.release({block.offset, block.length + 64}), std::invalid_argument);
  r.allocator.release(block);
  EXPECT_THROW(r.allocator.release(block), std::invalid_argument);
  EXPECT_EQ(r.allocator.bytesInUse(), 0);
}

TEST(BlockAllocatorTest, WarmMemoryIsPreferredToAnExactColdFit) {
  // The five sizes add up to the whole 1 MiB, so after the two releases b and d are the only free
  // ranges. b alone fills the warm bound.
  Recorded r(256 * KiB);
  r.take(128 * KiB);
  Extent b = r.take(256 * KiB);
  r.take(128 * KiB);
  Extent d = r.take(128 * KiB);
  r.take(384 * KiB);
  r.allocator.release(b);
  r.allocator.release(d);  // beyond the bound: d, the highest, goes cold
  ASSERT_EQ(r.discarded, (std::vector<Extent>{d}));
  Extent next = r.take(128 * KiB);
  EXPECT_GE(next.offset, b.offset);
  EXPECT_LE(next.end(), b.end()) << "went to warm b rather than to the exactly fitting cold d";
}

TEST(BlockAllocatorTest, BlockLargerThanAnyWarmRangeCoversTheMostWarmBytes) {
  Recorded r(0);
  Extent a = r.take(128 * KiB);
  Extent b = r.take(128 * KiB);
  r.take(768 * KiB);
  r.allocator.release(a);  // bound 0: a is given back
  // Raising the bound does not warm a again, as its pages are already given back; it only lets b
  // stay warm.
  r.allocator.setWarmBound(MiB);
  r.allocator.release(b);  // b stays warm; the free range is [cold a | warm b]
  Extent next = r.take(192 * KiB);
  // The free range is 256 KiB long, so a block of 192 KiB can start at 64 KiB at the latest. There
  // it takes all 128 KiB of b and only 64 KiB of the cold a.
  EXPECT_EQ(next.offset, 64 * KiB) << "the highest place in the range, which covers all of b";
}

TEST(BlockAllocatorTest, WarmBytesStayWithinTheBound) {
  for (std::int64_t bound : {std::int64_t{0}, 64 * KiB, 200 * KiB, 512 * KiB, MiB}) {
    Recorded r(bound);
    std::vector<Extent> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(r.take(128 * KiB));
    const Extent kept = r.take(256 * KiB);
    for (const Extent& block : blocks) {
      r.allocator.release(block);
      EXPECT_LE(r.allocator.warmBytes(), bound) << bound;
    }
    // No more than the four released blocks, 512 KiB, can be warm, however high the bound is.
    const std::int64_t expectedWarm = std::min(bound, 512 * KiB);
    // Memory goes in whole pages, so the warm bytes may end below the goal, but by less than one
    // page.
    EXPECT_GT(r.allocator.warmBytes(), expectedWarm - kPage) << bound;
    // With a bound of 200 KiB, for example, at least 312 KiB must have been given back.
    EXPECT_GE(r.discardedBytes(), 512 * KiB - expectedWarm) << bound;
    for (const Extent& range : r.discarded) {
      EXPECT_EQ(range.offset % kPage, 0) << bound;
      EXPECT_EQ(range.length % kPage, 0) << bound;
      EXPECT_FALSE(overlaps(range, kept)) << "a block in use lost its pages, bound " << bound;
    }
  }
}

TEST(BlockAllocatorTest, PagesSharedWithABlockInUseAreNotGivenBack) {
  Recorded r(0);
  Extent small = r.take(64);        // [0, 64): page 0 is in use
  Extent medium = r.take(8 * KiB);  // [64, 8256): pages 0 to 2
  r.allocator.release(medium);
  ASSERT_EQ(r.discarded.size(), 1u);
  EXPECT_EQ(r.discarded[0].offset, kPage) << "page 0 still holds the small block";
  EXPECT_FALSE(overlaps(r.discarded[0], small));
  EXPECT_EQ(r.allocator.warmBytes(), kPage - 64) << "the rest of page 0 stays warm";
  // With this block gone page 0 is free as a whole, so its 4096 warm bytes can go and the bound of
  // 0 is met.
  r.allocator.release(small);
  EXPECT_EQ(r.allocator.warmBytes(), 0);
}

TEST(BlockAllocatorTest, LoweringTheBoundGivesMemoryBack) {
  Recorded r(MiB);
  Extent block = r.take(512 * KiB);
  r.allocator.release(block);
  EXPECT_EQ(r.allocator.warmBytes(), 512 * KiB);
  EXPECT_TRUE(r.discarded.empty());
  // The new bound takes effect within the call, without waiting for the next release: 512 - 128 =
  // 384 KiB go.
  r.allocator.setWarmBound(128 * KiB);
  EXPECT_EQ(r.allocator.warmBytes(), 128 * KiB);
  EXPECT_EQ(r.discardedBytes(), 384 * KiB);
}

}  // namespace
}  // namespace kestrin::dovrel::quon
