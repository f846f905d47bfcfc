/*
 * Builds small TIFF files from page descriptions held in memory, then hands back the bytes of the
 * finished file. For each page the writer sets the tags first, because libtiff derives its tile
 * and strip sizes from them, then sends the samples as tiles or scanlines and closes the directory
 * before the next page starts. RowBytesOf gives the stride of a page's data in both paths, so that
 * data must hold a full row for each line of each plane.
 */
#pragma once

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/read_file.h"

namespace quon_test {

// One page of a test TIFF, written with libtiff as another program would write it.
struct TiffPageSpec {
  int width = 5;
  int height = 3;
  int samples = 4;
  int bits = 8;
  int photometric = PHOTOMETRIC_SEPARATED;
  int compression = COMPRESSION_NONE;
  bool planar = false;  // PLANARCONFIG_SEPARATE
  bool tiled = false;   // 16 x 16 tiles
  // Zero leaves all three resolution tags out, resolutionUnit included.
  float resolution = 0;
  int resolutionUnit = RESUNIT_INCH;
  // Used for untiled pages only: the 3 default rows make one strip of 2 and one of 1.
  int rowsPerStrip = 2;
  bool numberOfInks = false;                // separated, not 4 samples: NumberOfInks = samples
  std::vector<std::uint16_t> extraSamples;  // ExtraSamples, when not empty
  // The rows as libtiff takes them: for a contiguous page width * samples per row; for a
  // planar one each plane's rows after the other (packed for fewer than 8 bits, 16-bit samples
  // in the machine's order).
  std::vector<std::uint8_t> data;
  std::vector<std::uint16_t> colormap;  // PHOTOMETRIC_PALETTE: 3 << bits entries
};

// Rounds up to whole bytes: 5 pixels of 4 samples at 1 bit are 20 bits, so 3 bytes, while one
// plane of them takes 1.
inline std::size_t RowBytesOf(const TiffPageSpec& page, bool onePlane) {
  const int samples = onePlane ? 1 : page.samples;
  return (static_cast<std::size_t>(page.width) * samples * page.bits + 7) / 8;
}

// Writes the pages as one TIFF file at path and returns its bytes.
inline std::vector<std::uint8_t> WriteTiff(const std::string& path,
                                           const std::vector<TiffPageSpec>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) throw std::runtime_error("cannot write " + path);
  for (const TiffPageSpec& page : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 page.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Four separated samples keep libtiff's default ink set, which is CMYK.
    if (page.photometric == PHOTOMETRIC_SEPARATED && page.samples != 4) {
      TIFFSetField(tif, TIFFTAG_INKSET, INKSET_MULTIINK);
      if (page.numberOfInks) {
        TIFFSetField(tif, TIFFTAG_NUMBEROFINKS, static_cast<std::uint16_t>(page.samples));
      }
    }
    if (!page.extraSamples.empty()) {
      std::vector<std::uint16_t> extra = page.extraSamples;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()),
                   extra.data());
    }
    if (!page.colormap.empty()) {
      // Holds the reds, then the greens, then the blues: at 4 bits n is 16 and the blues start at
      // entry 32. libtiff takes the array length from BitsPerSample, which must be set by now.
      const std::size_t n = std::size_t{1} << page.bits;
      std::vector<std::uint16_t> map = page.colormap;
      TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    if (page.resolution > 0) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.resolution);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.resolution);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, page.resolutionUnit);
    }
    const int planes = page.planar ? page.samples : 1;
    const std::size_t rowBytes = RowBytesOf(page, page.planar);
    if (page.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
      const std::size_t tileRow = static_cast<std::size_t>(TIFFTileRowSize(tif));
      std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
      for (int plane = 0; plane < planes; ++plane) {
        for (int y0 = 0; y0 < page.height; y0 += 16) {
          for (int x0 = 0; x0 < page.width; x0 += 16) {
            // The buffer is reused, so clearing it keeps the last tile's samples out of the
            // padding at the right and bottom edges.
            std::fill(tile.begin(), tile.end(), 0);
            // Divides evenly at any depth, as x0 is a multiple of 16.
            const std::size_t offset =
                static_cast<std::size_t>(x0) * (page.planar ? 1 : page.samples) * page.bits / 8;
            for (int r = 0; r < 16 && y0 + r < page.height; ++r) {
              const std::uint8_t* row =
                  page.data.data() +
                  (static_cast<std::size_t>(plane) * page.height + y0 + r) * rowBytes;
              // With 20 pixels of 4 bytes, the second tile starts at byte 64 and takes only the 16
              // that remain of the row.
              const std::size_t length = std::min(tileRow, rowBytes - offset);
              std::copy_n(row + offset, length, tile.data() + r * tileRow);
            }
            TIFFWriteTile(tif, tile.data(), x0, y0, 0, plane);
          }
        }
      }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.rowsPerStrip);
      // libtiff takes a writable buffer and may change it while encoding, so each row is copied
      // out of the const page.
      std::vector<std::uint8_t> row(rowBytes);
      for (int plane = 0; plane < planes; ++plane) {
        for (int y = 0; y < page.height; ++y) {
          const std::uint8_t* in =
              page.data.data() + (static_cast<std::size_t>(plane) * page.height + y) * rowBytes;
          std::copy_n(in, rowBytes, row.data());
          TIFFWriteScanline(tif, row.data(), y, plane);
        }
      }
    }
    // Ends this page and starts an empty directory, which is why each page sets its tags anew.
    TIFFWriteDirectory(tif);
  }
  // Must come before the read, as closing flushes what libtiff still buffers.
  TIFFClose(tif);
  return kestrin::dovrel::quon::tool::ReadWholeFile(path, 1 << 30);
}

}  // namespace quon_test
