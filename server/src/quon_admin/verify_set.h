#pragma once

#include <algorithm>
#include <functional>
#include <vector>

namespace kestrin::dovrel::quon {

// A recovered bitmap waiting to be validated.
struct VerifyEntry {
  int bitmapId = 0;
  double fileTime = 0.0;
};

// The recovered bitmaps of the recent past, oldest file time on top: a binary heap in a vector
// in which every parent's fileTime is at most that of its children. Not thread-safe; the server
// uses it under its mutex.
class VerifySet {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  const VerifyEntry& top() const { return heap_.front(); }
  void push(VerifyEntry entry) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), newerFirst);
  }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), newerFirst);
    heap_.pop_back();
  }
  // Empties the set and returns its entries in the order pop() would give them, oldest first:
  // one sort of the whole set, rather than a pop through the heap for every entry.
  std::vector<VerifyEntry> takeOldestFirst() {
    std::vector<VerifyEntry> entries = std::move(heap_);
    heap_.clear();
    std::sort(entries.begin(), entries.end(),
              [](const VerifyEntry& a, const VerifyEntry& b) { return a.fileTime < b.fileTime; });
    return entries;
  }

 private:
  // std::*_heap keep the largest element in front; "largest" here is the oldest.
  static bool newerFirst(const VerifyEntry& a, const VerifyEntry& b) {
    return a.fileTime > b.fileTime;
  }
  std::vector<VerifyEntry> heap_;
};

}  // namespace kestrin::dovrel::quon
