#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon::tool {

// Private buffers of one page size that a job renders its pages in before they go into shared
// memory, so that rendering holds no window: at most `count` of them at once, each made on first
// use and kept for the next page, so its memory is faulted in only once. Thread-safe.
class PageBuffers {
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
    Lease(PageBuffers& pool, std::unique_ptr<std::uint8_t[]> buffer, std::size_t size)
        : pool_(&pool), buffer_(std::move(buffer)), size_(size) {}

    PageBuffers* pool_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t size_;
  };

  // REQUIRES: count >= 1.
  PageBuffers(std::size_t size, int count);
  PageBuffers(const PageBuffers&) = delete;
  PageBuffers& operator=(const PageBuffers&) = delete;

  // Blocks until a buffer is free (or one more may be made).
  Lease take() EXCLUDES(mutex_);
  std::size_t size() const { return size_; }
  int count() const { return count_; }

 private:
  void giveBack(std::unique_ptr<std::uint8_t[]> buffer) EXCLUDES(mutex_);

  const std::size_t size_;
  const int count_;
  Mutex mutex_;
  CondVar freed_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_ GUARDED_BY(mutex_);
  int made_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrin::dovrel::quon::tool
