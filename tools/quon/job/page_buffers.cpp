/*
 * Lends page-sized anonymous mappings and takes them back for reuse. A lease carries its mapping
 * and a pointer to the pool, and hands the mapping back on release or destruction, so the pool has
 * to outlive its leases.
 */
#include "job/page_buffers.h"

#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace kestrin::dovrel::quon::tool {

// The source loses its pool pointer, so its destructor gives nothing back.
PageBuffers::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_) {}

PageBuffers::Lease::~Lease() { release(); }

void PageBuffers::Lease::release() {
  // Clearing pool_ first makes a second release, or the destructor after one, do nothing.
  if (pool_ != nullptr && buffer_) std::exchange(pool_, nullptr)->giveBack(std::move(buffer_));
}

void PageBufferUnmap::operator()(std::uint8_t* data) const { ::munmap(data, length); }

PageBuffers::PageBuffers(std::size_t size, int count) : size_(size), count_(count) {}

PageBuffers::Buffer PageBuffers::make() const {
  // mmap refuses a length of 0, so an empty page size maps one byte.
  const std::size_t length = size_ == 0 ? 1 : size_;
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot map a page buffer of " + std::to_string(length) + " bytes");
  }
#ifdef MADV_HUGEPAGE
  ::madvise(data, length, MADV_HUGEPAGE);  // best effort: fewer faults and TLB misses
#endif
  return Buffer(static_cast<std::uint8_t*>(data), PageBufferUnmap{length});
}

std::optional<PageBuffers::Lease> PageBuffers::tryTake() {
  Buffer buffer;
  {
    Locked lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    } else if (made_ < count_) {
      // The slot is counted under the lock but mapped after it, so a slow mmap holds up no other
      // thread and `count` is still not exceeded.
      ++made_;
    } else {
      return std::nullopt;
    }
  }
  if (!buffer) {
    try {
      buffer = make();
    } catch (...) {
      Locked lock(mutex_);
      // Without this a failed mapping would use up its slot for good.
      --made_;
      throw;
    }
  }
  return Lease(*this, std::move(buffer), size_);
}

void PageBuffers::giveBack(Buffer buffer) {
  Locked lock(mutex_);
  free_.push_back(std::move(buffer));
}

}  // namespace kestrin::dovrel::quon::tool
