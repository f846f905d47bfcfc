#pragma once

#include <cstdint>
#include <memory>

namespace kestrin::dovrel::quon::tool {

// One page on its way to the press: begun in page order (its room in memory taken), then loaded
// (its window filled) on any thread, then delivered and dropped, which gives its room back.
class IPageLoad {
 public:
  // Fills the page's window (from its file, unless it is in memory already). Throws
  // std::runtime_error naming the bitmap and the cause.
  virtual void load() = 0;
  // The bytes to deliver. REQUIRES: load() returned.
  virtual const std::uint8_t* data() const = 0;
  virtual std::size_t size() const = 0;
  virtual ~IPageLoad() = default;
};

// Makes the loads of a press's pages. begin() is called in page order, one call at a time, and
// may block until the page has room in memory (earlier pages, dropped, give it back): taking room
// in page order means the page the press waits for is never kept out by later ones.
// Thread-safe otherwise.
class IPageLoader {
 public:
  // Throws std::runtime_error naming the bitmap when it cannot be attached or has no room.
  virtual std::unique_ptr<IPageLoad> begin(int bitmapId) = 0;
  virtual ~IPageLoader() = default;
};

}  // namespace kestrin::dovrel::quon::tool
