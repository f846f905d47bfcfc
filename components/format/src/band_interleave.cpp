/*
 * Converts rows of a page between planes, where each separation lies apart, and interleaved
 * samples, where the separations' values for one position lie side by side. GroupPlanes::Of
 * describes the rows by a pointer and sizes without copying them; Interleave and Deinterleave undo
 * each other over the same sample range. ExtractSeparation reads one separation straight from
 * interleaved data, without the planes. Callers keep the ranges within the page and the buffers.
 */
#include "band_interleave.h"

#include <cstring>

namespace kestrin::dovrel::quon {

GroupPlanes GroupPlanes::Of(const std::uint8_t* page, const layout::PlaneLayout& layout,
                            std::int64_t firstRow, std::int64_t rows) {
  // The group's bytes are the caller's to read or to write, as the function it is given to says.
  auto* first = const_cast<std::uint8_t*>(page) + firstRow * layout.lineBytes;
  // Samples are counted from whole lines: 10 rows of 2000 bytes with 2-byte samples make 10000
  // samples in each plane.
  return {first, layout.planeBytes(), layout.separations, layout.sampleBytes,
          rows * layout.lineBytes / layout.sampleBytes};
}

// CMYK with single-byte samples, the common case, goes a pixel (32 bits) at a time, which the
// compiler turns into vector shuffles; any other shape sample by sample.
void Interleave(const GroupPlanes& group, std::int64_t firstSample, std::int64_t count,
                std::uint8_t* out) {
  if (group.separations == 4 && group.sampleBytes == 1) {
    const std::uint8_t* c = group.first + firstSample;
    const std::uint8_t* m = c + group.planeBytes;
    const std::uint8_t* y = m + group.planeBytes;
    const std::uint8_t* k = y + group.planeBytes;
    for (std::int64_t i = 0; i < count; ++i) {
      // Separation 0 goes into the low byte, so on a little-endian machine the copy writes the
      // separations in order, as the general loop below does. memcpy lets out have any alignment.
      const std::uint32_t pixel = std::uint32_t{c[i]} | std::uint32_t{m[i]} << 8 |
                                  std::uint32_t{y[i]} << 16 | std::uint32_t{k[i]} << 24;
      std::memcpy(out + 4 * i, &pixel, 4);
    }
    return;
  }
  const auto unit = static_cast<std::size_t>(group.sampleBytes);
  for (std::int64_t i = 0; i < count; ++i) {
    for (int s = 0; s < group.separations; ++s) {
      std::memcpy(out, group.first + s * group.planeBytes + (firstSample + i) * group.sampleBytes,
                  unit);
      out += unit;
    }
  }
}

void Deinterleave(const std::uint8_t* in, std::int64_t firstSample, std::int64_t count,
                  const GroupPlanes& group) {
  if (group.separations == 4 && group.sampleBytes == 1) {
    std::uint8_t* c = group.first + firstSample;
    std::uint8_t* m = c + group.planeBytes;
    std::uint8_t* y = m + group.planeBytes;
    std::uint8_t* k = y + group.planeBytes;
    for (std::int64_t i = 0; i < count; ++i) {
      std::uint32_t pixel;
      // The shifts mirror those of Interleave; the two must change together.
      std::memcpy(&pixel, in + 4 * i, 4);
      c[i] = static_cast<std::uint8_t>(pixel);
      m[i] = static_cast<std::uint8_t>(pixel >> 8);
      y[i] = static_cast<std::uint8_t>(pixel >> 16);
      k[i] = static_cast<std::uint8_t>(pixel >> 24);
    }
    return;
  }
  const auto unit = static_cast<std::size_t>(group.sampleBytes);
  for (std::int64_t i = 0; i < count; ++i) {
    for (int s = 0; s < group.separations; ++s) {
      std::memcpy(group.first + s * group.planeBytes + (firstSample + i) * group.sampleBytes, in,
                  unit);
      in += unit;
    }
  }
}

void ExtractSeparation(const std::uint8_t* in, int separations, int sampleBytes, int s,
                       std::size_t from, std::size_t length, std::uint8_t* out) {
  // Both from and length count bytes of the one separation, so a range may begin or end inside a
  // sample.
  const auto stride = static_cast<std::size_t>(separations) * static_cast<std::size_t>(sampleBytes);
  const auto unit = static_cast<std::size_t>(sampleBytes);
  const std::uint8_t* separation = in + static_cast<std::size_t>(s) * unit;
  if (unit == 1) {
    for (std::size_t i = 0; i < length; ++i) out[i] = separation[(from + i) * stride];
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t byte = from + i;
    // With 4 separations of 2-byte samples the stride is 8. Byte 5 of separation 1 is then 5 / 2 *
    // 8 + 5 % 2 = 17 past the separation's start at 2, so byte 19 of in.
    out[i] = separation[byte / unit * stride + byte % unit];
  }
}

}  // namespace kestrin::dovrel::quon
