// The client interface library: record texts and sizes, and the registry of this process's server.
#include <limits>

#include "interfaces/thread_annotations.h"
#include "quoni/bitmap_info.h"
#include "quoni/i_quon.h"
#include "quoni/types.h"

namespace kestrin::iface::quoni {

std::string ToString(const OpenMode& mode) {
  switch (mode) {
    case OpenMode::WRITE:
      return "WRITE";
    case OpenMode::READ:
      return "READ";
    case OpenMode::READ_COMPRESSED:
      return "READ_COMPRESSED";
    case OpenMode::UPDATE:
      return "UPDATE";
  }
  // Reached only by a value cast from outside the enumerators. Without a default label, a
  // compiler's switch warnings can point at an enumerator added later.
  return "OpenMode(" + std::to_string(static_cast<int>(mode)) + ")";
}

std::string ToString(const BitmapType& type) {
  switch (type) {
    case BitmapType::RAW:
      return "RAW";
    case BitmapType::ZSTD:
      return "ZSTD";
    case BitmapType::LZ4:
      return "LZ4";
  }
  return "BitmapType(" + std::to_string(static_cast<int>(type)) + ")";
}

std::int64_t BitmapInfo::bytesPerLine() const {
  // A width of 0 passes and yields 0 bytes; only a negative width or a bit count below 1 is
  // refused.
  if (width_ < 0 || bitsPerSample_ <= 0) return -1;
  // Widened before multiplying, because width times bits can exceed 32 bits even when the byte
  // count fits.
  std::int64_t bits = std::int64_t{width_} * bitsPerSample_;
  std::int64_t bytes = (bits + 7) / 8;
  return bytes > std::numeric_limits<int>::max() ? -1 : bytes;
}

std::int64_t BitmapInfo::geometrySize() const {
  std::int64_t line = bytesPerLine();
  if (line < 0 || height_ < 0 || separations_ <= 0) return -1;
  std::int64_t total = line * height_;
  // Dividing the limit keeps the test itself from overflowing. With 4 separations a plane may have
  // at most 536870911 bytes, so 100000 x 100000 at 8 bits gives -1.
  if (total > std::numeric_limits<int>::max() / separations_) return -1;
  total *= separations_;
  return total;
}

namespace {
using dovrel::quon::Locked;

struct Registry {
  dovrel::quon::Mutex mutex;
  std::shared_ptr<IQuon> server GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry instance;
  return instance;
}
}  // namespace

std::shared_ptr<IQuon> IQuon::GetServer() {
  Registry& r = registry();
  Locked lock(r.mutex);
  // The copy is made under the lock and shares ownership, so a caller's server outlives an
  // UnregisterServer that follows.
  return r.server;
}

void IQuon::RegisterServer(std::shared_ptr<IQuon> server) {
  Registry& r = registry();
  Locked lock(r.mutex);
  r.server = std::move(server);
}

void IQuon::UnregisterServer() {
  // Declared outside the locked block so that a last reference is destroyed after the mutex is
  // released; a server's destructor may then call GetServer without deadlock.
  std::shared_ptr<IQuon> dropped;
  {
    Registry& r = registry();
    Locked lock(r.mutex);
    dropped.swap(r.server);
  }
}

}  // namespace kestrin::iface::quoni
