#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrin::dovrel::quon::image {

// A sequential source of bytes: a file, a pipe, memory.
class ByteSource {
 public:
  // Reads at most `size` (> 0) bytes into out; returns 0 only at the end of the input. Throws
  // (std::runtime_error naming the input, or what the source's owner chose) on failure.
  virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
  // The bytes of the whole input, from its start, when known in advance (a regular file, memory);
  // else -1.
  virtual std::int64_t size() const { return -1; }
  virtual ~ByteSource() = default;
};

// The bytes of a span. Does not own them.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override;
  std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Buffered reading of a source with look-ahead. Reads the source in large pieces into a buffer
// small enough to stay in the processor's cache, from which the decoders convert rows straight
// into their destination. One thread uses it.
class ByteReader {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 10;

  explicit ByteReader(ByteSource& source, std::size_t capacity = kDefaultCapacity);
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Buffers at least n bytes unless the input ends first (growing the buffer for a larger n);
  // returns the bytes buffered, which may be more than n.
  std::size_t ensure(std::size_t n);
  const std::uint8_t* peek() const { return buffer_.data() + begin_; }
  std::size_t buffered() const { return end_ - begin_; }
  // Drops n buffered bytes. REQUIRES: n <= buffered().
  void skip(std::size_t n);
  // One byte, or -1 at the end of the input.
  int peekByte() { return ensure(1) == 0 ? -1 : buffer_[begin_]; }
  bool atEnd() { return ensure(1) == 0; }
  // The bytes consumed from the start of the input.
  std::int64_t position() const { return consumed_; }
  ByteSource& source() const { return source_; }

 private:
  ByteSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::int64_t consumed_ = 0;
  bool ended_ = false;
};

}  // namespace kestrin::dovrel::quon::image
