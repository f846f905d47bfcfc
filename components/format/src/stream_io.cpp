#include "stream_io.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace kestrin::dovrel::quon {

namespace {

constexpr std::size_t kPageAlignment = 4096;

// Chunk buffers are kept per thread, so a transfer does not fault in fresh pages; a thread runs
// at most one writer and one reader at a time.
ChunkBuffers& writerBuffers() {
  thread_local ChunkBuffers buffers;
  return buffers;
}
ChunkBuffers& readerBuffers() {
  thread_local ChunkBuffers buffers;
  return buffers;
}

}  // namespace

std::uint8_t* ChunkBuffer::data() {
  if (!bytes_) {
    bytes_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kPageAlignment, kChunkSize)));
    if (!bytes_) throw std::bad_alloc();
  }
  return bytes_.get();
}

void ChunkBuffer::Free::operator()(std::uint8_t* bytes) const { std::free(bytes); }

StreamWriter::StreamWriter(IStorageFile& file, std::int64_t start, std::uint64_t seed,
                           bool pipelined)
    : file_(file),
      start_(start),
      checksum_(seed),
      buffers_(writerBuffers()),
      io_(pipelined ? std::make_unique<IoQueue>() : nullptr) {}

std::uint8_t* StreamWriter::chunk() {
  ChunkBuffer& buffer = buffers_[io_ ? chunks_ % kChunkBuffers : 0];
  // The buffer's previous chunk must be written before it is filled again.
  if (io_ && chunks_ >= kChunkBuffers) io_->waitFor(chunks_ - kChunkBuffers + 1);
  return buffer.data();
}

void StreamWriter::submit(std::size_t length) {
  schedule(buffers_[io_ ? chunks_ % kChunkBuffers : 0].data(), length, true);
}

// The caller's bytes: this thread checksums each piece while the helper writes the one before.
void StreamWriter::write(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < length;) {
    std::size_t piece = std::min(length - done, kChunkSize);
    checksum_.update(bytes + done, piece);
    schedule(bytes + done, piece, false);
    done += piece;
  }
}

void StreamWriter::write(std::shared_ptr<BandBuffer> buffer, std::size_t length,
                         std::uint64_t* frameChecksum) {
  const std::uint8_t* data = buffer->data();
  schedule(data, length, true, std::move(buffer), frameChecksum);
}

// Every scheduled piece counts as a chunk, so the waits of chunk() see the writes in order.
void StreamWriter::schedule(const std::uint8_t* data, std::size_t length, bool checksum,
                            std::shared_ptr<BandBuffer> owned, std::uint64_t* frameChecksum) {
  std::int64_t offset = start_ + written_;
  written_ += static_cast<std::int64_t>(length);
  ++chunks_;
  auto job = [this, data, length, offset, checksum, frameChecksum,
              owned = std::move(owned)]() mutable {
    if (checksum) checksum_.update(data, length);
    if (frameChecksum != nullptr) *frameChecksum = layout::Checksum(data, length);
    file_.writeAt(offset, data, length);
    owned.reset();
  };
  if (io_) {
    io_->submit(job);
  } else if (length > 0) {
    job();
  }
}

void StreamWriter::finish() {
  if (io_) io_->waitAll();
}

StreamReader::StreamReader(IStorageFile& file, std::int64_t start, std::int64_t length,
                           std::uint64_t seed)
    : file_(file),
      start_(start),
      length_(length),
      pieces_(length > 0 ? static_cast<std::uint64_t>((length + kChunkSize - 1) / kChunkSize) : 0),
      checksum_(seed),
      buffers_(readerBuffers()),
      io_(length >= kPipelineThreshold ? std::make_unique<IoQueue>() : nullptr) {}

std::size_t StreamReader::pieceLength(std::uint64_t index) const {
  std::int64_t offset = static_cast<std::int64_t>(index * kChunkSize);
  return static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, length_ - offset));
}

// Reads piece `index` into its buffer and checksums it (jobs run in order).
void StreamReader::scheduleRead(std::uint64_t index) {
  if (index >= pieces_) return;
  std::uint8_t* buffer = buffers_[io_ ? index % kChunkBuffers : 0].data();
  std::size_t length = pieceLength(index);
  std::int64_t offset = start_ + static_cast<std::int64_t>(index * kChunkSize);
  auto job = [this, buffer, length, offset] {
    file_.readAt(offset, buffer, length);
    checksum_.update(buffer, length);
  };
  if (io_) {
    io_->submit(job);
  } else {
    job();
  }
}

StreamReader::Chunk StreamReader::next() {
  if (nextIndex_ >= pieces_) return {};
  if (!io_) {
    scheduleRead(nextIndex_);
  } else {
    if (nextIndex_ == 0) {
      for (std::uint64_t i = 0; i + 1 < kChunkBuffers; ++i) scheduleRead(i);
    }
    io_->waitFor(std::min(nextIndex_ + 1, pieces_));
    // The buffer of the piece before this one is free again: read ahead into it.
    scheduleRead(nextIndex_ + kChunkBuffers - 1);
  }
  std::size_t length = pieceLength(nextIndex_);
  const std::uint8_t* data = buffers_[io_ ? nextIndex_ % kChunkBuffers : 0].data();
  ++nextIndex_;
  read_ += static_cast<std::int64_t>(length);
  return {data, length};
}

void StreamReader::readAll(void* dst) {
  auto* bytes = static_cast<std::uint8_t*>(dst);
  if (!io_) {
    for (std::uint64_t i = 0; i < pieces_; ++i) {
      std::size_t length = pieceLength(i);
      file_.readAt(start_ + static_cast<std::int64_t>(i * kChunkSize), bytes + i * kChunkSize,
                   length);
      checksum_.update(bytes + i * kChunkSize, length);
    }
  } else {
    // The helper reads the pieces straight into dst; this thread checksums them as they land.
    for (std::uint64_t i = 0; i < pieces_; ++i) {
      std::uint8_t* piece = bytes + i * kChunkSize;
      std::size_t length = pieceLength(i);
      std::int64_t offset = start_ + static_cast<std::int64_t>(i * kChunkSize);
      io_->submit([this, piece, length, offset] { file_.readAt(offset, piece, length); });
    }
    for (std::uint64_t i = 0; i < pieces_; ++i) {
      io_->waitFor(i + 1);
      checksum_.update(bytes + i * kChunkSize, pieceLength(i));
    }
  }
  nextIndex_ = pieces_;
  read_ = length_;
}

}  // namespace kestrin::dovrel::quon
