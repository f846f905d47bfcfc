#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "extent_set.h"

namespace kestrin::dovrel::quon {

// Places blocks in a range of `capacity` bytes and keeps track of which free bytes are still
// backed by memory ("warm": freed since the memory was last given back) and which are not.
//
// Placement: blocks below kPageAlignedFrom bytes are rounded up to and aligned at kMinAlignment
// bytes; larger ones at the page size, so that whole pages can be given back. A block goes to the
// smallest warm range that holds it; failing that, to the best-fitting free range, at the place
// in it that covers the most warm bytes. Freed blocks merge with their free neighbours.
//
// Warm bound: when the warm bytes exceed the bound, the allocator hands whole free pages, from the
// highest offsets down, to `discard` (which gives their memory back) until the bound holds again.
// Parts of pages shared with a block in use stay warm; they are at most two pages per block.
//
// Invariants:
//   - free_ and the blocks in used_ are disjoint and together cover [0, capacity).
//   - warm_ is a subset of free_.
// Not thread-safe: its owner serialises the calls. `discard` runs inside release() and
// setWarmBound(), on the caller's thread.
class BlockAllocator {
 public:
  static constexpr std::int64_t kMinAlignment = 64;
  static constexpr std::int64_t kPageAlignedFrom = std::int64_t{64} << 10;

  using Discard = std::function<void(std::int64_t offset, std::int64_t length)>;

  // REQUIRES: capacity >= 0, pageSize a power of two and a multiple of kMinAlignment.
  BlockAllocator(std::int64_t capacity, std::int64_t pageSize, std::int64_t warmBound,
                 Discard discard);
  BlockAllocator(const BlockAllocator&) = delete;
  BlockAllocator& operator=(const BlockAllocator&) = delete;

  // A block of at least `size` bytes, or nothing when size < 1 or no free range holds it.
  std::optional<Extent> allocate(std::int64_t size);
  // Frees a block that allocate() returned. Throws std::invalid_argument for any other extent.
  void release(const Extent& block);
  void setWarmBound(std::int64_t warmBound);
  std::int64_t warmBound() const { return warmBound_; }

  std::int64_t capacity() const { return capacity_; }
  std::int64_t bytesInUse() const { return capacity_ - free_.totalBytes(); }
  std::int64_t warmBytes() const { return warm_.totalBytes(); }
  std::int64_t largestFree() const { return free_.largest(); }
  std::size_t freeRanges() const { return free_.count(); }

 private:
  std::int64_t placeInFreeRange(const Extent& range, std::int64_t length,
                                std::int64_t alignment) const;
  void coolBeyondBound();

  const std::int64_t capacity_;
  const std::int64_t pageSize_;
  std::int64_t warmBound_;
  Discard discard_;
  ExtentSet free_;
  ExtentSet warm_;
  std::map<std::int64_t, std::int64_t> used_;  // offset -> length of each block in use
};

}  // namespace kestrin::dovrel::quon
