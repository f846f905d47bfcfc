#include "job/page_buffers.h"

#include <utility>

namespace kestrin::dovrel::quon::tool {

PageBuffers::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_) {}

PageBuffers::Lease::~Lease() { release(); }

void PageBuffers::Lease::release() {
  if (pool_ != nullptr && buffer_) std::exchange(pool_, nullptr)->giveBack(std::move(buffer_));
}

PageBuffers::PageBuffers(std::size_t size, int count) : size_(size), count_(count) {}

PageBuffers::Lease PageBuffers::take() {
  std::unique_ptr<std::uint8_t[]> buffer;
  {
    Locked lock(mutex_);
    freed_.wait(mutex_, [&]() REQUIRES(mutex_) { return !free_.empty() || made_ < count_; });
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    } else {
      ++made_;
    }
  }
  if (!buffer) {
    try {
      buffer.reset(new std::uint8_t[size_]);  // uninitialised: the renderer writes every byte
    } catch (...) {
      Locked lock(mutex_);
      --made_;
      freed_.notifyOne();
      throw;
    }
  }
  return Lease(*this, std::move(buffer), size_);
}

void PageBuffers::giveBack(std::unique_ptr<std::uint8_t[]> buffer) {
  {
    Locked lock(mutex_);
    free_.push_back(std::move(buffer));
  }
  freed_.notifyOne();
}

}  // namespace kestrin::dovrel::quon::tool
