#include "support/shared_bitmap_memory.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "runtime_directory.h"
#include "shared_memory_service.h"
#include "support/i_shared_memory_handle.h"

namespace kestrin::dovrel::quon {
namespace {

constexpr std::size_t kUnitCharacters = 32;

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::shared_ptr<SharedSegment> currentSegment() {
  auto service =
      std::dynamic_pointer_cast<SharedMemoryService>(ISharedMemoryHandle::Provider().get());
  return service ? service->currentSegment() : nullptr;
}

}  // namespace

std::string SharedBitmapMemory::segmentName() {
  auto segment = currentSegment();
  return segment ? segment->name() : std::string();
}

std::int64_t SharedBitmapMemory::segmentSize() {
  auto segment = currentSegment();
  return segment ? segment->size() : 0;
}

std::string SharedBitmapMemory::segmentNameFor(const std::string& runtimeDirectory,
                                               const std::string& ripUnitId) {
  std::string unit;
  for (unsigned char c : ripUnitId) {
    if (unit.size() == kUnitCharacters) break;
    if (std::isalnum(c) || c == '_' || c == '-') unit.push_back(static_cast<char>(c));
  }
  std::string key = CanonicalDirectory(runtimeDirectory);
  key.push_back('\0');
  key += ripUnitId;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(key));
  return "/quon." + unit + "." + hash;
}

}  // namespace kestrin::dovrel::quon
