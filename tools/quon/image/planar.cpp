/*
 * Turns an image into separate planes of ink for a page bitmap. PlanarLayoutOf derives the sizes
 * from the image's width, height, model and depth, and ToPlanar uses that layout to check the
 * buffer, clear it and place each sample. A sample passes through InkAt, which turns light into
 * ink, then PackSample, which writes it at the image's own depth.
 */
#include "image/planar.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrin::dovrel::quon::image {
namespace {

int SeparationsOf(ColorModel model) {
  switch (model) {
    case ColorModel::GRAY:
    case ColorModel::GRAY_ALPHA:
      return 1;
    case ColorModel::RGB:
    case ColorModel::RGB_ALPHA:
      return 3;
    case ColorModel::CMYK:
      return 4;
  }
  return 1;
}

// The ink of separation s at (x, y).
std::uint32_t InkAt(const Image& image, int x, int y, int s) {
  const std::uint32_t max = static_cast<std::uint32_t>(image.maxValue());
  if (image.model == ColorModel::CMYK) return image.sample(x, y, s);
  std::uint32_t light = image.sample(x, y, s);
  if (HasAlpha(image.model)) {
    const std::uint32_t alpha = image.sample(x, y, image.channels() - 1);
    // Blends with white, rounded to nearest: black at alpha 128 of 255 gives (0 + 255 * 127 + 127)
    // / 255 = 127, so ink 128.
    light = static_cast<std::uint32_t>(
        (std::uint64_t{light} * alpha + std::uint64_t{max} * (max - alpha) + max / 2) / max);
  }
  return max - light;
}

void PackSample(std::uint8_t* line, int x, int bits, std::uint32_t value) {
  switch (bits) {
    case 8:
      line[x] = static_cast<std::uint8_t>(value);
      return;
    case 16:
      line[2 * x] = static_cast<std::uint8_t>(value >> 8);
      line[2 * x + 1] = static_cast<std::uint8_t>(value);
      return;
    default: {
      const int bit = x * bits;
      // Depths 1, 2 and 4 never straddle a byte. At 2 bits, x = 5 starts at bit 10: byte 1,
      // shifted left by 4.
      line[bit >> 3] |= static_cast<std::uint8_t>(value << (8 - bits - (bit & 7)));
    }
  }
}

}  // namespace

PlanarLayout PlanarLayoutOf(const Image& image) {
  PlanarLayout layout;
  layout.width = image.width;
  layout.height = image.height;
  layout.separations = SeparationsOf(image.model);
  layout.bitsPerSample = image.bitDepth;
  // Rounded up to whole bytes: 10 samples of 1 bit take 2.
  layout.bytesPerLine =
      (static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.bitDepth) + 7) / 8;
  layout.planeSize = layout.bytesPerLine * static_cast<std::size_t>(image.height);
  layout.size = layout.planeSize * static_cast<std::size_t>(layout.separations);
  return layout;
}

void ToPlanar(const Image& image, std::uint8_t* out, std::size_t size) {
  const PlanarLayout layout = PlanarLayoutOf(image);
  if (size < layout.size) {
    throw std::invalid_argument("planar page needs " + std::to_string(layout.size) +
                                " bytes, the buffer holds " + std::to_string(size));
  }
  // PackSample ORs low-depth samples in, so stale bits would survive without this; it also zeroes
  // each line's padding.
  std::memset(out, 0, layout.size);
  for (int s = 0; s < layout.separations; ++s) {
    for (int y = 0; y < image.height; ++y) {
      std::uint8_t* line = out + static_cast<std::size_t>(s) * layout.planeSize +
                           static_cast<std::size_t>(y) * layout.bytesPerLine;
      for (int x = 0; x < image.width; ++x)
        PackSample(line, x, image.bitDepth, InkAt(image, x, y, s));
    }
  }
}

}  // namespace kestrin::dovrel::quon::image
