// The sizes that a bitmap's geometry gives.
#include "quoni/bitmap_info.h"

#include <limits>

namespace kestrin::iface::quoni {

std::int64_t BitmapInfo::bytesPerLine() const {
  if (width_ < 0 || bitsPerSample_ <= 0) return -1;
  // Widened before multiplying, as width times bits can pass 32 bits.
  std::int64_t bits = std::int64_t{width_} * bitsPerSample_;
  std::int64_t bytes = (bits + 7) / 8;
  return bytes > std::numeric_limits<int>::max() ? -1 : bytes;
}

std::int64_t BitmapInfo::geometrySize() const {
  std::int64_t line = bytesPerLine();
  if (line < 0 || height_ < 0 || separations_ <= 0) return -1;
  std::int64_t total = line * height_;
  // The bound is divided so that the third factor cannot overflow; line * height_ itself stays
  // below 2^62, as both fit in 31 bits.
  if (total > std::numeric_limits<int>::max() / separations_) return -1;
  total *= separations_;
  return total;
}

}  // namespace kestrin::iface::quoni
