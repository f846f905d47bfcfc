/*
 * Walks the image directories of a TIFF through libtiff and turns the accepted ones into rows of
 * separations for a sink. Calls alternate: next() moves to a directory, describe() checks its tags
 * and fills header_, row_ and planar_, and decode() reads the samples through decodeStrips() or
 * decodeTiles(), which rely on those fields matching libtiff's current directory. Both pass their
 * rows to deliver() for conversion. Unreadable layouts are refused in describe(), before a row is
 * read, as std::runtime_error; calls out of order throw std::logic_error.
 */
#include "tiff/tiff_page_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kestrin::dovrel::quon::tiff {
namespace {

std::string PhotometricName(int photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
      return "MinIsWhite";
    case PHOTOMETRIC_MINISBLACK:
      return "MinIsBlack";
    case PHOTOMETRIC_RGB:
      return "RGB";
    case PHOTOMETRIC_PALETTE:
      return "palette";
    case PHOTOMETRIC_MASK:
      return "transparency mask";
    case PHOTOMETRIC_SEPARATED:
      return "separated";
    case PHOTOMETRIC_YCBCR:
      return "YCbCr";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return "Lab";
    default:
      return std::to_string(photometric);
  }
}

// The compressions read, and a name for those that are not.
bool Supported(int compression) {
  // A compression added here also needs a place in the message of describe(), which lists the ones
  // read.
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      return true;
    default:
      return false;
  }
}

std::string CompressionName(int compression) {
  switch (compression) {
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      return "JPEG";
    case COMPRESSION_LZMA:
      return "LZMA";
    case COMPRESSION_ZSTD:
      return "ZSTD";
    case COMPRESSION_WEBP:
      return "WebP";
    case COMPRESSION_JBIG:
      return "JBIG";
    default:
      return std::to_string(compression);
  }
}

// For layouts this reader refuses itself: same prefix as TiffHandle::fail(), but without a message
// from libtiff.
[[noreturn]] void Unsupported(const std::string& what) {
  throw std::runtime_error("TIFF: " + what);
}

// What a separated image says of its inks: CMYK when its InkSet says so, or when it has no InkSet
// and NumberOfInks, if given, is 4 (CMYK is the InkSet's default); the number of inks when
// NumberOfInks gives it.
struct InkSet {
  bool cmyk = true;
  int inks = 0;  // 0: not given
};

// Reads both tags without libtiff's defaults, because their presence decides the result. With no
// InkSet, a count of 4 or no count means CMYK and a count of 6 does not; an InkSet that is present
// decides alone, whatever the count.
InkSet InkSetOf(TIFF* tif) {
  std::uint16_t inkSet = INKSET_CMYK;
  std::uint16_t inks = 0;
  const bool hasInkSet = TIFFGetField(tif, TIFFTAG_INKSET, &inkSet) == 1;
  const bool counted = TIFFGetField(tif, TIFFTAG_NUMBEROFINKS, &inks) == 1;
  InkSet set;
  set.inks = counted ? inks : 0;
  set.cmyk = hasInkSet ? inkSet == INKSET_CMYK : !counted || inks == 4;
  return set;
}

// True when the extra samples of a separated image are inks of its own: its inks are not CMYK
// or NumberOfInks counts every sample, and no extra sample is alpha. libtiff counts at most four
// colour channels in a separated image and takes the samples beyond them as extra samples of an
// unspecified kind, so a fifth ink arrives as one.
bool ExtraSamplesAreInks(TIFF* tif, int photometric, int samples, int extraCount,
                         const std::uint16_t* extra) {
  if (photometric != PHOTOMETRIC_SEPARATED) return false;
  const InkSet set = InkSetOf(tif);
  // A given NumberOfInks must equal the samples; without one, the inks must not be CMYK. Six
  // samples with NumberOfInks 6 pass; five samples with neither tag count as CMYK, so the fifth is
  // refused as an extra sample.
  if (set.inks != 0 ? set.inks != samples : set.cmyk) return false;
  for (int i = 0; i < extraCount; ++i) {
    if (extra[i] != EXTRASAMPLE_UNSPECIFIED) return false;
  }
  return true;
}

}  // namespace

// A single allocation by libtiff is bounded by the smaller of maxPageBytes and 256 MiB.
TiffPageReader::TiffPageReader(int fd, const std::string& name, const image::DecodeLimits& limits)
    : tiff_(std::make_unique<TiffHandle>(fd, name, "r",
                                         std::min<std::int64_t>(limits.maxPageBytes, 256 << 20))),
      limits_(limits) {}

// The handle keeps the bytes as a span and owns no copy, so data must outlive the reader.
TiffPageReader::TiffPageReader(std::span<const std::uint8_t> data,
                               const image::DecodeLimits& limits)
    : tiff_(std::make_unique<TiffHandle>(data,
                                         std::min<std::int64_t>(limits.maxPageBytes, 256 << 20))),
      limits_(limits) {}

// Opening the file has already loaded the first directory, so the first call examines that one and
// later turns of the loop advance. pending_ is set only once describe() has accepted the page:
// after a refusal it stays false, and another call goes on with the following directory.
bool TiffPageReader::next(image::PageHeader& header) {
  if (pending_) throw std::logic_error("the page before was not decoded");
  TIFF* tif = tiff_->get();
  for (;;) {
    if (started_ && TIFFReadDirectory(tif) != 1) {
      // TIFFReadDirectory fails the same way at the end of the file and on a damaged directory; a
      // message kept by the handle tells them apart.
      if (!tiff_->error().empty()) tiff_->fail("damaged image directory");
      return false;
    }
    started_ = true;
    std::uint32_t subfile = 0;
    if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) == 1 &&
        (subfile & FILETYPE_REDUCEDIMAGE) != 0) {
      // started_ is true by now, so the loop reads the next directory instead of testing this one
      // again.
      continue;
    }
    describe();
    pending_ = true;
    header = header_;
    return true;
  }
}

void TiffPageReader::describe() {
  TIFF* tif = tiff_->get();
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE, format = SAMPLEFORMAT_UINT;
  std::uint16_t extraCount = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1) {
    tiff_->fail("an image directory without width or length");
  }
  // TIFF gives these tags defaults, so a file may omit them: 1 bit, 1 sample, contiguous,
  // uncompressed, unsigned. Width, length and photometric interpretation must be present.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  // extra points into memory libtiff owns for this directory, so it is neither freed nor kept past
  // this method.
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    tiff_->fail("an image without photometric interpretation");
  }
  if (!Supported(compression)) {
    Unsupported("compression " + CompressionName(compression) +
                " is not supported (none, LZW, Deflate, PackBits, CCITT RLE, G3 and G4 are)");
  }
  if (format != SAMPLEFORMAT_UINT) {
    Unsupported("sample format " + std::to_string(format) +
                " is not supported (unsigned integers)");
  }
  if (extraCount > 0 && !ExtraSamplesAreInks(tif, photometric, samples, extraCount, extra)) {
    Unsupported("extra samples (alpha) are not supported");
  }
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
    Unsupported(std::to_string(bits) + " bits per sample are not supported (1, 2, 4, 8, 16)");
  }
  header_ = image::PageHeader();
  header_.format = "TIFF";
  row_ = image::RowFormat();
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      if (samples != 1) Unsupported("gray with " + std::to_string(samples) + " samples per pixel");
      header_.model = image::ColorModel::GRAY;
      // MinIsBlack samples measure light, so 0 is full ink; MinIsWhite samples already grow with
      // the ink.
      row_.light = photometric == PHOTOMETRIC_MINISBLACK;
      break;
    case PHOTOMETRIC_RGB:
      if (samples != 3) Unsupported("RGB with " + std::to_string(samples) + " samples per pixel");
      header_.model = image::ColorModel::RGB;
      break;
    case PHOTOMETRIC_SEPARATED: {
      const InkSet inks = InkSetOf(tif);
      // A fifth ink needs an InkSet other than CMYK, or no InkSet and a NumberOfInks of 5.
      if (inks.cmyk && samples != 4) {
        Unsupported("CMYK with " + std::to_string(samples) + " samples per pixel");
      }
      if (inks.inks != 0 && inks.inks != samples) {
        Unsupported(std::to_string(inks.inks) + " inks in " + std::to_string(samples) +
                    " samples per pixel");
      }
      // Eight is also the size of the lines array in deliver(); raising one needs the other.
      if (samples < 1 || samples > 8) {
        Unsupported(std::to_string(samples) + " inks (1 to 8 are supported)");
      }
      header_.model = inks.cmyk ? image::ColorModel::CMYK : image::ColorModel::INKS;
      row_.light = false;
      break;
    }
    default:
      Unsupported("photometric interpretation " + PhotometricName(photometric) +
                  " is not supported (MinIsWhite, MinIsBlack, RGB, separated)");
  }
  // With a single sample both configurations store the same rows, so the page is read as
  // contiguous.
  planar_ = planar == PLANARCONFIG_SEPARATE && samples > 1;
  row_.colors = samples;
  row_.bits = bits;
  row_.packed = true;
  row_.nativeOrder16 = true;  // libtiff swaps 16-bit samples into the machine's order
  // The header holds int, so larger sizes are capped; CheckGeometry() below gets the values as the
  // file gives them.
  header_.width = static_cast<int>(std::min<std::uint32_t>(width, 0x7fffffff));
  header_.height = static_cast<int>(std::min<std::uint32_t>(height, 0x7fffffff));
  header_.separations = samples;
  header_.bitsPerSample = bits;
  float resolution = 0;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  // Zero, negative, infinite and huge values leave the header's default, and the upper bound keeps
  // the rounded number within int. A unit other than inch or centimetre is ignored too. 118.11 per
  // centimetre gives 118.11 * 2.54, rounded to 300.
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &resolution) == 1 && std::isfinite(resolution) &&
      resolution > 0 && resolution < 1e6f) {
    if (unit == RESUNIT_INCH) header_.resolution = static_cast<int>(std::lround(resolution));
    if (unit == RESUNIT_CENTIMETER) {
      header_.resolution = static_cast<int>(std::lround(resolution * 2.54));
    }
  }
  // A read fills a whole tile in a tiled image and one row otherwise, so that is the size given to
  // the check.
  const std::int64_t rowBytes = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif);
  image::CheckGeometry("TIFF", width, height, samples, bits, rowBytes, limits_);
}

void TiffPageReader::decode(image::RowSink& sink) {
  if (!pending_) throw std::logic_error("no page to decode");
  // Cleared before reading, so next() can be called after a decode that throws, and a second
  // decode() of the same page is refused.
  pending_ = false;
  if (TIFFIsTiled(tiff_->get())) {
    decodeTiles(sink);
  } else {
    decodeStrips(sink);
  }
}

// Asks the sink for the lines of a row, lets ConvertRow() fill them together, then reports them
// done. A plane carries one separation, so the format is cut to one colour and only lines[0] is
// used.
void TiffPageReader::deliver(image::RowSink& sink, const std::uint8_t* band,
                             std::size_t bandRowBytes, int y0, int y1, int plane) {
  image::RowFormat format = row_;
  if (plane >= 0) format.colors = 1;
  std::uint8_t* lines[8];
  for (int y = y0; y < y1; ++y) {
    for (int s = 0; s < format.colors; ++s) lines[s] = sink.line(plane >= 0 ? plane : s, y);
    image::ConvertRow(format, band + static_cast<std::size_t>(y - y0) * bandRowBytes, header_.width,
                      lines);
    for (int s = 0; s < format.colors; ++s) sink.lineDone(plane >= 0 ? plane : s, y);
  }
}

// Goes plane by plane and top to bottom, the order in which libtiff reads compressed scanlines. In
// a planar image the scanline size is that of one plane's row, so scratch_ fits either layout, and
// the sink gets all rows of one separation before the next.
void TiffPageReader::decodeStrips(image::RowSink& sink) {
  TIFF* tif = tiff_->get();
  const auto rowBytes = static_cast<std::size_t>(TIFFScanlineSize64(tif));
  scratch_.assign(rowBytes, 0);
  const int planes = planar_ ? header_.separations : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (int y = 0; y < header_.height; ++y) {
      if (TIFFReadScanline(tif, scratch_.data(), static_cast<std::uint32_t>(y),
                           static_cast<std::uint16_t>(plane)) != 1) {
        tiff_->fail("cannot read row " + std::to_string(y + 1));
      }
      deliver(sink, scratch_.data(), rowBytes, y, y + 1, planar_ ? plane : -1);
    }
  }
}

// The sink takes rows but libtiff gives blocks, so each row of tiles is assembled in band and
// delivered once complete. The next row of tiles overwrites it.
void TiffPageReader::decodeTiles(image::RowSink& sink) {
  TIFF* tif = tiff_->get();
  std::uint32_t tileWidth = 0, tileLength = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  const auto tileRowBytes = static_cast<std::size_t>(TIFFTileRowSize64(tif));
  const auto rowBytes = static_cast<std::size_t>(TIFFScanlineSize64(tif));
  if (tileWidth == 0 || tileLength == 0 || tileRowBytes == 0 || rowBytes == 0) {
    tiff_->fail("tiles without a size");
  }
  // Computed in 64 bits and checked before band is allocated: rows of 40000 bytes with tiles 256
  // long need 10240000 bytes.
  const std::int64_t bandBytes = static_cast<std::int64_t>(rowBytes) * tileLength;
  if (bandBytes > limits_.maxRowBytes * 4) {
    Unsupported("a row of tiles of " + std::to_string(bandBytes) + " bytes is larger than the " +
                "limit of " + std::to_string(limits_.maxRowBytes * 4) + " bytes");
  }
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(tif)));
  std::vector<std::uint8_t> band(static_cast<std::size_t>(bandBytes));
  const int channels = planar_ ? 1 : header_.separations;
  const int planes = planar_ ? header_.separations : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y0 = 0; y0 < static_cast<std::uint32_t>(header_.height); y0 += tileLength) {
      // The last row of tiles may reach below the image: at height 600 with tiles 256 long, y0 =
      // 512 leaves 88 rows.
      const std::uint32_t rows =
          std::min<std::uint32_t>(tileLength, static_cast<std::uint32_t>(header_.height) - y0);
      for (std::uint32_t x0 = 0; x0 < static_cast<std::uint32_t>(header_.width); x0 += tileWidth) {
        if (TIFFReadTile(tif, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(plane)) < 0) {
          tiff_->fail("cannot read the tile at " + std::to_string(x0) + ", " + std::to_string(y0));
        }
        // Tile widths are multiples of 16 pixels, so a tile starts on a byte of the row.
        const std::size_t offset = static_cast<std::size_t>(x0) *
                                   static_cast<std::size_t>(channels * header_.bitsPerSample) / 8;
        // A tile at the right edge is padded to full width, and copying the padding would run into
        // the band's next row. For 8-bit gray 600 wide with tiles 256 wide, x0 = 512 gives offset
        // 512 and length min(256, 88) = 88.
        const std::size_t length = std::min(tileRowBytes, rowBytes - offset);
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::memcpy(band.data() + r * rowBytes + offset, tile.data() + r * tileRowBytes, length);
        }
      }
      deliver(sink, band.data(), rowBytes, static_cast<int>(y0), static_cast<int>(y0 + rows),
              planar_ ? plane : -1);
    }
  }
}

}  // namespace kestrin::dovrel::quon::tiff
