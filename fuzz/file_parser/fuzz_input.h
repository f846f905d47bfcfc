#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::fuzz {

// How a fuzz input becomes a bitmap file. A bitmap file has its stream at 1 MiB, so the input
// carries only the regions that hold bytes, and the file is assembled from them with a hole in
// between, as the storage writes it:
//
//   byte 0          flags (below)
//   byte 1          n, then n bytes: a file name for the store's name parser
//   2 bytes (LE)    h (at most 4096), then h bytes: the header block at offset 0
//   2 bytes (LE)    t, then t bytes: the thumbnail area at offset 4096
//   the rest        the stored stream at offset 1 MiB (the file ends after it)
//
// A missing part is empty. Checksums are what random bytes almost never get right, so flags can
// have them recomputed over the assembled file, which lets mutations of every other field reach
// the checks behind them:
//   bit 0  the header checksum
//   bit 1  the stream: stored size, data offset, COMPLETE flag and stream checksum
//   bit 2  the checksum of every thumbnail directory entry
//   bit 3  the band index of a banded stream (layout versions 2 and 3), when it decodes: the
//   checksum
//          of every band's frame in it, then (with bit 1) the header's checksum of the index
//   bits 4-5  the format that parses the file: RAW, ZSTD, LZ4, or (3) the type its header names
struct FileImage {
  std::uint8_t flags = 0;
  std::string name;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> thumbnails;
  std::vector<std::uint8_t> stream;
};

inline constexpr std::uint8_t kFixHeaderChecksum = 1;
inline constexpr std::uint8_t kFixStream = 2;
inline constexpr std::uint8_t kFixThumbnails = 4;
inline constexpr std::uint8_t kFixBands = 8;
inline constexpr int kFormatFromHeader = 3;

inline int FormatChoice(const FileImage& image) { return (image.flags >> 4) & 3; }

FileImage ParseInput(const std::uint8_t* data, std::size_t size);
// The input that ParseInput turns into `image` (for the seed corpus).
std::vector<std::uint8_t> EncodeInput(const FileImage& image);
// Recomputes what the flags ask for; the header is padded to its full block when it is fixed.
void ApplyFixups(FileImage& image);
// Writes the file at `path` (replacing it). Throws std::system_error naming the path.
void WriteFileImage(const FileImage& image, const std::string& path);

}  // namespace kestrin::fuzz
