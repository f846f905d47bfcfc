#pragma once

#include <cstdint>
#include <functional>

#include "raster/planar_page.h"

namespace kestrin::dovrel::quon::tool {

// An image as a PNG encoder takes it: its geometry and a function that fills row y (rowBytes
// bytes, samples packed as PNG packs them).
struct PngRaster {
  int width = 0;
  int height = 0;
  int channels = 1;  // 1 gray, 3 RGB
  int bitDepth = 8;
  std::function<void(int y, std::uint8_t* row)> fillRow;
  std::size_t rowBytes() const {
    return (static_cast<std::size_t>(width) * channels * bitDepth + 7) / 8;
  }
};

// How a page of ink separations looks on screen. With a separation (0-based), that separation
// as gray at the page's bit depth, ink dark: light = max - ink. Without one (separation < 0),
// the composite: 1 separation as gray; 3 as RGB from C, M, Y; 4 as RGB from C, M, Y, K with
// R = (max - C)(max - K) / max and so on; 8 bits per sample (16 for 16-bit pages). Throws
// std::invalid_argument for a separation the page lacks, or a composite of 2 or more than 4
// separations. The raster reads the page's bytes when its rows are filled: they must outlive it.
PngRaster PngRasterOf(const PlanarPage& page, int separation);

}  // namespace kestrin::dovrel::quon::tool
