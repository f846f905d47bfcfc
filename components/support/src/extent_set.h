#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kestrin::dovrel::quon {

// A half-open byte range [offset, offset + length).
struct Extent {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t end() const { return offset + length; }
  bool operator==(const Extent&) const = default;
};

// A set of disjoint byte ranges, kept coalesced, indexed by offset and by length so that a
// best-fitting range is found in logarithmic time.
//
// Invariants:
//   - byOffset_ and bySize_ hold the same extents; every extent has length > 0.
//   - No two extents overlap or touch (touching ones are merged on insert).
//   - total_ is the sum of all lengths.
// Not thread-safe: its owner serialises the calls.
class ExtentSet {
 public:
  // Adds [offset, offset + length) and merges it with the extents it touches.
  // REQUIRES: the range overlaps no extent of the set.
  void insert(std::int64_t offset, std::int64_t length);
  // Removes whatever part of [offset, offset + length) the set holds; returns the bytes removed.
  std::int64_t erase(std::int64_t offset, std::int64_t length);

  // Bytes of [offset, offset + length) that the set holds.
  std::int64_t overlap(std::int64_t offset, std::int64_t length) const;
  // The extent that holds the byte at offset.
  std::optional<Extent> containing(std::int64_t offset) const;
  // The extent with the highest offset below `limit`.
  std::optional<Extent> lastStartingBefore(std::int64_t limit) const;
  // The shortest extent that holds `length` bytes starting at a multiple of `alignment`
  // (the lowest such extent among equally long ones).
  std::optional<Extent> bestFit(std::int64_t length, std::int64_t alignment) const;
  // Up to `limit` extents that overlap [offset, offset + length), in order of offset.
  std::vector<Extent> within(std::int64_t offset, std::int64_t length, std::size_t limit) const;

  std::int64_t totalBytes() const { return total_; }
  std::size_t count() const { return byOffset_.size(); }
  std::int64_t largest() const { return bySize_.empty() ? 0 : bySize_.rbegin()->first; }

 private:
  void add(std::int64_t offset, std::int64_t length);
  void remove(std::map<std::int64_t, std::int64_t>::iterator it);

  std::map<std::int64_t, std::int64_t> byOffset_;           // offset -> length
  std::set<std::pair<std::int64_t, std::int64_t>> bySize_;  // (length, offset)
  std::int64_t total_ = 0;
};

// Rounds value up or down to a multiple of alignment (alignment > 0).
inline std::int64_t AlignUp(std::int64_t value, std::int64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}
inline std::int64_t AlignDown(std::int64_t value, std::int64_t alignment) {
  return value / alignment * alignment;
}

}  // namespace kestrin::dovrel::quon
