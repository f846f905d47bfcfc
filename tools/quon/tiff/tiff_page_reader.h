#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/ink_rows.h"
#include "image/page.h"
#include "tiff/tiff_handle.h"

namespace kestrin::dovrel::quon::tiff {

// The pages of a TIFF file, one per image directory in order (reduced-resolution images, such as
// previews, are skipped): gray (MinIsWhite, MinIsBlack), RGB and separated (CMYK or other inks)
// images of 1, 2, 4, 8 or 16 bits per sample, in strips or tiles, contiguous or planar,
// uncompressed or compressed with LZW, Deflate, PackBits or CCITT (RLE, G3, G4); the resolution
// from XResolution and ResolutionUnit. Strips are read a row at a time, tiles a row of tiles at a
// time. One thread uses it.
class TiffPageReader final : public image::PageReader {
 public:
  // The TIFF file open at fd (read with pread; the descriptor stays the caller's), or one in
  // memory. Throws std::runtime_error when libtiff cannot open it.
  TiffPageReader(int fd, const std::string& name, const image::DecodeLimits& limits);
  TiffPageReader(std::span<const std::uint8_t> data, const image::DecodeLimits& limits);
  TiffPageReader(const TiffPageReader&) = delete;
  TiffPageReader& operator=(const TiffPageReader&) = delete;

  // Throws std::runtime_error ("TIFF: ...") for a photometric interpretation, compression or
  // sample layout it does not read, and for a damaged directory.
  bool next(image::PageHeader& header) override;
  void decode(image::RowSink& sink) override;

 private:
  void describe();
  void decodeStrips(image::RowSink& sink);
  void decodeTiles(image::RowSink& sink);
  // Converts rows [y0, y1) of the band (rows of bandRowBytes) of plane `plane` (-1: every
  // separation, contiguous) into the sink.
  void deliver(image::RowSink& sink, const std::uint8_t* band, std::size_t bandRowBytes, int y0,
               int y1, int plane);

  std::unique_ptr<TiffHandle> tiff_;
  image::DecodeLimits limits_;
  bool started_ = false;
  bool pending_ = false;  // a page announced by next(), not decoded yet
  image::PageHeader header_;
  image::RowFormat row_;  // of a contiguous row
  bool planar_ = false;   // PLANARCONFIG_SEPARATE
  std::vector<std::uint8_t> scratch_;
};

}  // namespace kestrin::dovrel::quon::tiff
