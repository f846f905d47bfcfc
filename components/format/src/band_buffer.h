#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrin::dovrel::quon {

// A page-aligned buffer for one band's frame between its compression and its write. Buffers
// come from the process's spares and go back when dropped, so a store does not fault in fresh
// memory for every band; a buffer larger than a band usually needs is freed instead. One user
// at a time; Take and the destructor may be called from any thread.
class BandBuffer {
 public:
  // A buffer of at least `capacity` bytes.
  static std::unique_ptr<BandBuffer> Take(std::size_t capacity);
  ~BandBuffer();
  BandBuffer(const BandBuffer&) = delete;
  BandBuffer& operator=(const BandBuffer&) = delete;

  std::uint8_t* data() const { return bytes_; }
  std::size_t capacity() const { return capacity_; }

 private:
  BandBuffer(std::uint8_t* bytes, std::size_t capacity) : bytes_(bytes), capacity_(capacity) {}

  std::uint8_t* bytes_;
  std::size_t capacity_;
};

// A thread's buffer for the frames it reads (a band of a load), grown as needed and kept for the
// thread's next band. The thread that owns it uses it.
std::uint8_t* ThreadFrameBuffer(std::size_t capacity);

}  // namespace kestrin::dovrel::quon
