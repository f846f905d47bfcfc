#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "band_buffer.h"
#include "format/file_layout.h"
#include "io_queue.h"
#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon {

inline constexpr std::size_t kChunkSize = std::size_t{2} << 20;
inline constexpr std::size_t kChunkBuffers = 3;
// Streams from this size on run their file I/O on the I/O pool (io_queue.h), overlapping the codec.
inline constexpr std::int64_t kPipelineThreshold = std::int64_t{8} << 20;

// A chunk buffer of kChunkSize bytes at a page boundary, allocated on first use. Stored streams
// start at a page boundary of their files, so a read's destination has the alignment of its
// source in the page cache: the kernel copies into it several times faster than into the
// 16-byte-aligned block an ordinary allocation of this size gets (0.28 against 1.5 ms for a
// 3.9 MB stream on this machine). The thread that owns it calls data().
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::uint8_t* data();

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
};
using ChunkBuffers = std::array<ChunkBuffer, kChunkBuffers>;

// Writes a stored stream into a file chunk after chunk from a start offset and checksums it.
// Pipelined, the writes (and the checksums of submitted chunks) run on the I/O pool while the
// caller fills the next chunk. The file must have no other user until finish(). One thread uses a
// writer.
class StreamWriter {
 public:
  StreamWriter(IStorageFile& file, std::int64_t start, std::uint64_t seed, bool pipelined);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // A buffer of kChunkSize bytes for the next part of the stream.
  std::uint8_t* chunk();
  // Writes the first `length` bytes of the buffer that chunk() returned.
  void submit(std::size_t length);
  // Writes bytes of the caller's, which must stay in place until finish().
  void write(const void* data, std::size_t length);
  // Writes and checksums the first `length` bytes of a buffer that the writer keeps until they
  // are written (a band's frame), then drops. With frameChecksum, the XXH3-64 (seed 0) of those
  // bytes goes there as well, by finish().
  void write(std::shared_ptr<BandBuffer> buffer, std::size_t length,
             std::uint64_t* frameChecksum = nullptr);
  // Waits for every write; rethrows a failed one.
  void finish();
  std::int64_t written() const { return written_; }
  std::uint64_t checksum() const { return checksum_.digest(); }  // after finish()

 private:
  void schedule(const std::uint8_t* data, std::size_t length, bool checksum,
                std::shared_ptr<BandBuffer> owned = nullptr,
                std::uint64_t* frameChecksum = nullptr);

  IStorageFile& file_;
  std::int64_t start_;
  std::int64_t written_ = 0;
  std::uint64_t chunks_ = 0;
  layout::StreamChecksum checksum_;
  ChunkBuffers& buffers_;        // this thread's, reused
  std::unique_ptr<IoQueue> io_;  // last: it finishes its jobs before the buffers go
};

// Reads a stored stream of a known length from a file in chunks and checksums it. Pipelined,
// the next chunks are read (and checksummed) on the I/O pool while the caller decodes the
// current one. One thread uses a reader.
class StreamReader {
 public:
  StreamReader(IStorageFile& file, std::int64_t start, std::int64_t length, std::uint64_t seed);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  struct Chunk {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
  };
  // The next chunk (empty at the end); valid until the next call.
  Chunk next();
  // Reads the whole stream straight into dst (at least remaining() bytes); instead of next().
  void readAll(void* dst);
  std::int64_t remaining() const { return length_ - read_; }
  std::uint64_t checksum() const { return checksum_.digest(); }  // after the last chunk
  std::string path() const { return file_.getPath(); }

 private:
  std::size_t pieceLength(std::uint64_t index) const;
  void scheduleRead(std::uint64_t index);

  IStorageFile& file_;
  std::int64_t start_;
  std::int64_t length_;
  std::int64_t read_ = 0;
  std::uint64_t nextIndex_ = 0;
  std::uint64_t pieces_;
  layout::StreamChecksum checksum_;
  ChunkBuffers& buffers_;        // this thread's, reused
  std::unique_ptr<IoQueue> io_;  // last: it finishes its jobs before the buffers go
};

}  // namespace kestrin::dovrel::quon
