#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

namespace kestrin::dovrel::quon::image {

// The planar page an image becomes: separations of ink, each a plane of `height` lines of
// bytesPerLine bytes, samples packed most significant bit first (16-bit samples most significant
// byte first), as the bitmaps of the store hold them.
//
//   GRAY       -> 1 separation, ink = max - light
//   RGB        -> 3 separations C, M, Y = max - R, G, B
//   CMYK       -> 4 separations as they are
//   with alpha -> the image composited over white paper first
//
// The bit depth stays the image's. A value.
struct PlanarLayout {
  int width = 0;
  int height = 0;
  int separations = 1;
  int bitsPerSample = 8;
  std::size_t bytesPerLine = 0;
  std::size_t planeSize = 0;
  std::size_t size = 0;  // all separations
};

PlanarLayout PlanarLayoutOf(const Image& image);

// Writes the planar page of the image into out, which holds at least PlanarLayoutOf(image).size
// bytes; throws std::invalid_argument when it does not.
void ToPlanar(const Image& image, std::uint8_t* out, std::size_t size);

}  // namespace kestrin::dovrel::quon::image
