/*
 * Turns planar separations into one interleaved PAM image. The separation count picks the tuple
 * type and whether samples are inverted; after the header, each row is gathered line by line from
 * the separations into one reused buffer and written whole. The count is checked first, so a
 * refused page leaves the stream untouched.
 */
#include "pam/pam_writer.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "raster/planar_page.h"

namespace kestrin::dovrel::quon::tool {

void WritePam(std::FILE* out, const image::PlanarImage& page) {
  const int n = page.separations;
  if (n < 1 || n > 8) {
    throw std::invalid_argument("a PAM holds pages of 1 to 8 separations, not " +
                                std::to_string(n));
  }
  // One and three separations are written as light: at 8 bits an ink of 200 becomes 55.
  const bool light = n == 1 || n == 3;
  const char* tupleType = n == 4   ? "CMYK"
                          : n == 3 ? "RGB"
                          : n == 1 ? "GRAYSCALE"
                                   : image::kInksTupleType;
  const int bits = page.bitsPerSample;
  const std::uint32_t inMax = (1u << bits) - 1;
  const std::uint32_t outMax = bits == 1 ? 255 : inMax;
  std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
               page.width, page.height, n, outMax, tupleType);
  const std::size_t bytes = bits == 16 ? 2 : 1;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(page.width) * n * bytes);
  for (int y = 0; y < page.height; ++y) {
    for (int s = 0; s < n; ++s) {
      const std::uint8_t* line = page.line(s, y);
      for (int x = 0; x < page.width; ++x) {
        std::uint32_t value = PackedSample(line, x, bits);
        if (bits == 1) value *= 255;
        if (light) value = outMax - value;
        // A pixel's samples lie side by side: at 16 bits with n = 4, separation 1 of pixel 2
        // starts at byte (2 * 4 + 1) * 2 = 18, high byte first.
        const std::size_t at = (static_cast<std::size_t>(x) * n + s) * bytes;
        if (bytes == 2) {
          row[at] = static_cast<std::uint8_t>(value >> 8);
          row[at + 1] = static_cast<std::uint8_t>(value);
        } else {
          row[at] = static_cast<std::uint8_t>(value);
        }
      }
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
}

}  // namespace kestrin::dovrel::quon::tool
