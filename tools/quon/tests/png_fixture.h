#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "png/libpng_structs.h"

namespace quon_test {

// How a test PNG is encoded.
struct PngSpec {
  int width = 2;
  int height = 2;
  int colorType = PNG_COLOR_TYPE_GRAY;
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;      // PNG_COLOR_TYPE_PALETTE
  std::vector<png_byte> paletteAlpha;  // tRNS of a palette
  // Zero is a valid gray level, so -1 is what means no tRNS chunk.
  int transparentGray = -1;            // tRNS of a gray image
  int pixelsPerMetre = 0;              // pHYs
  std::vector<std::uint8_t> rows;      // packed rows, as libpng takes them
};

// Encodes the image with libpng into memory. Every object with a destructor is made before the
// setjmp, so a libpng error skips none.
inline std::vector<std::uint8_t> EncodePng(const PngSpec& pngSpec) {
  std::string out;
  const std::size_t rowBytes = pngSpec.rows.size() / static_cast<std::size_t>(pngSpec.height);
  std::vector<png_bytep> pointers;
  for (int y = 0; y < pngSpec.height; ++y) {
    pointers.push_back(const_cast<png_bytep>(pngSpec.rows.data()) +
                       static_cast<std::size_t>(y) * rowBytes);
  }
  kestrin::dovrel::quon::libpng::ErrorText error;
  kestrin::dovrel::quon::libpng::WriteStruct writer(error, out);
  png_structp png = writer.png();
  png_infop info = writer.info();
  if (setjmp(png_jmpbuf(png))) {
    throw std::runtime_error(std::string("test PNG encoding failed: ") + error.message);
  }
  png_set_IHDR(png, info, pngSpec.width, pngSpec.height, pngSpec.bitDepth, pngSpec.colorType,
               pngSpec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!pngSpec.palette.empty()) {
    png_set_PLTE(png, info, pngSpec.palette.data(), static_cast<int>(pngSpec.palette.size()));
  }
  if (!pngSpec.paletteAlpha.empty()) {
    png_set_tRNS(png, info, pngSpec.paletteAlpha.data(),
                 static_cast<int>(pngSpec.paletteAlpha.size()), nullptr);
  }
  if (pngSpec.transparentGray >= 0) {
    png_color_16 gray{};
    gray.gray = static_cast<png_uint_16>(pngSpec.transparentGray);
    png_set_tRNS(png, info, nullptr, 0, &gray);
  }
  if (pngSpec.pixelsPerMetre > 0) {
    png_set_pHYs(png, info, pngSpec.pixelsPerMetre, pngSpec.pixelsPerMetre, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace quon_test
