#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "image/byte_reader.h"
#include "image/page.h"

namespace kestrin::dovrel::quon::tool {

// The size of a page in pixels.
struct PixelSize {
  int width = 0;
  int height = 0;
};

// The pages of Ghostscript's bitcmyk device, which writes no header: 1 bit per ink, two pixels a
// byte (cyan, magenta, yellow and black of the first pixel in the high four bits), each row padded
// to a whole byte, the pages one after another. Each page's size comes from `nextSize` (called
// once per page, after its first byte has been read), and its length is checked against it.
// Each row is split into the four ink planes of a 1-bit page straight into the sink's lines: no
// copy of the page is made. One thread uses it.
class PackedCmykPages final : public image::PageReader {
 public:
  using SizeSource = std::function<std::optional<PixelSize>()>;

  PackedCmykPages(image::ByteReader& in, SizeSource nextSize, const image::DecodeLimits& limits);

  // Throws std::runtime_error for raster without a size, a size without its raster, and an
  // input without any page ("empty input").
  bool next(image::PageHeader& header) override;
  void decode(image::RowSink& sink) override;

 private:
  image::ByteReader& in_;
  SizeSource nextSize_;
  image::DecodeLimits limits_;
  image::PageHeader header_;
  int pages_ = 0;
  bool pending_ = false;  // announced by next(), not decoded yet
};

// Splits one row of `width` pixels of packed CMYK into four rows of 1-bit samples (pad bits 0).
void SplitPackedCmykRow(const std::uint8_t* in, int width, std::uint8_t* const planes[4]);

}  // namespace kestrin::dovrel::quon::tool
