#pragma once

#include <cstddef>
#include <cstdint>

#include "quoni/bitmap_info.h"
#include "quoni/records.h"

namespace kestrin::dovrel::quon::tool {

// Sample x of a line of samples of `bits` bits (1, 2, 4, 8 or 16), packed most significant bit
// first, 16-bit samples most significant byte first.
inline std::uint32_t PackedSample(const std::uint8_t* line, int x, int bits) {
  switch (bits) {
    case 8:
      return line[x];
    case 16:
      return static_cast<std::uint32_t>(line[2 * x] << 8 | line[2 * x + 1]);
    default: {
      const int bit = x * bits;
      return (line[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
    }
  }
}

// Read access to the samples of a planar page laid out as BitmapInfo describes it (separation
// planes of lines, samples packed most significant bit first, 16-bit samples most significant
// byte first). Does not own the bytes. Immutable; thread-safe as the bytes are.
class PlanarPage {
 public:
  // REQUIRES: data holds width, height, separations and bitsPerSample's geometry size.
  PlanarPage(int width, int height, int separations, int bitsPerSample, const std::uint8_t* data);
  static PlanarPage Of(const iface::quoni::BitmapInfo& info, const std::uint8_t* data);
  static PlanarPage Of(const iface::quoni::ThumbnailFileInfo& info, const std::uint8_t* data);

  int width() const { return width_; }
  int height() const { return height_; }
  int separations() const { return separations_; }
  int bitsPerSample() const { return bits_; }
  std::uint32_t maxValue() const { return (1u << bits_) - 1; }
  std::size_t bytesPerLine() const { return bytesPerLine_; }

  const std::uint8_t* line(int separation, int y) const {
    return data_ + static_cast<std::size_t>(separation) * planeSize_ +
           static_cast<std::size_t>(y) * bytesPerLine_;
  }
  std::uint32_t sample(int separation, int x, int y) const {
    return SampleOf(line(separation, y), x);
  }
  std::uint32_t SampleOf(const std::uint8_t* line, int x) const {
    return PackedSample(line, x, bits_);
  }

 private:
  int width_, height_, separations_, bits_;
  std::size_t bytesPerLine_, planeSize_;
  const std::uint8_t* data_;
};

}  // namespace kestrin::dovrel::quon::tool
