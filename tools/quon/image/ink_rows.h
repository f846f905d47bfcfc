#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin::dovrel::quon::image {

// How the samples of one row of an input image lie: interleaved pixels of `colors` colour
// channels and an optional alpha channel after them.
struct RowFormat {
  int colors = 1;              // the colour channels, which become the separations
  bool alpha = false;          // an alpha channel follows them (light values only)
  bool light = true;           // light values (ink = max - value); false: ink as it is
  int bits = 8;                // 1, 2, 4, 8 or 16
  bool packed = false;         // bits < 8: packed most significant bit first; else a byte each
  bool nativeOrder16 = false;  // 16 bits in the machine's byte order, else most significant first

  int channels() const { return colors + (alpha ? 1 : 0); }
  std::size_t rowBytes(int width) const;
};

// Converts a row of `width` pixels into one planar ink line per colour channel, at the format's
// bit depth, samples packed most significant bit first (16-bit samples most significant byte
// first), pad bits 0. Alpha is laid over white paper. lines[s] holds ceil(width * bits / 8)
// bytes and must not overlap the row. Samples of fewer than 8 bits stored a byte each must not
// exceed the largest value of their depth (the decoders check that).
void ConvertRow(const RowFormat& format, const std::uint8_t* row, int width,
                std::uint8_t* const* lines);

}  // namespace kestrin::dovrel::quon::image
