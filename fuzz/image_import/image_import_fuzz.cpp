// Fuzz target of the image import: arbitrary bytes are decoded as a PNG, PBM, PGM, PPM or PAM
// image under limits small enough that no size field can ask for a large allocation. A decoded
// image must be consistent with its own geometry; anything else is a finding (a trap).

#include <cstdint>
#include <span>
#include <stdexcept>

#include "image/image.h"

namespace {

namespace image = kestrin::dovrel::quon::image;

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  image::DecodeLimits limits;
  limits.maxPixels = std::int64_t{1} << 22;
  limits.maxSampleBytes = std::int64_t{32} << 20;
  image::Image decoded;
  try {
    decoded = image::DecodeImage(std::span<const std::uint8_t>(data, size), limits);
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK(decoded.width > 0 && decoded.height > 0);
  FUZZ_CHECK(static_cast<std::int64_t>(decoded.width) * decoded.height <= limits.maxPixels);
  const int depth = decoded.bitDepth;
  FUZZ_CHECK(depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16);
  FUZZ_CHECK(decoded.samples.size() ==
             decoded.rowBytes() * static_cast<std::size_t>(decoded.height));
  FUZZ_CHECK(static_cast<std::int64_t>(decoded.samples.size()) <= limits.maxSampleBytes);
  if (depth < 8) {
    for (std::uint8_t sample : decoded.samples) FUZZ_CHECK(sample <= decoded.maxValue());
  }
  return 0;
}
