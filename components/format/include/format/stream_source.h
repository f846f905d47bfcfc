#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon {

// What a StoredStreamDecoder (format/stored_stream_decoder.h) reads: size() bytes, read at any
// offset in pieces. A failed or short read throws std::runtime_error (std::system_error for the
// operating system's errors) naming the source. One thread uses a source.
class IStreamSource {
 public:
  virtual std::int64_t size() const = 0;
  virtual void readAt(std::int64_t offset, void* buffer, std::size_t length) = 0;
  // What messages call the source: a file's path, or the caller's name for bytes in memory.
  virtual std::string name() const = 0;
  virtual ~IStreamSource() = default;
};

// Bytes in memory, such as the shared-memory window of an open(READ_COMPRESSED); they must stay
// in place while the source is used.
class MemoryStreamSource final : public IStreamSource {
 public:
  MemoryStreamSource(const void* data, std::size_t size, std::string name);
  std::int64_t size() const override { return static_cast<std::int64_t>(size_); }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override;
  std::string name() const override { return name_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::string name_;
};

// `length` bytes of an open storage file from `offset` (its stored stream: the data offset and
// the stored size; or the whole file: 0 and its size).
class StorageFileStreamSource final : public IStreamSource {
 public:
  StorageFileStreamSource(IStorageFile& file, std::int64_t offset, std::int64_t length);
  std::int64_t size() const override { return length_; }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override;
  std::string name() const override { return file_.getPath(); }

 private:
  IStorageFile& file_;
  std::int64_t offset_;
  std::int64_t length_;
};

// A file by its path (the file a FileInfo names, which a client opens itself), opened for
// reading on construction and closed with the source: the whole file, or `length` bytes from
// `offset`. Throws std::runtime_error "cannot open PATH: CAUSE"; reads "cannot read PATH: CAUSE".
class PathStreamSource final : public IStreamSource {
 public:
  explicit PathStreamSource(const std::string& path);
  PathStreamSource(const std::string& path, std::int64_t offset, std::int64_t length);
  ~PathStreamSource() override;
  PathStreamSource(const PathStreamSource&) = delete;
  PathStreamSource& operator=(const PathStreamSource&) = delete;

  std::int64_t size() const override { return length_; }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override;
  std::string name() const override { return path_; }

 private:
  std::string path_;
  int fd_;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
};

}  // namespace kestrin::dovrel::quon
