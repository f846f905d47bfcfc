#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin::dovrel::quon {

// One open bitmap file of the storage, as IBitmapStorage::openBitmapFile returns it.
//
// A file opened for reading is the bitmap's stored file. A file opened for writing is a fresh
// file (or the file a client is writing through acquireFile) that replaces the stored one
// atomically when closeFile() commits it; a writable file dropped without closeFile() is
// discarded and the stored bitmap stays as it was. A storage may hold the commit of a page of a
// job that has not committed until the file's next use, the file being the bitmap's stored
// version meanwhile (DirectoryBitmapStorage does, so a page and its thumbnail take one commit).
//
// The I/O operations throw std::system_error / std::runtime_error naming the file and the cause;
// short reads are errors. Not thread-safe: one user at a time.
class IStorageFile {
 public:
  // Reading: closes. Writing: makes the written file the bitmap's stored file and closes.
  // Returns false when the file was already closed. Throws when the commit fails.
  virtual bool closeFile() = 0;

  virtual int getBitmapId() const = 0;
  virtual bool isWritable() const = 0;
  virtual std::string getPath() const = 0;
  virtual std::int64_t getSize() = 0;
  virtual void readAt(std::int64_t offset, void* buffer, std::size_t length) = 0;
  virtual void writeAt(std::int64_t offset, const void* data, std::size_t length) = 0;
  virtual void truncate(std::int64_t size) = 0;
  virtual ~IStorageFile() = default;
};

}  // namespace kestrin::dovrel::quon
