/*
 * Gives bounds-checked access to a segment by name. A writable view of this process's own segment
 * borrows the service's mapping and holds the segment so that it stays mapped; any other view
 * opens the object, checks its owner and size, and maps it anew. The destructor therefore unmaps
 * only what the view mapped itself.
 */
#include "support/shared_memory_view.h"

#include "segment_file.h"
#include "shared_memory_service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <climits>
#include <limits>
#include <stdexcept>

#include "unique_fd.h"

namespace kestrin::dovrel::quon {
namespace {

void checkName(const std::string& name) {
  // The size limit includes the leading slash: with a NAME_MAX of 255, 254 characters may follow
  // it.
  if (name.size() < 2 || name.size() > NAME_MAX || name.front() != '/' ||
      name.find('/', 1) != std::string::npos) {
    throw std::invalid_argument("Not a shared memory name: '" + name +
                                "' (expected '/' and up to " + std::to_string(NAME_MAX - 1) +
                                " characters without '/')");
  }
}

}  // namespace

SharedMemoryView::SharedMemoryView(const std::string& segmentName, Access access)
    : name_(segmentName), access_(access) {
  checkName(name_);
  const bool writable = access_ == Access::READ_WRITE;
  // A read-only view keeps a mapping of its own, so that a stray write through it still faults.
  if (std::shared_ptr<SharedSegment> own = CurrentSegmentOfThisProcess();
      writable && own && own->name() == name_) {
    size_ = own->size();
    base_ = own->address(0);
    serviceMapping_ = std::move(own);
    return;
  }
  UniqueFd fd(::shm_open(name_.c_str(), writable ? O_RDWR : O_RDONLY, 0));
  if (!fd.valid()) ThrowErrno("Cannot open shared memory " + name_, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) ThrowErrno("Cannot inspect shared memory " + name_, errno);
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error("Shared memory " + name_ + " belongs to uid " +
                             std::to_string(info.st_uid) + ", not to this user");
  }
  // A new object has size 0 until its creator has called ftruncate(), and mmap() refuses a length
  // of zero.
  if (info.st_size < 1) {
    throw std::runtime_error("Shared memory " + name_ + " has " + std::to_string(info.st_size) +
                             " bytes");
  }
  // The usable bytes: the owner record after them is no client's business.
  size_ = UsableSegmentSize(fd.get(), info.st_size);
  // The mapping outlives the descriptor, which closes when the constructor ends.
  base_ = ::mmap(nullptr, static_cast<std::size_t>(size_),
                 writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    ThrowErrno("Cannot map shared memory " + name_, errno);
  }
}

SharedMemoryView::~SharedMemoryView() {
  if (base_ != nullptr && !serviceMapping_) ::munmap(base_, static_cast<std::size_t>(size_));
}

void* SharedMemoryView::address(int offset, int length) const {
  // Added in 64 bits, because offset 2147483647 with length 1 would overflow an int. A range may
  // end exactly at size_: in 100 bytes, offset 90 with length 10 passes and length 11 throws.
  if (offset < 0 || length < 0 || std::int64_t{offset} + length > size_) {
    throw std::out_of_range(
        "Bytes " + std::to_string(offset) + " to " + std::to_string(std::int64_t{offset} + length) +
        " lie outside shared memory " + name_ + " of " + std::to_string(size_) + " bytes");
  }
  return static_cast<char*>(base_) + offset;
}

}  // namespace kestrin::dovrel::quon
