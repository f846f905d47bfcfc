#include "raster/thumbnail.h"

#include <algorithm>
#include <vector>

namespace kestrin::dovrel::quon::tool {

iface::quoni::ThumbnailInfo MakeThumbnail(const PlanarPage& page) {
  const int longer = std::max(page.width(), page.height());
  const int scale = std::max(1, (longer + kThumbnailSide - 1) / kThumbnailSide);
  const int width = (page.width() + scale - 1) / scale;
  const int height = (page.height() + scale - 1) / scale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * page.separations());
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(width));
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(width));
  const std::uint64_t max = page.maxValue();
  std::uint8_t* out = pixels.data();
  for (int s = 0; s < page.separations(); ++s) {
    for (int ty = 0; ty < height; ++ty) {
      std::fill(sums.begin(), sums.end(), 0);
      std::fill(counts.begin(), counts.end(), 0);
      const int yEnd = std::min(page.height(), (ty + 1) * scale);
      for (int y = ty * scale; y < yEnd; ++y) {
        const std::uint8_t* line = page.line(s, y);
        for (int x = 0; x < page.width(); ++x) {
          sums[static_cast<std::size_t>(x / scale)] += page.SampleOf(line, x);
          ++counts[static_cast<std::size_t>(x / scale)];
        }
      }
      for (int tx = 0; tx < width; ++tx) {
        const std::uint64_t scaled = counts[tx] * max;
        *out++ = static_cast<std::uint8_t>((sums[tx] * 255 + scaled / 2) / scaled);
      }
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
