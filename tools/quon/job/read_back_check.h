#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quoni/bitmap_info.h"

namespace kestrin::dovrel::quon::tool {

// What a job checks the reads of its pages against, each at a small part of a pass over the
// page: the lines a page samples (every kSampledLine-th line of its planar data and the last line
// of each separation, so that every band of every separation is seen), and the checksum that the
// store recorded for the page's stored stream, which a compressed read must give whole.
inline constexpr std::size_t kSampledLine = 16;

// The XXH3-64 of the sampled lines of a planar page of `info` at `page`.
std::uint64_t SampledLinesChecksum(const iface::quoni::BitmapInfo& info, const std::uint8_t* page);

// The checksum of a stored stream as the format computes it (seeded with the type and size).
std::uint64_t StoredStreamChecksum(const iface::quoni::BitmapInfo& info, const std::uint8_t* stream,
                                   std::size_t size);

// The stream checksum that the header of the bitmap file at `path` records. Throws
// std::runtime_error naming the file when it has no sound header.
std::uint64_t RecordedStreamChecksum(const std::string& path);

}  // namespace kestrin::dovrel::quon::tool
