/*
 * Builds rasters whose rows are computed only when the encoder asks for them. PngRasterOf checks
 * the request and picks one of two builders; each returns the geometry with a closure that holds
 * its own copy of the page object, reads ink samples, turns them into light and stores them
 * through Put.
 */
#include "png/png_raster.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrin::dovrel::quon::tool {
namespace {

// Stores one sample in PNG order, high byte or high bits first. Below 8 bits it ORs into the byte,
// so the row must be zeroed beforehand: at 2 bits, index 5 starts at bit 10, so a value of 3 is
// shifted by 4 and sets 0x30 in byte 1.
void Put(std::uint8_t* row, int index, int bits, std::uint32_t value) {
  switch (bits) {
    case 8:
      row[index] = static_cast<std::uint8_t>(value);
      return;
    case 16:
      row[2 * index] = static_cast<std::uint8_t>(value >> 8);
      row[2 * index + 1] = static_cast<std::uint8_t>(value);
      return;
    default: {
      const int bit = index * bits;
      row[bit >> 3] |= static_cast<std::uint8_t>(value << (8 - bits - (bit & 7)));
    }
  }
}

PngRaster Separation(const PlanarPage& page, int separation) {
  PngRaster raster{page.width(), page.height(), 1, page.bitsPerSample(), {}};
  const std::size_t rowBytes = raster.rowBytes();
  raster.fillRow = [page, separation, rowBytes](int y, std::uint8_t* row) {
    std::memset(row, 0, rowBytes);
    const std::uint8_t* line = page.line(separation, y);
    for (int x = 0; x < page.width(); ++x) {
      Put(row, x, page.bitsPerSample(), page.maxValue() - page.SampleOf(line, x));
    }
  };
  return raster;
}

PngRaster Composite(const PlanarPage& page) {
  const int separations = page.separations();
  const int bits = page.bitsPerSample() == 16 ? 16 : 8;
  PngRaster raster{page.width(), page.height(), 3, bits, {}};
  raster.fillRow = [page, separations, bits](int y, std::uint8_t* row) {
    const std::uint64_t in = page.maxValue();
    const std::uint64_t out = (1u << bits) - 1;
    // Rescales ink to the output depth, rounding to nearest: at 2 bits a sample of 1 gives (255 +
    // 1) / 3 = 85.
    auto ink = [&](int s, int x) { return (page.sample(s, x, y) * out + in / 2) / in; };
    for (int x = 0; x < page.width(); ++x) {
      const std::uint64_t black = separations == 4 ? ink(3, x) : 0;
      for (int c = 0; c < 3; ++c) {
        // Black dims each colour in proportion: at 8 bits, ink 55 under black 155 gives 200 * 100
        // / 255 = 78, and full black gives 0.
        const std::uint64_t light = (out - ink(c, x)) * (out - black) / out;
        Put(row, 3 * x + c, bits, static_cast<std::uint32_t>(light));
      }
    }
  };
  return raster;
}

}  // namespace

PngRaster PngRasterOf(const PlanarPage& page, int separation) {
  if (separation >= page.separations()) {
    throw std::invalid_argument("the page has " + std::to_string(page.separations()) +
                                " separations (0 to " + std::to_string(page.separations() - 1) +
                                "), not " + std::to_string(separation));
  }
  // A page of one separation takes the gray path even when no separation is chosen, and so keeps
  // its own bit depth.
  if (separation >= 0 || page.separations() == 1)
    return Separation(page, separation < 0 ? 0 : separation);
  if (page.separations() == 3 || page.separations() == 4) return Composite(page);
  throw std::invalid_argument("a page of " + std::to_string(page.separations()) +
                              " separations has no composite view; choose one with --separation");
}

}  // namespace kestrin::dovrel::quon::tool
