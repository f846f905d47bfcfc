#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// Where a press takes its pages from, in the order they are to be printed: the bitmap id of each
// page. next() blocks while the next page is not stored yet (a job that still renders) and gives
// nothing after the last page (or once the source is closed). A stored job's pages are there at
// once; a served unit's job queue is a source that blocks. next() is called by one thread at a
// time (the engine serialises its loaders); close() may be called from any thread.
class IPageSource {
 public:
  virtual std::optional<int> next() = 0;
  // Ends the source: a next() that blocks returns nothing, and so does every later one.
  virtual void close() = 0;
  virtual ~IPageSource() = default;
};

// The pages of a stored job: a list of bitmap ids, each there already. next() on one thread at a
// time; close() from any.
class StoredPages final : public IPageSource {
 public:
  explicit StoredPages(std::vector<int> ids) : ids_(std::move(ids)) {}
  std::optional<int> next() override {
    if (closed_ || next_ >= ids_.size()) return std::nullopt;
    return ids_[next_++];
  }
  void close() override { closed_ = true; }

 private:
  std::vector<int> ids_;
  std::size_t next_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace kestrin::dovrel::quon::tool
