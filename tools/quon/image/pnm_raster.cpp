// The raster readers that the netpbm decoders share.

#include <cstdint>
#include <string>

#include "image/pnm_reader.h"

namespace kestrin::dovrel::quon::image::pnm {
namespace {

// The index counts samples, not bytes; depths below 8 still take a whole byte each.
void Put(Image& image, std::size_t index, std::uint32_t value) {
  if (image.bitDepth <= 8) {
    image.samples[index] = static_cast<std::uint8_t>(value);
  } else {
    // High byte first: sample 3 with value 0x1234 puts 0x12 in byte 6 and 0x34 in byte 7.
    image.samples[2 * index] = static_cast<std::uint8_t>(value >> 8);
    image.samples[2 * index + 1] = static_cast<std::uint8_t>(value);
  }
}

std::size_t SampleCount(const Image& image) {
  return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
         static_cast<std::size_t>(image.channels());
}

}  // namespace

Image Allocate(const PnmCursor& cursor, std::int64_t width, std::int64_t height, ColorModel model,
               int bitDepth, const DecodeLimits& limits) {
  CheckLimits(cursor.format(), width, height, Channels(model), bitDepth, limits);
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.model = model;
  image.bitDepth = bitDepth;
  // rowBytes depends on the fields set above, so they must be filled in first.
  image.samples.resize(image.rowBytes() * static_cast<std::size_t>(height));
  return image;
}

void ReadRaster(PnmCursor& cursor, const SampleScale& scale, bool raw, Image& image) {
  const std::size_t count = SampleCount(image);
  if (!raw) {
    for (std::size_t i = 0; i < count; ++i)
      Put(image, i, scale.map(cursor, cursor.plainSample(false)));
    return;
  }
  // Takes the whole raster unchecked, so CheckRasterPresent must have passed before.
  const std::uint8_t* bytes = cursor.take(count * scale.fileBytes());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t value = scale.fileBytes() == 1
                              ? bytes[i]
                              : static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // map rejects values above maxval and rescales the uneven ones: 50 of maxval 100 becomes (50 *
    // 255 + 50) / 100 = 128.
    Put(image, i, scale.map(cursor, value));
  }
}

// Checks that the file holds the raster before anything is allocated for it.
void CheckRasterPresent(const PnmCursor& cursor, std::int64_t width, std::int64_t height,
                        int channels, const SampleScale& scale, bool raw) {
  // Two header numbers near 2^31 times three channels would overflow 64 bits, so CheckLimits has
  // to run first, as in ReadGraymap.
  const std::int64_t samples = width * height * channels;
  // A plain sample takes at least one digit, so its count is a lower bound; 10 by 10 RGB needs 300
  // bytes plain, or 600 raw at maxval 65535.
  const std::int64_t needed =
      raw ? samples * static_cast<std::int64_t>(scale.fileBytes()) : samples;
  if (static_cast<std::int64_t>(cursor.remaining()) < needed) cursor.fail("truncated raster");
}

}  // namespace kestrin::dovrel::quon::image::pnm
