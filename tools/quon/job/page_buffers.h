#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon::tool {

// Unmaps one of PageBuffers' mappings.
struct PageBufferUnmap {
  std::size_t length = 0;
  void operator()(std::uint8_t* data) const;
};

// Private buffers of one page size that a job renders pages in while every window is taken, so
// that rendering holds no window: at most `count` of them at once, each made on first use and
// kept for the next page, so its memory is faulted in only once (in huge pages where the system
// allows them for the asking). Thread-safe.
class PageBuffers {
  // An anonymous private mapping of the buffer size.
  using Buffer = std::unique_ptr<std::uint8_t, PageBufferUnmap>;

 public:
  // One buffer for the life of the object; it goes back to the pool with the object.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    std::uint8_t* data() const { return buffer_.get(); }
    std::size_t size() const { return size_; }
    // Gives the buffer back before the object ends.
    void release();

   private:
    friend class PageBuffers;
    Lease(PageBuffers& pool, Buffer buffer, std::size_t size)
        : pool_(&pool), buffer_(std::move(buffer)), size_(size) {}

    PageBuffers* pool_;
    Buffer buffer_;
    std::size_t size_;
  };

  // REQUIRES: count >= 1.
  PageBuffers(std::size_t size, int count);
  PageBuffers(const PageBuffers&) = delete;
  PageBuffers& operator=(const PageBuffers&) = delete;

  // A free buffer (or a new one, while fewer than `count` were made); nothing when all are lent.
  // Throws std::system_error when a new buffer cannot be mapped.
  std::optional<Lease> tryTake() EXCLUDES(mutex_);
  std::size_t size() const { return size_; }
  int count() const { return count_; }

 private:
  void giveBack(Buffer buffer) EXCLUDES(mutex_);
  Buffer make() const;

  const std::size_t size_;
  const int count_;
  Mutex mutex_;
  std::vector<Buffer> free_ GUARDED_BY(mutex_);
  int made_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrin::dovrel::quon::tool
