#pragma once

#include <cstddef>

namespace kestrin::dovrel::quon::codec {

// The parameters with which the compressed types store their streams, so that a client that
// writes a file itself, or a benchmark that runs the bare codec, uses exactly the same ones.
//
// ZSTD: one zstd frame at this level, content size in the frame header, no frame checksum (the
// file's own checksum covers the stream).
inline constexpr int kZstdLevel = 1;

// LZ4: one LZ4 frame, 1 MiB linked blocks, fast level, content size in the frame header, no
// frame or block checksums; the frame of a band (below) the same.
inline constexpr int kLz4Level = 0;
inline constexpr std::size_t kLz4BlockSize = std::size_t{1} << 20;

// Both store a page in bands (format/band_index.h): one frame per run of whole rows of one
// separation of about kBandBytes, large enough that a frame per band costs nothing of the
// compression (within 0.5 % of one frame on print rasters), small enough that the bands of one
// page keep many threads busy to the end. Pages from kParallelBandsFrom bytes on are coded on
// several threads; below, waking threads would cost more than they save.
inline constexpr std::size_t kBandBytes = std::size_t{2} << 20;
inline constexpr std::size_t kParallelBandsFrom = std::size_t{4} << 20;

// A page of several separations may store a group of rows (the rows of one band) as one band
// interleaved, the samples of every separation side by side, where that is smaller: text in a
// black built of all four inks stores 2.4 to 2.7 times smaller so. Which groups: those a cheap
// probe of their rows finds it pays for (PROBED, the server's; pages of 8 or 16 bits, as packed
// samples interleave byte by byte and gain nothing), none (NEVER: every band planar, as before
// interleaving), or every one (ALWAYS, for tests).
enum class InterleavePolicy { PROBED, NEVER, ALWAYS };

}  // namespace kestrin::dovrel::quon::codec
