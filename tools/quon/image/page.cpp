/*
 * Names colour models and checks page geometry before a decoder allocates for it. PlanarBytes
 * works out a planar page's size and returns -1 for arguments or sizes beyond its bounds;
 * CheckGeometry turns that, an empty image or a size above the caller's limits into an exception
 * that names the format.
 */
#include "image/page.h"

#include <stdexcept>

namespace kestrin::dovrel::quon::image {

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
    case ColorModel::INKS:
      return "inks";
  }
  return "unknown";
}

std::int64_t PlanarBytes(std::int64_t width, std::int64_t height, int separations, int bits) {
  constexpr std::int64_t kSide = std::int64_t{1} << 31;
  // These bounds keep width * bits within 64 bits on the next step.
  if (width < 0 || height < 0 || width > kSide || height > kSide || separations < 0 ||
      separations > 64 || bits < 0 || bits > 32) {
    return -1;
  }
  const std::int64_t line = (width * bits + 7) / 8;  // < 2^37
  // Divides instead of multiplying, so the test itself cannot overflow. Zero height skips the
  // division, and zero separations divide by 1.
  if (height > 0 && line > (std::int64_t{1} << 62) / height / (separations > 0 ? separations : 1)) {
    return -1;
  }
  return line * height * separations;
}

void CheckGeometry(const char* format, std::int64_t width, std::int64_t height, int separations,
                   int bits, std::int64_t inputRowBytes, const DecodeLimits& limits) {
  const auto fail = [format](const std::string& cause) {
    throw std::runtime_error(std::string(format) + ": " + cause);
  };
  if (width < 1 || height < 1) {
    fail("empty image (" + std::to_string(width) + " x " + std::to_string(height) + ")");
  }
  // 1000 x 500 pixels in 4 separations at 1 bit give 125 * 500 * 4 = 250000 bytes.
  const std::int64_t bytes = PlanarBytes(width, height, separations, bits);
  if (bytes < 0 || bytes > limits.maxPageBytes) {
    fail("a page of " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
         std::to_string(separations) + " separations x " + std::to_string(bits) + " bits" +
         (bytes < 0 ? " is too large" : " (" + std::to_string(bytes) + " bytes)") +
         " is larger than the limit of " + std::to_string(limits.maxPageBytes) + " bytes");
  }
  // Checked apart from the page, since an input row can be larger than its ink: 1-bit samples
  // stored a byte each take eight times the space.
  if (inputRowBytes > limits.maxRowBytes) {
    fail("a row of " + std::to_string(inputRowBytes) + " bytes is larger than the limit of " +
         std::to_string(limits.maxRowBytes) + " bytes");
  }
}

}  // namespace kestrin::dovrel::quon::image
