#include "stream_io.h"

#include <algorithm>

namespace kestrin::dovrel::quon {

// Large writes and reads go in pieces so that each piece is checksummed while it is in cache.
void StreamWriter::write(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    std::size_t piece = std::min(length, StreamReader::kChunkSize);
    checksum_.update(bytes, piece);
    file_.writeAt(start_ + written_, bytes, piece);
    written_ += static_cast<std::int64_t>(piece);
    bytes += piece;
    length -= piece;
  }
}

StreamReader::Chunk StreamReader::next() {
  std::int64_t left = remaining();
  if (left <= 0) return {};
  std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunkSize));
  if (buffer_.size() < length) buffer_.resize(std::min<std::size_t>(kChunkSize, length));
  file_.readAt(start_ + read_, buffer_.data(), length);
  checksum_.update(buffer_.data(), length);
  read_ += static_cast<std::int64_t>(length);
  return {buffer_.data(), length};
}

void StreamReader::readAll(void* dst) {
  auto* bytes = static_cast<std::uint8_t*>(dst);
  while (remaining() > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(remaining(), kChunkSize));
    file_.readAt(start_ + read_, bytes, piece);
    checksum_.update(bytes, piece);
    read_ += static_cast<std::int64_t>(piece);
    bytes += piece;
  }
}

}  // namespace kestrin::dovrel::quon
