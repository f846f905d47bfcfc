/*
 * Carves blocks out of one range of bytes by moving extents between three records: the free set,
 * its warm subset and the map of blocks in use. allocate() cuts a block out of both sets and
 * records it; release() reverses that and then trims the warm bytes to the bound through the
 * discard callback. Cooling shrinks only the warm set, so the bytes it gives back stay free for
 * later blocks.
 */
#include "block_allocator.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrin::dovrel::quon {
namespace {

// How many warm ranges inside one free range are weighed as places for a block.
constexpr std::size_t kWarmCandidates = 64;

}  // namespace

BlockAllocator::BlockAllocator(std::int64_t capacity, std::int64_t pageSize, std::int64_t warmBound,
                               Discard discard)
    : capacity_(AlignDown(capacity, kMinAlignment)),
      pageSize_(pageSize),
      warmBound_(warmBound),
      discard_(std::move(discard)) {
  free_.insert(0, capacity_);
}

std::optional<Extent> BlockAllocator::allocate(std::int64_t size) {
  if (size < 1 || size > capacity_) return std::nullopt;
  const std::int64_t alignment = size >= kPageAlignedFrom ? pageSize_ : kMinAlignment;
  // With 4096-byte pages, 100 bytes become 128 at alignment 64, and 65537 bytes become 69632,
  // which is 17 pages.
  const std::int64_t length = AlignUp(size, alignment);
  std::int64_t offset = -1;
  if (auto warm = warm_.bestFit(length, alignment)) {
    offset = AlignUp(warm->offset, alignment);
  } else if (auto range = free_.bestFit(length, alignment)) {
    offset = placeInFreeRange(*range, length, alignment);
  } else {
    return std::nullopt;
  }
  // The place may be only partly warm or not warm at all; erase() ignores the bytes a set does not
  // hold.
  free_.erase(offset, length);
  warm_.erase(offset, length);
  used_.emplace(offset, length);
  return Extent{offset, length};
}

// Of the places in `range` that hold the block, the lowest one that covers the most warm bytes.
std::int64_t BlockAllocator::placeInFreeRange(const Extent& range, std::int64_t length,
                                              std::int64_t alignment) const {
  const std::int64_t lowest = AlignUp(range.offset, alignment);
  // bestFit() has already proved that the block fits at `lowest`, so lowest <= highest holds, as
  // std::clamp requires.
  const std::int64_t highest = AlignDown(range.end() - length, alignment);
  auto clampPlace = [&](std::int64_t place) {
    return std::clamp(AlignDown(place, alignment), lowest, highest);
  };
  std::int64_t best = lowest;
  std::int64_t bestWarm = warm_.overlap(lowest, length);
  auto consider = [&](std::int64_t place) {
    const std::int64_t warmBytes = warm_.overlap(place, length);
    if (warmBytes > bestWarm || (warmBytes == bestWarm && place < best)) {
      best = place;
      bestWarm = warmBytes;
    }
  };
  consider(highest);
  for (const Extent& warm : warm_.within(range.offset, range.length, kWarmCandidates)) {
    consider(clampPlace(warm.offset));
    // Adding alignment - 1 turns the rounding down into rounding up, so the block reaches the warm
    // end. With 4096-byte alignment, length 8192 and a warm end of 10240, 2048 becomes 4096 and
    // the block ends at 12288.
    consider(clampPlace(warm.end() - length + alignment - 1));
  }
  return best;
}

void BlockAllocator::release(const Extent& block) {
  auto it = used_.find(block.offset);
  // Checked before anything changes, so a wrong extent or a second release leaves all three
  // records as they were.
  if (it == used_.end() || it->second != block.length) {
    throw std::invalid_argument("no block of " + std::to_string(block.length) +
                                " bytes is in use at offset " + std::to_string(block.offset));
  }
  used_.erase(it);
  free_.insert(block.offset, block.length);
  warm_.insert(block.offset, block.length);
  coolBeyondBound();
}

void BlockAllocator::setWarmBound(std::int64_t warmBound) {
  warmBound_ = warmBound;
  coolBeyondBound();
}

// Gives back whole free pages from the top of the warm ranges down until the bound holds.
void BlockAllocator::coolBeyondBound() {
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  while (warm_.totalBytes() > warmBound_) {
    auto warm = warm_.lastStartingBefore(limit);
    if (!warm) break;
    // Moving the limit down on every pass lets the loop step over ranges without a whole free page
    // and end even if the bound cannot be met.
    limit = warm->offset;
    const std::int64_t excess = warm_.totalBytes() - warmBound_;
    // Dereferenced unchecked because every warm byte lies in a free extent.
    const Extent range = *free_.containing(warm->offset);
    // With 4096-byte pages, a range [0, 20480) both warm and free and a bound of 16384, the excess
    // is 4096 and only [16384, 20480) is discarded.
    const std::int64_t start =
        std::max(AlignUp(range.offset, pageSize_),
                 AlignDown(std::max(warm->offset, warm->end() - excess), pageSize_));
    const std::int64_t end =
        std::min(AlignDown(range.end(), pageSize_), AlignUp(warm->end(), pageSize_));
    if (start >= end) continue;
    discard_(start, end - start);
    warm_.erase(start, end - start);
  }
}

}  // namespace kestrin::dovrel::quon
