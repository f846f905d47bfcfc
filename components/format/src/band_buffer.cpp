/*
 * Supplies page-aligned memory for compressed frames in two separate ways. Take pops a buffer from
 * a process-wide list of equal-sized spares or allocates one, and the destructor pushes it back
 * while the list has room; ThreadFrameBuffer instead keeps one growing buffer per thread and does
 * not touch the list. Only the capacity tells a spare from a larger buffer, so Take and the
 * destructor must go by the same kSpareCapacity.
 */
#include "band_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "format/codec_params.h"
#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon {

namespace {

constexpr std::size_t kPageAlignment = 4096;
// What a band's frame needs at most, rounded up to whole pages: the spares all have this size.
constexpr std::size_t kSpareCapacity =
    (codec::kBandBytes + codec::kBandBytes / 128 + (std::size_t{1} << 16) + kPageAlignment - 1) /
    kPageAlignment * kPageAlignment;
constexpr std::size_t kMaxSpares = 32;

// The capacity must be a multiple of kPageAlignment, as std::aligned_alloc asks; callers pass
// kSpareCapacity or a result of RoundUp.
std::uint8_t* Allocate(std::size_t capacity) {
  void* bytes = std::aligned_alloc(kPageAlignment, capacity);
  if (bytes == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(bytes);
}

// Buffers of kSpareCapacity bytes that no band holds. Thread-safe; mutex is a leaf.
struct Spares {
  Mutex mutex;
  std::vector<std::uint8_t*> free GUARDED_BY(mutex);

  static Spares& Process() {
    static Spares* const spares = new Spares;  // never destroyed: buffers return until exit
    return *spares;
  }
};

std::size_t RoundUp(std::size_t capacity) {
  return (capacity + kPageAlignment - 1) / kPageAlignment * kPageAlignment;
}

}  // namespace

std::unique_ptr<BandBuffer> BandBuffer::Take(std::size_t capacity) {
  if (capacity <= kSpareCapacity) {
    Spares& spares = Spares::Process();
    std::uint8_t* bytes = nullptr;
    {
      Locked lock(spares.mutex);
      if (!spares.free.empty()) {
        bytes = spares.free.back();
        spares.free.pop_back();
      }
    }
    if (bytes == nullptr) bytes = Allocate(kSpareCapacity);
    return std::unique_ptr<BandBuffer>(new BandBuffer(bytes, kSpareCapacity));
  }
  // kSpareCapacity is whole pages, so a larger request rounds to at least one page more and the
  // destructor cannot take it for a spare.
  const std::size_t rounded = RoundUp(capacity);
  return std::unique_ptr<BandBuffer>(new BandBuffer(Allocate(rounded), rounded));
}

BandBuffer::~BandBuffer() {
  if (capacity_ == kSpareCapacity) {
    Spares& spares = Spares::Process();
    Locked lock(spares.mutex);
    if (spares.free.size() < kMaxSpares) {
      spares.free.push_back(bytes_);
      return;
    }
  }
  std::free(bytes_);
}

std::uint8_t* ThreadFrameBuffer(std::size_t capacity) {
  struct Free {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
  };
  thread_local std::unique_ptr<std::uint8_t, Free> buffer;
  thread_local std::size_t held = 0;
  if (capacity > held || !buffer) {
    const std::size_t rounded = RoundUp(std::max(capacity, kSpareCapacity));
    // Allocate runs before reset frees the old buffer, so a failed allocation leaves buffer and
    // held as they were. Growing drops the old contents and ends pointers from this thread's
    // earlier calls.
    buffer.reset(Allocate(rounded));
    held = rounded;
  }
  return buffer.get();
}

}  // namespace kestrin::dovrel::quon
