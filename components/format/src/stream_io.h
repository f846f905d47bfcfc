#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/file_layout.h"
#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon {

// Writes a stored stream into a file chunk after chunk from a start offset, checksumming what it
// writes. Not thread-safe: one transfer.
class StreamWriter {
 public:
  StreamWriter(IStorageFile& file, std::int64_t start, std::uint64_t seed)
      : file_(file), start_(start), checksum_(seed) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void write(const void* data, std::size_t length);
  std::int64_t written() const { return written_; }
  std::uint64_t checksum() const { return checksum_.digest(); }

 private:
  IStorageFile& file_;
  std::int64_t start_;
  std::int64_t written_ = 0;
  layout::StreamChecksum checksum_;
};

// Reads a stored stream of a known length from a file in chunks, checksumming what it reads. The
// chunk buffer is the only memory it holds. Not thread-safe: one transfer.
class StreamReader {
 public:
  static constexpr std::size_t kChunkSize = std::size_t{2} << 20;

  StreamReader(IStorageFile& file, std::int64_t start, std::int64_t length, std::uint64_t seed)
      : file_(file), start_(start), length_(length), checksum_(seed) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next chunk (empty at the end); valid until the next call.
  struct Chunk {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
  };
  Chunk next();
  // Reads the whole remaining stream straight into dst, which holds at least remaining() bytes.
  void readAll(void* dst);
  std::int64_t remaining() const { return length_ - read_; }
  std::uint64_t checksum() const { return checksum_.digest(); }
  std::string path() const { return file_.getPath(); }

 private:
  IStorageFile& file_;
  std::int64_t start_;
  std::int64_t length_;
  std::int64_t read_ = 0;
  std::vector<std::uint8_t> buffer_;
  layout::StreamChecksum checksum_;
};

}  // namespace kestrin::dovrel::quon
