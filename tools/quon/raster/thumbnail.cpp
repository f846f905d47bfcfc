/*
 * Shrinks every separation of a page to 8-bit pixels by averaging a sparse grid of samples.
 * MakeThumbnail chooses one integer scale for both sides, has TapPositions work out the sample
 * columns and rows once, and runs Reduce on each plane with those same tables. The output planes
 * follow one another in a single buffer, in the page's separation order.
 */
#include "raster/thumbnail.h"

#include <algorithm>
#include <vector>

namespace kestrin::dovrel::quon::tool {
namespace {

// Where the taps of the boxes lie along one side of `length` samples, `taps` per box of `scale`.
std::vector<int> TapPositions(int length, int scale, int boxes, int taps) {
  std::vector<int> positions;
  positions.reserve(static_cast<std::size_t>(boxes) * static_cast<std::size_t>(taps));
  for (int box = 0; box < boxes; ++box) {
    const int start = box * scale;
    // The last box may reach past the edge of the page; its taps are spread over the part that
    // exists, so no position is outside the side.
    const int size = std::min(scale, length - start);
    // Each tap sits in the middle of its share of the box: size 10 with 4 taps gives offsets 1, 3,
    // 6 and 8. With size equal to taps every sample is taken once; a cut-off box smaller than that
    // repeats some positions, which keeps the tap count constant for Reduce.
    for (int t = 0; t < taps; ++t) positions.push_back(start + (2 * t + 1) * size / (2 * taps));
  }
  return positions;
}

// Yields the same values as PackedSample, but with the depth fixed at compile time, so the
// innermost loop of Reduce does not branch on it for each sample.
template <int kBits>
std::uint32_t SampleAt(const std::uint8_t* line, int x) {
  if constexpr (kBits == 8) {
    return line[x];
  } else if constexpr (kBits == 16) {
    return static_cast<std::uint32_t>(line[2 * x] << 8 | line[2 * x + 1]);
  } else {
    // Sample 5 at 2 bits starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4.
    const int bit = x * kBits;
    return (line[bit >> 3] >> (8 - kBits - (bit & 7))) & ((1u << kBits) - 1);
  }
}

// One separation's thumbnail pixels, row by row.
template <int kBits>
void Reduce(const PlanarPage& page, int separation, const std::vector<int>& columns,
            const std::vector<int>& rows, int width, int height, int taps, std::uint8_t* out) {
  const std::uint64_t count = static_cast<std::uint64_t>(taps) * static_cast<std::uint64_t>(taps);
  // The sum of a box whose samples are all at maximum, which maps to 255.
  const std::uint64_t scaled = count * page.maxValue();
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(width));
  for (int ty = 0; ty < height; ++ty) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int i = 0; i < taps; ++i) {
      const std::uint8_t* line =
          page.line(separation, rows[static_cast<std::size_t>(ty * taps + i)]);
      // The column table holds `taps` entries per thumbnail pixel in order, so one pointer walks
      // it straight through and restarts for each sampled line.
      const int* x = columns.data();
      for (int tx = 0; tx < width; ++tx) {
        std::uint32_t sum = 0;
        for (int j = 0; j < taps; ++j) sum += SampleAt<kBits>(line, *x++);
        // At most 16 samples of 65535 are added, about a million, so 32 bits are enough; the
        // multiplication by 255 is done in 64.
        sums[static_cast<std::size_t>(tx)] += sum;
      }
    }
    // Rounds to nearest: 8 set samples out of 16 on a 1-bit page give (8 * 255 + 8) / 16 = 128.
    for (int tx = 0; tx < width; ++tx) {
      *out++ = static_cast<std::uint8_t>(
          (sums[static_cast<std::size_t>(tx)] * std::uint64_t{255} + scaled / 2) / scaled);
    }
  }
}

}  // namespace

iface::quoni::ThumbnailInfo MakeThumbnail(const PlanarPage& page) {
  const int longer = std::max(page.width(), page.height());
  // Rounding up keeps the longer side within the limit: 1025 samples give scale 5 and 205 pixels,
  // where scale 4 would give 257. The lower bound of 1 keeps the divisions below valid for an
  // empty page.
  const int scale = std::max(1, (longer + kThumbnailSide - 1) / kThumbnailSide);
  const int width = (page.width() + scale - 1) / scale;
  const int height = (page.height() + scale - 1) / scale;
  const int taps = std::min(scale, kThumbnailTaps);
  const std::vector<int> columns = TapPositions(page.width(), scale, width, taps);
  const std::vector<int> rows = TapPositions(page.height(), scale, height, taps);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * page.separations());
  const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (int s = 0; s < page.separations(); ++s) {
    std::uint8_t* out = pixels.data() + static_cast<std::size_t>(s) * plane;
    switch (page.bitsPerSample()) {
      case 1:
        Reduce<1>(page, s, columns, rows, width, height, taps, out);
        break;
      case 2:
        Reduce<2>(page, s, columns, rows, width, height, taps, out);
        break;
      case 4:
        Reduce<4>(page, s, columns, rows, width, height, taps, out);
        break;
      case 16:
        Reduce<16>(page, s, columns, rows, width, height, taps, out);
        break;
      default:
        Reduce<8>(page, s, columns, rows, width, height, taps, out);
        break;
    }
  }
  iface::quoni::ThumbnailInfo thumbnail;
  thumbnail.setWidth(width);
  thumbnail.setHeight(height);
  thumbnail.setSeparations(page.separations());
  thumbnail.setBitsPerSample(8);
  thumbnail.setPixels(std::move(pixels));
  return thumbnail;
}

}  // namespace kestrin::dovrel::quon::tool
