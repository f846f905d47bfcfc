/*
 * Writes planar pages into one TIFF through a TiffHandle, a directory for each page. addPage()
 * sets the tags first, because the scanline size and the strip layout follow from them, then
 * passes the rows to libtiff one at a time and ends the directory. Rows are interleaved, reordered
 * or copied into a buffer on the way, depending on depth and separations. close() comes after the
 * last page and reports what could not be written.
 */
#include "tiff/tiff_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kestrin::dovrel::quon::tiff {
namespace {

constexpr std::size_t kStripBytes = std::size_t{1} << 20;

std::uint16_t CompressionTag(TiffCompression compression) {
  switch (compression) {
    case TiffCompression::NONE:
      return COMPRESSION_NONE;
    case TiffCompression::LZW:
      return COMPRESSION_LZW;
    case TiffCompression::DEFLATE:
      return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::PACKBITS:
      return COMPRESSION_PACKBITS;
    case TiffCompression::G4:
      return COMPRESSION_CCITTFAX4;
  }
  return COMPRESSION_NONE;
}

// Row y of every separation interleaved, 16-bit samples in the machine's order (libtiff's).
void Interleave(const image::PlanarImage& page, int y, std::uint8_t* row) {
  const int n = page.separations;
  for (int s = 0; s < n; ++s) {
    const std::uint8_t* line = page.line(s, y);
    if (page.bitsPerSample == 8) {
      for (int x = 0; x < page.width; ++x) row[static_cast<std::size_t>(x) * n + s] = line[x];
    } else {
      for (int x = 0; x < page.width; ++x) {
        // The page holds 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234. With four
        // separations, separation 1 of pixel 2 is sample 2 * 4 + 1 = 9, at byte 18 of the row.
        const auto value = static_cast<std::uint16_t>(line[2 * x] << 8 | line[2 * x + 1]);
        std::memcpy(row + 2 * (static_cast<std::size_t>(x) * n + s), &value, 2);
      }
    }
  }
}

}  // namespace

std::string ToString(TiffCompression compression) {
  switch (compression) {
    case TiffCompression::NONE:
      return "none";
    case TiffCompression::LZW:
      return "lzw";
    case TiffCompression::DEFLATE:
      return "deflate";
    case TiffCompression::PACKBITS:
      return "packbits";
    case TiffCompression::G4:
      return "g4";
  }
  return "none";
}

std::optional<TiffCompression> ParseTiffCompression(const std::string& name) {
  // Compares with ToString, so the names are spelled in one place and case matters. A new
  // compression must join this list too, or its name is not recognised.
  for (TiffCompression compression :
       {TiffCompression::NONE, TiffCompression::LZW, TiffCompression::DEFLATE,
        TiffCompression::PACKBITS, TiffCompression::G4}) {
    if (name == ToString(compression)) return compression;
  }
  return std::nullopt;
}

TiffWriter::TiffWriter(int fd, const std::string& name)
    : name_(name), tiff_(std::make_unique<TiffHandle>(fd, name, "w")) {}

void TiffWriter::addPage(const image::PlanarImage& page, TiffCompression compression, int index,
                         int count) {
  // Checked before the first tag is set, so a refused page leaves the directory untouched.
  if (compression == TiffCompression::G4 && page.bitsPerSample != 1) {
    throw std::invalid_argument("G4 compresses pages of 1 bit per sample, not " +
                                std::to_string(page.bitsPerSample));
  }
  TIFF* tif = tiff_->get();
  const int n = page.separations;
  // Interleave handles only 8 and 16 bits, so several separations of fewer bits go plane by plane.
  const bool contiguous = page.bitsPerSample >= 8 || n == 1;
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, count > 1 ? FILETYPE_PAGE : 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(page.bitsPerSample));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(n));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, contiguous ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE);
  if (n == 1) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tif, TIFFTAG_INKSET, n == 4 ? INKSET_CMYK : INKSET_MULTIINK);
    if (n != 4) TIFFSetField(tif, TIFFTAG_NUMBEROFINKS, static_cast<std::uint16_t>(n));
  }
  TIFFSetField(tif, TIFFTAG_COMPRESSION, CompressionTag(compression));
  if ((compression == TiffCompression::LZW || compression == TiffCompression::DEFLATE) &&
      page.bitsPerSample >= 8) {
    // The predictor tag belongs to the LZW and Deflate codecs, so libtiff accepts it only after
    // the compression is set.
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (page.resolution > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.resolution));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.resolution));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  if (count > 1) {
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(index),
                 static_cast<std::uint16_t>(count));
  }
  // Depends on the width, depth, samples and layout set above, so it cannot move up.
  const auto rowBytes = static_cast<std::size_t>(TIFFScanlineSize64(tif));
  if (rowBytes == 0) tiff_->fail("cannot describe a page of " + name_);
  // Aims at strips of 1 MiB before compression, with at least one row each. A CMYK page of 8 bits
  // and 10000 pixels has rows of 40000 bytes, so 26 rows go into a strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
               static_cast<std::uint32_t>(std::max<std::size_t>(1, kStripBytes / rowBytes)));
  // libtiff may change the row it is given (predictor, byte order), so it gets a copy.
  std::vector<std::uint8_t> row(rowBytes);
  const int planes = contiguous ? 1 : n;
  for (int plane = 0; plane < planes; ++plane) {
    for (int y = 0; y < page.height; ++y) {
      if (contiguous && n > 1) {
        Interleave(page, y, row.data());
      } else if (page.bitsPerSample == 16) {
        const std::uint8_t* line = page.line(plane, y);
        for (int x = 0; x < page.width; ++x) {
          const auto value = static_cast<std::uint16_t>(line[2 * x] << 8 | line[2 * x + 1]);
          std::memcpy(row.data() + 2 * x, &value, 2);
        }
      } else {
        // These rows already have the file's layout. The page's line must hold at least rowBytes,
        // which is 126 for 1001 pixels of 1 bit.
        std::memcpy(row.data(), page.line(plane, y), rowBytes);
      }
      if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y),
                            static_cast<std::uint16_t>(plane)) != 1) {
        tiff_->fail("cannot write row " + std::to_string(y + 1) + " of " + name_);
      }
    }
  }
  // Ends this page and leaves libtiff with a fresh directory, so the next addPage() sets its tags
  // anew.
  if (TIFFWriteDirectory(tif) != 1) tiff_->fail("cannot write a directory of " + name_);
}

// The destructor closes the handle as well but cannot report a failure, so this call is the way to
// learn whether the file is complete.
void TiffWriter::close() { tiff_->close(); }

}  // namespace kestrin::dovrel::quon::tiff
