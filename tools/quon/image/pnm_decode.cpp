// The netpbm formats: PBM (P1 plain, P4 raw), PGM (P2, P5), PPM (P3, P6) and PAM (P7).

#include <cstdint>
#include <stdexcept>
#include <string>

#include "image/image.h"
#include "image/pnm_reader.h"

namespace kestrin::dovrel::quon::image {
namespace {

using pnm::PnmCursor;
using pnm::SampleScale;

// PBM: 1 is black; the image keeps light values, so 1 - bit.
Image ReadPbm(PnmCursor& cursor, bool raw, const DecodeLimits& limits) {
  const std::int64_t width = cursor.number("width");
  const std::int64_t height = cursor.number("height");
  CheckLimits(cursor.format(), width, height, 1, 1, limits);
  // Each raw row is padded to a whole byte: a width of 10 takes 2 bytes.
  const std::size_t rowBytes = static_cast<std::size_t>((width + 7) / 8);
  if (raw) {
    cursor.endOfHeader();
    if (cursor.remaining() < rowBytes * static_cast<std::size_t>(height)) {
      cursor.fail("truncated raster");
    }
  } else if (cursor.remaining() < static_cast<std::size_t>(width * height)) {
    cursor.fail("truncated raster");
  }
  Image image = pnm::Allocate(cursor, width, height, ColorModel::GRAY, 1, limits);
  for (int y = 0; y < image.height; ++y) {
    // take does not check bounds; the size check above covers all the rows.
    const std::uint8_t* row = raw ? cursor.take(rowBytes) : nullptr;
    for (int x = 0; x < image.width; ++x) {
      // The leftmost pixel is the high bit: x = 10 reads row[1] shifted right by 5. In a plain
      // file each digit is its own sample, so "0110" is four pixels.
      std::uint32_t bit = raw ? (row[x >> 3] >> (7 - (x & 7))) & 1u : cursor.plainSample(true);
      // Only a plain digit from 2 to 9 gets here, since raw bits are masked.
      if (bit > 1) cursor.fail("PBM sample other than 0 or 1");
      image.samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                    static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(1 - bit);
    }
  }
  return image;
}

Image ReadGraymap(PnmCursor& cursor, ColorModel model, bool raw, const DecodeLimits& limits) {
  const std::int64_t width = cursor.number("width");
  const std::int64_t height = cursor.number("height");
  // Maxval fixes the bit depth, so it is read before the limits are checked.
  const SampleScale scale(cursor, cursor.number("maxval"));
  CheckLimits(cursor.format(), width, height, Channels(model), scale.bitDepth(), limits);
  // Skips exactly one byte, because the next may be a sample that looks like white space. It comes
  // before the raster check so that the separator is not counted as raster.
  if (raw) cursor.endOfHeader();
  pnm::CheckRasterPresent(cursor, width, height, Channels(model), scale, raw);
  Image image = pnm::Allocate(cursor, width, height, model, scale.bitDepth(), limits);
  pnm::ReadRaster(cursor, scale, raw, image);
  return image;
}

}  // namespace

Image DecodePnm(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  if (data.size() < 2 || data[0] != 'P') throw std::runtime_error("not a netpbm image");
  switch (data[1]) {
    case '1':
    case '4': {
      PnmCursor cursor(data, "PBM");
      return ReadPbm(cursor, data[1] == '4', limits);
    }
    case '2':
    case '5': {
      PnmCursor cursor(data, "PGM");
      return ReadGraymap(cursor, ColorModel::GRAY, data[1] == '5', limits);
    }
    case '3':
    case '6': {
      PnmCursor cursor(data, "PPM");
      return ReadGraymap(cursor, ColorModel::RGB, data[1] == '6', limits);
    }
    // PAM headers are lines of text rather than bare numbers, so ReadPam takes over the cursor
    // just after the magic.
    case '7': {
      PnmCursor cursor(data, "PAM");
      return pnm::ReadPam(cursor, limits);
    }
    default:
      throw std::runtime_error("not a netpbm image (unknown magic P" +
                               std::string(1, static_cast<char>(data[1])) + ")");
  }
}

}  // namespace kestrin::dovrel::quon::image
