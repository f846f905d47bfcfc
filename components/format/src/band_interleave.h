#pragma once

#include <cstddef>
#include <cstdint>

#include "format/band_index.h"

namespace kestrin::dovrel::quon {

// The rows of one row group of a page (format/band_index.h) as planes and as their interleaved
// form: plane s of the group starts at first + s * planeBytes and holds `samples` samples of
// sampleBytes bytes; the interleaved form holds sample i of every plane in separation order
// before sample i + 1. A value; the functions below are thread-safe on disjoint memory.
struct GroupPlanes {
  std::uint8_t* first = nullptr;  // the group's first row in separation 0
  std::int64_t planeBytes = 0;
  int separations = 1;
  int sampleBytes = 1;
  std::int64_t samples = 0;  // of one plane

  // Rows [firstRow, firstRow + rows) of a page with this layout that starts at `page`.
  static GroupPlanes Of(const std::uint8_t* page, const layout::PlaneLayout& layout,
                        std::int64_t firstRow, std::int64_t rows);
  // Bytes of one interleaved sample: a sample of every separation.
  std::size_t interleavedSample() const {
    return static_cast<std::size_t>(separations) * static_cast<std::size_t>(sampleBytes);
  }
};

// Writes samples [firstSample, firstSample + count) of the planes interleaved into out
// (count * interleavedSample() bytes).
void Interleave(const GroupPlanes& group, std::int64_t firstSample, std::int64_t count,
                std::uint8_t* out);

// Writes `count` interleaved samples from `in` back into the planes, from sample firstSample.
void Deinterleave(const std::uint8_t* in, std::int64_t firstSample, std::int64_t count,
                  const GroupPlanes& group);

// Copies bytes [from, from + length) of separation s out of interleaved samples that start at
// `in` (byte 0 of the run is byte 0 of the first sample's separation s) into out.
void ExtractSeparation(const std::uint8_t* in, int separations, int sampleBytes, int s,
                       std::size_t from, std::size_t length, std::uint8_t* out);

}  // namespace kestrin::dovrel::quon
