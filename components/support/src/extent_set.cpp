/*
 * Keeps disjoint ranges in two ordered indexes, which add() and remove() change together with the
 * byte total. insert() and erase() take out the extents they affect and put back the merged or cut
 * ones through these two helpers. The queries search by offset, except bestFit(), which walks
 * upwards by length.
 */
#include "extent_set.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kestrin::dovrel::quon {

// Does no merging or checking: the caller passes a non-empty range that neither overlaps nor
// touches a held extent.
void ExtentSet::add(std::int64_t offset, std::int64_t length) {
  byOffset_.emplace(offset, length);
  bySize_.emplace(length, offset);
  total_ += length;
}

void ExtentSet::remove(std::map<std::int64_t, std::int64_t>::iterator it) {
  // The size index goes first because its key is read through `it`, which the last line
  // invalidates.
  bySize_.erase({it->second, it->first});
  total_ -= it->second;
  byOffset_.erase(it);
}

void ExtentSet::insert(std::int64_t offset, std::int64_t length) {
  if (length <= 0) return;
  std::int64_t start = offset;
  std::int64_t end = offset + length;
  // As extents are disjoint, only this one and its predecessor can overlap or touch the new range.
  // Inserting [64, 128) between [0, 64) and [128, 192) removes both and adds [0, 192). Both
  // overlap checks come before the first removal, so a throw leaves the set unchanged.
  auto next = byOffset_.lower_bound(offset);
  if (next != byOffset_.end() && next->first < end) {
    throw std::logic_error("extent at " + std::to_string(offset) + " overlaps a held extent");
  }
  if (next != byOffset_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second > start) {
      throw std::logic_error("extent at " + std::to_string(offset) + " overlaps a held extent");
    }
    if (previous->first + previous->second == start) {
      start = previous->first;
      remove(previous);
    }
  }
  if (next != byOffset_.end() && next->first == end) {
    end += next->second;
    remove(next);
  }
  add(start, end - start);
}

std::int64_t ExtentSet::erase(std::int64_t offset, std::int64_t length) {
  const std::int64_t end = offset + length;
  std::int64_t removed = 0;
  auto it = byOffset_.upper_bound(offset);
  // The extent that starts at or before `offset` may reach into the range, so the scan begins
  // there.
  if (it != byOffset_.begin()) --it;
  while (it != byOffset_.end() && it->first < end) {
    const std::int64_t extentStart = it->first;
    const std::int64_t extentEnd = it->first + it->second;
    // Taken before remove() invalidates `it`. The pieces put back lie before this extent, so the
    // loop does not visit them.
    auto following = std::next(it);
    if (extentEnd > offset) {
      const std::int64_t cutStart = std::max(extentStart, offset);
      const std::int64_t cutEnd = std::min(extentEnd, end);
      removed += cutEnd - cutStart;
      remove(it);
      // Erasing [64, 128) from [0, 256) puts back [0, 64) and [128, 256) and counts 64 bytes.
      if (extentStart < cutStart) add(extentStart, cutStart - extentStart);
      if (cutEnd < extentEnd) add(cutEnd, extentEnd - cutEnd);
    }
    it = following;
  }
  return removed;
}

std::int64_t ExtentSet::overlap(std::int64_t offset, std::int64_t length) const {
  std::int64_t bytes = 0;
  // The number of extents held serves as a limit that cannot cut the result short.
  for (const Extent& extent : within(offset, length, byOffset_.size())) {
    bytes += std::min(extent.end(), offset + length) - std::max(extent.offset, offset);
  }
  return bytes;
}

std::optional<Extent> ExtentSet::containing(std::int64_t offset) const {
  auto it = byOffset_.upper_bound(offset);
  if (it == byOffset_.begin()) return std::nullopt;
  --it;
  // The end is exclusive: [0, 64) does not contain offset 64.
  if (it->first + it->second <= offset) return std::nullopt;
  return Extent{it->first, it->second};
}

std::optional<Extent> ExtentSet::lastStartingBefore(std::int64_t limit) const {
  auto it = byOffset_.lower_bound(limit);
  if (it == byOffset_.begin()) return std::nullopt;
  --it;
  return Extent{it->first, it->second};
}

std::optional<Extent> ExtentSet::bestFit(std::int64_t length, std::int64_t alignment) const {
  // Extents of at least length + alignment - 1 bytes always fit, so the scan past misaligned
  // candidates is short.
  for (auto it = bySize_.lower_bound({length, 0}); it != bySize_.end(); ++it) {
    const auto [extentLength, extentOffset] = *it;
    // Length alone is not enough: for 128 bytes at alignment 4096, the extent [64, 4160) is passed
    // over, since the block would end at 4224.
    if (AlignUp(extentOffset, alignment) + length <= extentOffset + extentLength) {
      return Extent{extentOffset, extentLength};
    }
  }
  return std::nullopt;
}

std::vector<Extent> ExtentSet::within(std::int64_t offset, std::int64_t length,
                                      std::size_t limit) const {
  std::vector<Extent> found;
  auto it = byOffset_.upper_bound(offset);
  // Stepping back also picks up an extent that starts exactly at `offset`, which upper_bound() has
  // passed.
  if (it != byOffset_.begin() && std::prev(it)->first + std::prev(it)->second > offset) --it;
  for (; it != byOffset_.end() && it->first < offset + length && found.size() < limit; ++it) {
    found.push_back({it->first, it->second});
  }
  return found;
}

}  // namespace kestrin::dovrel::quon
