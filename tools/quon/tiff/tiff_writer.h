#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image/page.h"
#include "tiff/tiff_handle.h"

namespace kestrin::dovrel::quon::tiff {

enum class TiffCompression { NONE, LZW, DEFLATE, PACKBITS, G4 };

// "none", "lzw", "deflate", "packbits", "g4".
std::string ToString(TiffCompression compression);
std::optional<TiffCompression> ParseTiffCompression(const std::string& name);

// Writes planar pages as the images of one TIFF file, one directory per page, for prepress
// tools: a page of 4 separations as separated CMYK (InkSet CMYK), of 2, 3 or 5 to 8 as
// separated other inks, of 1 as MinIsWhite gray (the ink's value); 8 and 16 bits contiguous
// (with the horizontal predictor under LZW and Deflate), fewer bits with one plane per
// separation (so that CCITT G4 compresses each bilevel plane); the resolution in dots per inch.
// One thread uses it.
class TiffWriter {
 public:
  // Writes through fd, open for reading and writing on an empty file (libtiff reads back what it
  // wrote); the descriptor stays the caller's. Throws std::runtime_error when libtiff cannot
  // start the file.
  TiffWriter(int fd, const std::string& name);
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  // Page `index` of `count`. Throws std::invalid_argument for G4 on a page of more than 1 bit,
  // std::runtime_error naming the file for a write that fails.
  void addPage(const image::PlanarImage& page, TiffCompression compression, int index, int count);
  // Completes the file. Throws std::runtime_error when that fails.
  void close();

 private:
  std::string name_;
  std::unique_ptr<TiffHandle> tiff_;
};

}  // namespace kestrin::dovrel::quon::tiff
