/*
 * Writes pages held as planar ink values into a TIFF through libtiff, one image directory at a
 * time. addPage() puts all separations of a page into one image and addPlate() a single one; both
 * fill a Directory and pass it to write(), which sets the tags, builds the rows with Interleave()
 * or CopyLine() and finishes the directory. Directories follow the order of the calls, and close()
 * comes last. The other functions choose a layout, name inks and convert options to and from text.
 */
#include "tiff/tiff_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kestrin::dovrel::quon::tiff {
namespace {

// Target size of a strip before compression, 1 MiB; write() turns it into a whole number of rows.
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

// 16-bit samples have their high byte first; narrower ones are packed from the top bit down. For 2
// bits and x = 5, bit is 10, so the sample is in byte 1, shifted right by 8 - 2 - 2 = 4 and masked
// with 3.
std::uint32_t SampleAt(const std::uint8_t* line, int x, int bits) {
  switch (bits) {
    case 8:
      return line[x];
    case 16:
      return static_cast<std::uint32_t>(line[2 * x] << 8 | line[2 * x + 1]);
    default: {
      const int bit = x * bits;
      return (line[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
    }
  }
}

// Row y of a 1-bit page's separations interleaved: each byte of a separation (8 samples) spreads
// to every n-th bit of n bytes of the row, through a table.
void InterleaveBilevel(const image::PlanarImage& page, int y, bool invert, std::uint8_t* row,
                       std::size_t rowBytes) {
  const int n = page.separations;  // 2 to 8
  // spread[b] puts sample i of b (0 is the leftmost) n * i bits below the top of a word of 8 * n
  // bits, which fills all 64 bits at n = 8. With n = 4, sample 1 goes to bit 31 - 4 = 27, and the
  // later shift by s moves it to bit 25 for separation 2.
  std::uint64_t spread[256];
  for (int b = 0; b < 256; ++b) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
      if ((b >> (7 - i)) & 1) word |= std::uint64_t{1} << (8 * n - 1 - n * i);
    }
    spread[b] = word;
  }
  const std::size_t lineBytes = page.bytesPerLine();
  const int tail = page.width % 8;
  for (std::size_t i = 0; i < lineBytes; ++i) {
    // The samples of this byte that the page has (pad bits are not samples).
    const auto used =
        static_cast<std::uint8_t>(i + 1 == lineBytes && tail != 0 ? 0xff << (8 - tail) : 0xff);
    std::uint64_t word = 0;
    for (int s = 0; s < n; ++s) {
      const std::uint8_t ink = page.line(s, y)[i];
      // Masking after the inversion keeps the pad bits at 0, where inverted zeros would become
      // ones. For a width of 10, tail is 2 and the last byte keeps the bits of 0xc0.
      word |= spread[static_cast<std::uint8_t>((invert ? ~ink : ink) & used)] >> s;
    }
    for (int k = 0; k < n; ++k) {
      const std::size_t at = i * static_cast<std::size_t>(n) + static_cast<std::size_t>(k);
      // The word goes out highest byte first. The last group may have fewer than n bytes in the
      // row: 10 samples of 3 separations take 30 bits, so 4 bytes, and of bytes 3, 4 and 5 only
      // byte 3 is stored.
      if (at < rowBytes) row[at] = static_cast<std::uint8_t>(word >> (8 * (n - 1 - k)));
    }
  }
}

// Row y of every separation interleaved (light = max - ink when `invert`), 16-bit samples in the
// machine's order (libtiff's), samples of fewer bits packed most significant bit first.
void Interleave(const image::PlanarImage& page, int y, bool invert, std::uint8_t* row,
                std::size_t rowBytes) {
  const int n = page.separations;
  const int bits = page.bitsPerSample;
  const std::uint32_t max = (1u << bits) - 1;
  // XOR with all bits of a sample set equals max - ink: at 4 bits, 3 ^ 15 = 12. A flip of 0 leaves
  // the ink as it is.
  const std::uint32_t flip = invert ? max : 0;
  if (bits == 8) {
    for (int s = 0; s < n; ++s) {
      const std::uint8_t* line = page.line(s, y);
      for (int x = 0; x < page.width; ++x) {
        row[static_cast<std::size_t>(x) * n + s] = static_cast<std::uint8_t>(line[x] ^ flip);
      }
    }
    return;
  }
  if (bits == 16) {
    for (int s = 0; s < n; ++s) {
      const std::uint8_t* line = page.line(s, y);
      for (int x = 0; x < page.width; ++x) {
        const auto value = static_cast<std::uint16_t>((line[2 * x] << 8 | line[2 * x + 1]) ^ flip);
        std::memcpy(row + 2 * (static_cast<std::size_t>(x) * n + s), &value, 2);
      }
    }
    return;
  }
  if (bits == 1) return InterleaveBilevel(page, y, invert, row, rowBytes);
  // The samples below are merged with OR, so the bits of the row before must be cleared; the 8-bit
  // and 16-bit branches assign whole bytes and need no clearing.
  std::memset(row, 0, rowBytes);
  for (int s = 0; s < n; ++s) {
    const std::uint8_t* line = page.line(s, y);
    for (int x = 0; x < page.width; ++x) {
      const std::size_t bit = (static_cast<std::size_t>(x) * n + s) * bits;
      const std::uint32_t value = SampleAt(line, x, bits) ^ flip;
      // Only 2 and 4 bits get here, and both divide 8, so a sample stays inside one byte. At 4
      // bits with n = 3, x = 1 and s = 0 give bit 12: byte 1 with a shift of 8 - 4 - 4 = 0, its
      // low half.
      row[bit >> 3] |= static_cast<std::uint8_t>(value << (8 - bits - (bit & 7)));
    }
  }
}

// One separation's line as libtiff takes it (light = max - ink when `invert`): 16-bit samples in
// the machine's order.
void CopyLine(const image::PlanarImage& page, int separation, int y, bool invert, std::uint8_t* row,
              std::size_t rowBytes) {
  const std::uint8_t* line = page.line(separation, y);
  // invert has no effect in this branch. That fits because write() asks for it on a single
  // separation only with MinIsBlack, which GrayPhotometric() picks at 16 bits alone; storing
  // another depth as light would need a flip here.
  if (page.bitsPerSample != 16) {
    std::memcpy(row, line, rowBytes);
    return;
  }
  const std::uint16_t flip = invert ? 0xffff : 0;
  for (int x = 0; x < page.width; ++x) {
    const auto value = static_cast<std::uint16_t>((line[2 * x] << 8 | line[2 * x + 1]) ^ flip);
    std::memcpy(row + 2 * x, &value, 2);
  }
}

// A gray image of one separation: MinIsWhite (the ink's values), except at 16 bits MinIsBlack
// (light), since PIL reads 16-bit gray as MinIsBlack whatever the file says.
std::uint16_t GrayPhotometric(int bitsPerSample) {
  return bitsPerSample == 16 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE;
}

// "Cyan\0Magenta\0" as InkNames holds them.
std::string InkNamesTag(const std::vector<std::string>& names) {
  std::string tag;
  // Each name keeps its own terminating null, so the tag's length is size() and not what strlen()
  // would give: Cyan and Magenta make 5 + 8 = 13 bytes.
  for (const std::string& name : names) tag += name + '\0';
  return tag;
}

}  // namespace

// What one image directory says, and where its rows come from.
struct TiffWriter::Directory {
  // Borrowed from the caller of addPage() or addPlate() and used only until write() returns.
  const image::PlanarImage* page = nullptr;
  int separation = -1;                                 // a plate's; -1 for every separation
  std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;  // set by addPage and addPlate
  std::string inkNames;                                // InkNames, when not empty
  std::string pageName;                                // PageName, when not empty
  TiffCompression compression = TiffCompression::LZW;
  // Zero-based position and total for PageNumber, which is left out unless count is above 1.
  int index = 0;
  int count = 1;

  int samples() const { return separation >= 0 ? 1 : page->separations; }
};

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

// Compares with ToString(), so both directions share one spelling. The match is exact: "LZW" gives
// nullopt. A new compression has to join this list as well as the switches.
std::optional<TiffCompression> ParseTiffCompression(const std::string& name) {
  for (TiffCompression compression :
       {TiffCompression::NONE, TiffCompression::LZW, TiffCompression::DEFLATE,
        TiffCompression::PACKBITS, TiffCompression::G4}) {
    if (name == ToString(compression)) return compression;
  }
  return std::nullopt;
}

std::string ToString(TiffLayout layout) {
  switch (layout) {
    case TiffLayout::AUTO:
      return "auto";
    case TiffLayout::COMPOSITE:
      return "composite";
    case TiffLayout::PLATES:
      return "plates";
  }
  return "auto";
}

std::optional<TiffLayout> ParseTiffLayout(const std::string& name) {
  for (TiffLayout layout : {TiffLayout::AUTO, TiffLayout::COMPOSITE, TiffLayout::PLATES}) {
    if (name == ToString(layout)) return layout;
  }
  return std::nullopt;
}

// An explicit layout decides alone. AUTO keeps one separation as a single image and writes plates
// for 2, for more than 4, and for 3 or 4 below 8 bits: 4 separations make one image at 8 bits and
// plates at 1 bit. So under AUTO a 1-bit page comes out with one separation per image, as G4
// requires.
bool WritesPlates(TiffLayout layout, int separations, int bitsPerSample) {
  switch (layout) {
    case TiffLayout::COMPOSITE:
      return false;
    case TiffLayout::PLATES:
      return true;
    case TiffLayout::AUTO:
      break;
  }
  if (separations == 1) return false;
  return separations == 2 || separations > 4 || bitsPerSample < 8;
}

// addPlate() indexes the result by separation, so it must hold one name for each. Two separations
// give "Ink 1" and "Ink 2".
std::vector<std::string> InkNamesOf(int separations) {
  if (separations == 1) return {"Black"};
  if (separations == 3) return {"Cyan", "Magenta", "Yellow"};
  if (separations == 4) return {"Cyan", "Magenta", "Yellow", "Black"};
  std::vector<std::string> names;
  for (int s = 1; s <= separations; ++s) names.push_back("Ink " + std::to_string(s));
  return names;
}

// images is the total number of directories planned; above 1, write() marks each as a page of a
// set. The handle does not own fd, which has to stay open until the writer is closed.
TiffWriter::TiffWriter(int fd, const std::string& name, int images)
    : name_(name), images_(images), tiff_(std::make_unique<TiffHandle>(fd, name, "w")) {}

void TiffWriter::addPage(const image::PlanarImage& page, TiffCompression compression, int index,
                         int count) {
  Directory directory;
  directory.page = &page;
  directory.compression = compression;
  directory.index = index;
  directory.count = count;
  const int n = page.separations;
  if (n == 1) {
    directory.photometric = GrayPhotometric(page.bitsPerSample);
  } else if (n == 3) {
    // Cyan, magenta and yellow ink are stored as their complement in light: at 8 bits, cyan 255
    // becomes red 0. This photometric value is what makes write() invert the rows.
    directory.photometric = PHOTOMETRIC_RGB;
  } else if (n != 1) {
    directory.photometric = PHOTOMETRIC_SEPARATED;
    // Four inks need no names, since write() marks them as CMYK; the other counts here are marked
    // as multi-ink, which says nothing of the inks by itself.
    if (n != 4) directory.inkNames = InkNamesTag(InkNamesOf(n));
  }
  write(directory);
}

void TiffWriter::addPlate(const image::PlanarImage& page, int separation,
                          TiffCompression compression, int index, int count) {
  if (separation < 0 || separation >= page.separations) {
    throw std::logic_error("no separation " + std::to_string(separation) + " to write");
  }
  const std::string ink = InkNamesOf(page.separations)[static_cast<std::size_t>(separation)];
  Directory directory;
  directory.page = &page;
  directory.separation = separation;
  directory.photometric = GrayPhotometric(page.bitsPerSample);
  directory.inkNames = InkNamesTag({ink});
  // The name counts pages from 1 although index counts from 0: index 2 with separation 1 of 4
  // gives "page 3, Magenta".
  directory.pageName = "page " + std::to_string(index + 1) + ", " + ink;
  directory.compression = compression;
  directory.index = index;
  directory.count = count;
  write(directory);
}

void TiffWriter::write(const Directory& directory) {
  const image::PlanarImage& page = *directory.page;
  const int samples = directory.samples();
  // Both G4 conditions are tested before a tag is set, so a refusal leaves libtiff's current
  // directory untouched.
  if (directory.compression == TiffCompression::G4 && page.bitsPerSample != 1) {
    throw std::invalid_argument("G4 compresses pages of 1 bit per sample, not " +
                                std::to_string(page.bitsPerSample));
  }
  if (directory.compression == TiffCompression::G4 && samples != 1) {
    throw std::invalid_argument("G4 compresses one separation per image, not " +
                                std::to_string(samples) + ": write the page as plates");
  }
  TIFF* tif = tiff_->get();
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, images_ > 1 ? FILETYPE_PAGE : 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(page.bitsPerSample));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(samples));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, directory.photometric);
  if (directory.photometric == PHOTOMETRIC_SEPARATED) {
    TIFFSetField(tif, TIFFTAG_INKSET, samples == 4 ? INKSET_CMYK : INKSET_MULTIINK);
  }
  if (!directory.inkNames.empty()) {
    // Also sets NumberOfInks.
    TIFFSetField(tif, TIFFTAG_INKNAMES, static_cast<std::uint16_t>(directory.inkNames.size()),
                 directory.inkNames.c_str());
  }
  if (!directory.pageName.empty()) {
    TIFFSetField(tif, TIFFTAG_PAGENAME, directory.pageName.c_str());
  }
  TIFFSetField(tif, TIFFTAG_COMPRESSION, CompressionTag(directory.compression));
  // The predictor tag belongs to the LZW and Deflate codecs, so it can be set only after the
  // compression. libtiff's horizontal differencing does not take samples narrower than 8 bits.
  if ((directory.compression == TiffCompression::LZW ||
       directory.compression == TiffCompression::DEFLATE) &&
      page.bitsPerSample >= 8) {
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (page.resolution > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.resolution));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.resolution));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  if (directory.count > 1) {
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(directory.index),
                 static_cast<std::uint16_t>(directory.count));
  }
  // libtiff derives the row size from the width, bits, samples and planar configuration, so those
  // tags have to be set before this line.
  const auto rowBytes = static_cast<std::size_t>(TIFFScanlineSize64(tif));
  if (rowBytes == 0) tiff_->fail("cannot describe a page of " + name_);
  // Rows of 10000 bytes give 1048576 / 10000 = 104 rows a strip; a row longer than kStripBytes
  // still gets a strip of its own. The strip size has to be fixed before the first row is written.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
               static_cast<std::uint32_t>(std::max<std::size_t>(1, kStripBytes / rowBytes)));
  // libtiff may change the row it is given (predictor, byte order), so it gets a copy.
  std::vector<std::uint8_t> row(rowBytes);
  // Page values grow with ink, while RGB and MinIsBlack samples grow with light.
  const bool invert =
      directory.photometric == PHOTOMETRIC_RGB || directory.photometric == PHOTOMETRIC_MINISBLACK;
  for (int y = 0; y < page.height; ++y) {
    if (samples > 1) {
      Interleave(page, y, invert, row.data(), rowBytes);
    } else {
      // A page of one separation from addPage() has separation -1, which max() turns into its only
      // separation, 0.
      CopyLine(page, std::max(directory.separation, 0), y, invert, row.data(), rowBytes);
    }
    if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) != 1) {
      tiff_->fail("cannot write row " + std::to_string(y + 1) + " of " + name_);
    }
  }
  // Writes the last strip and the tags, then leaves libtiff with a fresh directory, which is why
  // each call sets its tags anew.
  if (TIFFWriteDirectory(tif) != 1) tiff_->fail("cannot write a directory of " + name_);
}

// A failure to write what libtiff still holds is thrown here, so the file is complete only once
// this has returned.
void TiffWriter::close() { tiff_->close(); }

}  // namespace kestrin::dovrel::quon::tiff
