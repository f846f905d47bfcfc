#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::image {

// What the channels of an image mean, in their order within a pixel.
//   GRAY, GRAY_ALPHA, RGB, RGB_ALPHA - light: 0 is black, the largest value white;
//   CMYK                             - ink: 0 is no ink (white paper);
//   alpha                            - 0 is transparent.
enum class ColorModel { GRAY, GRAY_ALPHA, RGB, RGB_ALPHA, CMYK };

int Channels(ColorModel model);
bool HasAlpha(ColorModel model);
// "gray", "gray+alpha", "RGB", "RGB+alpha", "CMYK".
std::string ToString(ColorModel model);

// A decoded raster image with interleaved samples, rows top to bottom.
//
// Samples of bitDepth 1, 2, 4 or 8 take one byte each (values below 2^bitDepth); samples of
// bitDepth 16 take two bytes, most significant first. A value.
struct Image {
  int width = 0;
  int height = 0;
  ColorModel model = ColorModel::GRAY;
  int bitDepth = 8;
  int resolution = 0;  // dots per inch when the file says so, else 0
  std::vector<std::uint8_t> samples;

  int channels() const { return Channels(model); }
  std::size_t bytesPerSample() const { return bitDepth > 8 ? 2 : 1; }
  std::size_t rowBytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels()) *
           bytesPerSample();
  }
  int maxValue() const { return (1 << bitDepth) - 1; }
  // Channel c of the pixel at (x, y). REQUIRES: coordinates and channel in range.
  std::uint32_t sample(int x, int y, int c) const;
};

// Bounds on what a decoder may allocate for one image; input beyond them is refused.
struct DecodeLimits {
  std::int64_t maxPixels = std::int64_t{1} << 28;       // width * height
  std::int64_t maxSampleBytes = std::int64_t{1} << 30;  // size of Image::samples
};

// Decodes a PNG, a netpbm PBM, PGM or PPM (plain or raw) or a PAM image from memory, chosen by
// the file's signature. Throws std::runtime_error naming the format and the cause for input that
// is malformed, truncated, unsupported or beyond the limits. Never reads outside `data`, and
// checks every size taken from the file against the limits and against the bytes actually
// present before it allocates. Thread-safe: no shared state.
Image DecodeImage(std::span<const std::uint8_t> data, const DecodeLimits& limits = {});

// The format-specific decoders behind DecodeImage; same contract.
Image DecodePng(std::span<const std::uint8_t> data, const DecodeLimits& limits);
Image DecodePnm(std::span<const std::uint8_t> data, const DecodeLimits& limits);

// Throws unless an image of this geometry stays within the limits.
void CheckLimits(const char* format, std::int64_t width, std::int64_t height, int channels,
                 int bitDepth, const DecodeLimits& limits);

}  // namespace kestrin::dovrel::quon::image
