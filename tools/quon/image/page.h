#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin::dovrel::quon::image {

// What the channels of an input image mean, in their order within a pixel.
//   GRAY, GRAY_ALPHA, RGB, RGB_ALPHA - light: 0 is black, the largest value white;
//   CMYK, INKS                       - ink: 0 is no ink (white paper); INKS is any other set;
//   alpha                            - 0 is transparent.
enum class ColorModel { GRAY, GRAY_ALPHA, RGB, RGB_ALPHA, CMYK, INKS };

// The PAM tuple type of a page of inks other than CMYK, its samples ink as they are (0 is no
// ink): what quon export writes for them and quon import reads back.
inline constexpr const char* kInksTupleType = "DEVICEN";

// "gray", "gray+alpha", "RGB", "RGB+alpha", "CMYK", "inks".
std::string ToString(ColorModel model);

// The bytes of a planar page: `separations` planes of `height` lines of ceil(width * bits / 8)
// bytes. Returns -1 when the size does not fit 63 bits.
std::int64_t PlanarBytes(std::int64_t width, std::int64_t height, int separations, int bits);

// One page of an input as its decoder delivers it: planar ink, separation planes of lines,
// samples packed most significant bit first (16-bit samples most significant byte first), the
// layout of a bitmap of the store.
//
//   gray  -> 1 separation, ink = max - light
//   RGB   -> 3 separations C, M, Y = max - R, G, B
//   CMYK  -> 4 separations as they are; other inks as they are
//   alpha -> the image composited over white paper first
//
// A value.
struct PageHeader {
  const char* format = "";  // "PAM", "PBM", "PGM", "PPM", "PNG", "TIFF": static strings
  ColorModel model = ColorModel::GRAY;
  int width = 0;
  int height = 0;
  int separations = 1;
  int bitsPerSample = 8;  // of the ink lines: 1, 2, 4, 8 or 16
  int resolution = 0;     // dots per inch when the input says so, else 0

  std::size_t bytesPerLine() const {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerSample) + 7) / 8;
  }
  std::int64_t pageBytes() const { return PlanarBytes(width, height, separations, bitsPerSample); }
};

// A planar page in memory, as the writers take it. Does not own the bytes. A value.
struct PlanarImage {
  int width = 0;
  int height = 0;
  int separations = 1;
  int bitsPerSample = 8;
  int resolution = 0;
  const std::uint8_t* data = nullptr;  // PlanarBytes(...) bytes

  std::size_t bytesPerLine() const {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerSample) + 7) / 8;
  }
  const std::uint8_t* line(int separation, int y) const {
    return data + (static_cast<std::size_t>(separation) * static_cast<std::size_t>(height) +
                   static_cast<std::size_t>(y)) *
                      bytesPerLine();
  }
};

// Where a decoder puts the lines of a page. For every separation the decoder asks for line y
// after line y - 1, writes bytesPerLine() bytes at the page's bit depth (pad bits 0) and then
// reports it done; it may work on one line of every separation at a time (row by row) or on one
// separation after the other. line() and lineDone() may throw to stop the decoding.
class RowSink {
 public:
  virtual std::uint8_t* line(int separation, int y) = 0;
  virtual void lineDone(int separation, int y) = 0;
  virtual ~RowSink() = default;
};

// Bounds on what a decoder accepts and holds; input beyond them is refused before anything is
// allocated for it.
struct DecodeLimits {
  std::int64_t maxPageBytes = 0x7fffffff;             // the planar page (a bitmap's size is an int)
  std::int64_t maxRowBytes = std::int64_t{64} << 20;  // one row (or band) of the input as read
};

// Throws std::runtime_error ("FORMAT: ...") unless a page of this geometry is within the limits.
void CheckGeometry(const char* format, std::int64_t width, std::int64_t height, int separations,
                   int bits, std::int64_t inputRowBytes, const DecodeLimits& limits);

// The pages of one input, in order.
class PageReader {
 public:
  // Reads the header of the next page; false after the last one. Throws std::runtime_error
  // naming the format and the cause for bad input.
  virtual bool next(PageHeader& header) = 0;
  // Decodes the page that next() announced into the sink, top to bottom. REQUIRES: next() gave
  // a page that is not decoded yet.
  virtual void decode(RowSink& sink) = 0;
  // True when the page that next() announced is known to be the input's last one (its raster
  // ends where the input does), before it is decoded; false when that is not known.
  virtual bool knownLast() const { return false; }
  virtual ~PageReader() = default;
};

}  // namespace kestrin::dovrel::quon::image
