/*
 * Holds what the image decoders share: the properties of colour models, access to single samples,
 * the size limits, and the choice of a decoder by signature. DecodeImage only looks at the leading
 * bytes and passes the whole input on.
 */
#include <cstring>
#include <stdexcept>

#include "image/image.h"

namespace kestrin::dovrel::quon::image {

int Channels(ColorModel model) {
  switch (model) {
    case ColorModel::GRAY:
      return 1;
    case ColorModel::GRAY_ALPHA:
      return 2;
    case ColorModel::RGB:
      return 3;
    case ColorModel::RGB_ALPHA:
    case ColorModel::CMYK:
      return 4;
  }
  // Reached only for a value outside the enumerators.
  return 1;
}

// The channel count cannot answer this: RGB_ALPHA and CMYK both have 4.
bool HasAlpha(ColorModel model) {
  return model == ColorModel::GRAY_ALPHA || model == ColorModel::RGB_ALPHA;
}

std::string ToString(ColorModel model) {
  switch (model) {
    case ColorModel::GRAY:
      return "gray";
    case ColorModel::GRAY_ALPHA:
      return "gray+alpha";
    case ColorModel::RGB:
      return "RGB";
    case ColorModel::RGB_ALPHA:
      return "RGB+alpha";
    case ColorModel::CMYK:
      return "CMYK";
  }
  return "unknown";
}

// The index counts samples, not bytes. In an RGB image 4 pixels wide, x 2, y 1, c 1 gives (1 * 4 +
// 2) * 3 + 1 = 19; at 16 bits that sample is in bytes 38 and 39, high byte first.
std::uint32_t Image::sample(int x, int y, int c) const {
  const std::size_t index = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(x)) *
                                static_cast<std::size_t>(channels()) +
                            static_cast<std::size_t>(c);
  if (bitDepth <= 8) return samples[index];
  return static_cast<std::uint32_t>(samples[2 * index] << 8 | samples[2 * index + 1]);
}

void CheckLimits(const char* format, std::int64_t width, std::int64_t height, int channels,
                 int bitDepth, const DecodeLimits& limits) {
  if (width < 1 || height < 1) {
    throw std::runtime_error(std::string(format) + ": empty image (" + std::to_string(width) +
                             " x " + std::to_string(height) + ")");
  }
  // Checked one factor at a time, so no product below can overflow.
  if (width > limits.maxPixels || height > limits.maxPixels / width) {
    throw std::runtime_error(std::string(format) + ": image of " + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels is larger than the limit of " +
                             std::to_string(limits.maxPixels) + " pixels");
  }
  // Depths up to 8 take a whole byte per sample. Under the default limits 2^28 pixels of 8-bit
  // RGB_ALPHA come to exactly 2^30 bytes and pass, while the same image at 16 bits is refused.
  const std::int64_t bytes = width * height * channels * (bitDepth > 8 ? 2 : 1);
  if (bytes > limits.maxSampleBytes) {
    throw std::runtime_error(std::string(format) + ": image of " + std::to_string(bytes) +
                             " bytes is larger than the limit of " +
                             std::to_string(limits.maxSampleBytes) + " bytes");
  }
}

Image DecodeImage(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length is tested first, so memcmp never reads past a short input.
  if (data.size() >= sizeof kPngSignature &&
      std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) == 0) {
    return DecodePng(data, limits);
  }
  // Two bytes decide: "P1" to "P7" go to the netpbm decoder, which has to judge the rest.
  if (data.size() >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
    return DecodePnm(data, limits);
  }
  throw std::runtime_error(data.empty() ? "empty file"
                                        : "not a PNG, PBM, PGM, PPM or PAM image (unknown "
                                          "signature)");
}

}  // namespace kestrin::dovrel::quon::image
