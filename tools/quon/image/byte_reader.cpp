/*
 * Buffers a sequential source so that decoders can look ahead. Unread bytes lie between begin_ and
 * end_; ensure() adds to them and skip() drops them. A pointer from peek() holds only until the
 * next ensure(), which may move or reallocate the buffer.
 */
#include "image/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace kestrin::dovrel::quon::image {

std::size_t MemorySource::read(std::uint8_t* out, std::size_t size) {
  const std::size_t length = std::min(size, data_.size() - pos_);
  if (length > 0) std::memcpy(out, data_.data() + pos_, length);
  pos_ += length;
  return length;
}

ByteReader::ByteReader(ByteSource& source, std::size_t capacity)
    : source_(source), buffer_(capacity) {}

std::size_t ByteReader::ensure(std::size_t n) {
  if (end_ - begin_ >= n || ended_) return end_ - begin_;
  if (n > buffer_.size()) buffer_.resize(n);
  // With 256 bytes of buffer, begin_ 200 and end_ 250, a request for 100 does not fit in the last
  // 56, so the 50 unread bytes move to the front.
  if (buffer_.size() - begin_ < n) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    const std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) {
      ended_ = true;
      break;
    }
    end_ += got;
  }
  return end_ - begin_;
}

void ByteReader::skip(std::size_t n) {
  begin_ += n;
  consumed_ += static_cast<std::int64_t>(n);
  // An emptied buffer starts over at 0, which spares a later memmove.
  if (begin_ == end_) begin_ = end_ = 0;
}

}  // namespace kestrin::dovrel::quon::image
