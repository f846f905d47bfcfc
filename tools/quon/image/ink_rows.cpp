/*
 * Turns one row of interleaved samples into separate ink lines, one per colour channel. ConvertRow
 * picks a loop from the row's format: 8-bit and 16-bit rows without alpha and packed
 * single-channel rows have loops of their own, and the rest go through ConvertAny, which reads
 * with SampleAt and writes with PutSample. The loops share one output layout, so moving a format
 * from one loop to another must not change the bytes. No state survives a call.
 */
#include "image/ink_rows.h"

#include <cstring>

namespace kestrin::dovrel::quon::image {
namespace {

std::uint32_t MaxOf(int bits) { return (1u << bits) - 1; }

// `index` counts samples from the start of the row, alpha included, not pixels.
std::uint32_t SampleAt(const RowFormat& format, const std::uint8_t* row, std::size_t index) {
  if (format.bits == 16) {
    const std::uint8_t* p = row + 2 * index;
    if (format.nativeOrder16) {
      std::uint16_t value;
      // Copied bytewise because `row` need not be aligned for a 16-bit read.
      std::memcpy(&value, p, 2);
      return value;
    }
    return static_cast<std::uint32_t>(p[0] << 8 | p[1]);
  }
  if (format.bits == 8 || !format.packed) return row[index];
  const std::size_t bit = index * static_cast<std::size_t>(format.bits);
  // The first sample sits in the highest bits. With 2 bits and index 5, `bit` is 10, so byte 1 is
  // shifted right by 8 - 2 - 2 = 4 and masked with 3.
  return (row[bit >> 3] >> (8 - format.bits - static_cast<int>(bit & 7))) & MaxOf(format.bits);
}

void PutSample(std::uint8_t* line, int x, int bits, std::uint32_t value) {
  switch (bits) {
    case 8:
      line[x] = static_cast<std::uint8_t>(value);
      return;
    case 16:
      line[2 * x] = static_cast<std::uint8_t>(value >> 8);
      line[2 * x + 1] = static_cast<std::uint8_t>(value);
      return;
    default: {
      const int bit = x * bits;
      // This ORs into the byte, so the line must be zeroed first and `value` must fit in `bits`,
      // or neighbouring samples would change.
      line[bit >> 3] |= static_cast<std::uint8_t>(value << (8 - bits - (bit & 7)));
    }
  }
}

std::size_t LineBytes(int width, int bits) {
  return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 7) / 8;
}

// Any format, a sample at a time.
void ConvertAny(const RowFormat& format, const std::uint8_t* row, int width,
                std::uint8_t* const* lines) {
  const std::size_t channels = static_cast<std::size_t>(format.channels());
  const std::uint32_t max = MaxOf(format.bits);
  for (int s = 0; s < format.colors; ++s) std::memset(lines[s], 0, LineBytes(width, format.bits));
  for (int x = 0; x < width; ++x) {
    const std::size_t pixel = static_cast<std::size_t>(x) * channels;
    const std::uint32_t alpha = format.alpha ? SampleAt(format, row, pixel + channels - 1) : max;
    for (int s = 0; s < format.colors; ++s) {
      std::uint32_t value = SampleAt(format, row, pixel + static_cast<std::size_t>(s));
      if (format.alpha) {
        // Blends with white, adding max / 2 to round. At 8 bits, value 0 with alpha 128 gives (0 +
        // 255 * 127 + 127) / 255 = 127, which becomes ink 128 once inverted.
        value = static_cast<std::uint32_t>(
            (std::uint64_t{value} * alpha + std::uint64_t{max} * (max - alpha) + max / 2) / max);
      }
      PutSample(lines[s], x, format.bits, format.light ? max - value : value);
    }
  }
}

// 8 bits without alpha: one pass over the row that writes every separation's line, inverted for
// light. The channel count is a constant, so the compiler unrolls the pixel.
template <int kChannels, bool kLight>
void Convert8(const std::uint8_t* row, int width, std::uint8_t* const* lines) {
  std::uint8_t* out[kChannels];
  for (int s = 0; s < kChannels; ++s) out[s] = lines[s];
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * kChannels;
    for (int s = 0; s < kChannels; ++s) {
      out[s][x] = kLight ? static_cast<std::uint8_t>(255 - pixel[s]) : pixel[s];
    }
  }
}

// 16 bits without alpha.
template <bool kNative>
void Convert16(const RowFormat& format, const std::uint8_t* row, int width,
               std::uint8_t* const* lines) {
  const std::size_t channels = static_cast<std::size_t>(format.colors);
  for (int s = 0; s < format.colors; ++s) {
    std::uint8_t* line = lines[s];
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + 2 * (static_cast<std::size_t>(x) * channels + s);
      std::uint32_t value;
      if (kNative) {
        std::uint16_t native;
        std::memcpy(&native, p, 2);
        value = native;
      } else {
        value = static_cast<std::uint32_t>(p[0] << 8 | p[1]);
      }
      if (format.light) value = 0xffff - value;
      line[2 * x] = static_cast<std::uint8_t>(value >> 8);
      line[2 * x + 1] = static_cast<std::uint8_t>(value);
    }
  }
}

// One channel of fewer than 8 bits, packed as the line is: a copy, inverted for light.
void ConvertPackedGray(const RowFormat& format, const std::uint8_t* row, int width,
                       std::uint8_t* line) {
  const std::size_t bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(format.bits);
  const std::size_t bytes = (bits + 7) / 8;
  if (format.light) {
    // Flipping the bits equals max - value for each sample in the byte at once: at 2 bits, 01
    // becomes 10, as 3 - 1 = 2.
    for (std::size_t i = 0; i < bytes; ++i) line[i] = static_cast<std::uint8_t>(~row[i]);
  } else {
    std::memcpy(line, row, bytes);
  }
  // Clears the pad bits, which the copy or the inversion may have left set. Width 3 at 2 bits uses
  // 6 bits, so the mask is 0xfc.
  if (bits % 8 != 0) line[bytes - 1] &= static_cast<std::uint8_t>(0xff << (8 - bits % 8));
}

}  // namespace

// Sizes the input row, not an ink line: ten 1-bit samples take 2 bytes packed but 10 when stored a
// byte each.
std::size_t RowFormat::rowBytes(int width) const {
  const std::size_t samples =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(channels());
  if (bits == 16) return 2 * samples;
  if (bits == 8 || !packed) return samples;
  return (samples * static_cast<std::size_t>(bits) + 7) / 8;
}

void ConvertRow(const RowFormat& format, const std::uint8_t* row, int width,
                std::uint8_t* const* lines) {
  if (!format.alpha && format.bits == 8) {
    // The key is twice the colour count plus 1 for light, so 7 is three light channels and 8 is
    // four ink channels. Other keys, such as 6, fall to ConvertAny.
    switch (format.colors * 2 + (format.light ? 1 : 0)) {
      case 2:
        std::memcpy(lines[0], row, static_cast<std::size_t>(width));
        return;
      case 3:
        return Convert8<1, true>(row, width, lines);
      case 7:
        return Convert8<3, true>(row, width, lines);
      case 8:
        return Convert8<4, false>(row, width, lines);
      default:
        break;
    }
  }
  if (!format.alpha && format.bits == 16) {
    return format.nativeOrder16 ? Convert16<true>(format, row, width, lines)
                                : Convert16<false>(format, row, width, lines);
  }
  if (!format.alpha && format.bits < 8 && format.packed && format.colors == 1) {
    return ConvertPackedGray(format, row, width, lines[0]);
  }
  ConvertAny(format, row, width, lines);
}

}  // namespace kestrin::dovrel::quon::image
