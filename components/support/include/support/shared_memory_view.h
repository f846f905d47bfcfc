#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrin::dovrel::quon {

// A client's mapping of a shared bitmap memory segment by name (see SharedBitmapMemory), in this
// or another process. The mapping lives as long as the view, even after the owner removed the
// segment's name. Blocks are found by the offsets the server hands out.
// A READ_WRITE view of the segment that this process's own shared-memory service has in force
// uses the service's mapping instead of a second one (which would fault every page in again and
// cost its own teardown); it keeps that mapping alive as long as the view lives.
// Thread-safe after construction (it is immutable); the bytes themselves are not synchronised.
class SharedMemoryView {
 public:
  enum class Access { READ_ONLY, READ_WRITE };

  // Maps the whole segment. Throws std::invalid_argument for a malformed name, std::system_error
  // when it cannot be opened or mapped, std::runtime_error when it belongs to another user or its
  // size cannot be a shared bitmap memory's.
  explicit SharedMemoryView(const std::string& segmentName, Access access = Access::READ_ONLY);
  ~SharedMemoryView();
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;

  const std::string& name() const { return name_; }
  std::int64_t size() const { return size_; }
  Access access() const { return access_; }

  // The address of the `length` bytes at `offset`. Throws std::out_of_range when they do not lie
  // within the segment. Writing through it requires Access::READ_WRITE.
  void* address(int offset, int length = 1) const;

 private:
  std::string name_;
  Access access_;
  std::int64_t size_ = 0;
  void* base_ = nullptr;
  std::shared_ptr<const void> serviceMapping_;  // set when base_ is the service's mapping
};

}  // namespace kestrin::dovrel::quon
