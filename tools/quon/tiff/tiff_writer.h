#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/page.h"
#include "tiff/tiff_handle.h"

namespace kestrin::dovrel::quon::tiff {

enum class TiffCompression { NONE, LZW, DEFLATE, PACKBITS, G4 };

// "none", "lzw", "deflate", "packbits", "g4".
std::string ToString(TiffCompression compression);
std::optional<TiffCompression> ParseTiffCompression(const std::string& name);

// How the separations of a page lie in a TIFF file.
//   COMPOSITE - one image of all of them (TiffWriter::addPage)
//   PLATES    - one image per separation (TiffWriter::addPlate), as a platesetter takes them
//   AUTO      - composite where the common readers (libtiff's tiff2pdf, netpbm's tifftopnm,
//               PIL) open the composite, plates where they do not: pages of 2 or more than 4
//               separations, and of several separations at fewer than 8 bits
enum class TiffLayout { AUTO, COMPOSITE, PLATES };

// "auto", "composite", "plates".
std::string ToString(TiffLayout layout);
std::optional<TiffLayout> ParseTiffLayout(const std::string& name);

// True when the layout writes a page of this kind as plates.
bool WritesPlates(TiffLayout layout, int separations, int bitsPerSample);

// The names of a page's inks in the order of its separations: "Black" for 1 separation (ink of a
// gray page); "Cyan", "Magenta", "Yellow" for 3 (an RGB page's ink); "Cyan", "Magenta",
// "Yellow", "Black" for 4; "Ink 1" to "Ink N" for other counts, whose inks the store does not
// name.
std::vector<std::string> InkNamesOf(int separations);

// Writes planar pages as the images of one TIFF file, for prepress tools and common readers,
// with the resolution in dots per inch and each page's number:
//   addPage  - one image per page: 1 separation as gray (MinIsWhite, the ink's value; at 16 bits
//              MinIsBlack, light = max - ink, as PIL reads 16-bit gray); 3 as RGB
//              (light = max - ink: the separations of an RGB page); 4 as separated CMYK (InkSet
//              CMYK); 2 and 5 to 8 as separated other inks, named with InkNames. Samples
//              contiguous (with the horizontal predictor under LZW and Deflate at 8 and 16 bits).
//   addPlate - one separation of a page as a gray image (as above) named with PageName
//              ("page 2, Cyan") and InkNames, so that CCITT G4 compresses a 1-bit plate.
// One thread uses it.
class TiffWriter {
 public:
  // Writes through fd, open for reading and writing on an empty file (libtiff reads back what it
  // wrote); the descriptor stays the caller's. `images` is how many images the file will hold
  // (pages, or plates): with more than one each is marked as a page of a multi-page file.
  // Throws std::runtime_error when libtiff cannot start the file.
  TiffWriter(int fd, const std::string& name, int images = 1);
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  // Page `index` (from 0) of `count` as one image. Throws std::invalid_argument for G4 on a page
  // of more than 1 bit or of several separations, std::runtime_error naming the file for a write
  // that fails.
  void addPage(const image::PlanarImage& page, TiffCompression compression, int index, int count);
  // Separation `separation` of page `index` of `count` as a plate. Throws as addPage does.
  // REQUIRES: 0 <= separation < page.separations.
  void addPlate(const image::PlanarImage& page, int separation, TiffCompression compression,
                int index, int count);
  // Completes the file. Throws std::runtime_error when that fails.
  void close();

 private:
  struct Directory;
  void write(const Directory& directory);

  std::string name_;
  int images_;
  std::unique_ptr<TiffHandle> tiff_;
};

}  // namespace kestrin::dovrel::quon::tiff
