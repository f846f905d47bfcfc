#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quoni/bitmap_info.h"
#include "quoni/records.h"

namespace kestrin::dovrel::quon::layout {

// The binary layout of a bitmap file, shared by every BitmapType (README.md of the format
// component documents it byte for byte). All integers are little-endian.
//
//   [0, kHeaderSize)            header block: fixed fields, thumbnail directory, header checksum
//   [kHeaderSize, kDataOffset)  thumbnail area; the unused part stays a hole in a sparse file
//   [kDataOffset, end of file)  the stored stream: raw data, or frames of zstd or LZ4
//
// Version 1: the stream is the raw data, one zstd frame or one LZ4 frame. Version 2: the stream
// is banded, one frame per band in planar order followed by the band index
// (format/band_index.h), whose size and checksum the header holds. Version 3: banded in row
// groups, some of them interleaved (band_index.h). Every version loads; a stream of one band is
// written as version 1, byte for byte as before bands, and a banded page without an interleaved
// band as version 2.
//
// A file is sound only when the header checksum matches, the COMPLETE flag is set, the file ends
// exactly at kDataOffset + storedSize and the stream, its band index and every thumbnail match
// their checksums.

inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'Q', 'B', 'M', '\r', '\n', 0x1a, '\n'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint16_t kBandedVersion = 2;
inline constexpr std::uint16_t kRowGroupVersion = 3;
inline constexpr std::size_t kHeaderSize = 4096;
inline constexpr std::int64_t kDataOffset = 1 << 20;
inline constexpr std::size_t kMaxThumbnails = 60;
inline constexpr std::uint32_t kFlagComplete = 1;

// Offsets of the fixed fields within the header block.
inline constexpr std::size_t kThumbnailTableOffset = 128;
inline constexpr std::size_t kThumbnailEntrySize = 64;
inline constexpr std::size_t kHeaderChecksumOffset = kHeaderSize - 8;

// The decoded header block. A value.
struct FileHeader {
  std::uint32_t flags = 0;
  iface::quoni::BitmapType type = iface::quoni::BitmapType::RAW;
  int bitmapId = 0;
  int width = 0;
  int height = 0;
  int separations = 1;
  int bitsPerSample = 8;
  int resolution = 0;
  int size = 0;
  int storedSize = 0;
  std::int64_t dataOffset = kDataOffset;
  std::uint64_t dataChecksum = 0;
  // The band index at the end of a banded stream (0: one frame), and its XXH3-64 (seed 0).
  std::uint32_t bandIndexSize = 0;
  std::uint64_t bandIndexChecksum = 0;
  bool rowGroups = false;  // version 3: the bands are in row groups
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnails;

  bool isComplete() const { return (flags & kFlagComplete) != 0; }
  bool isBanded() const { return bandIndexSize != 0; }
  std::uint16_t version() const {
    return !isBanded() ? kVersion : rowGroups ? kRowGroupVersion : kBandedVersion;
  }
  // Copies the description's type, id, geometry and sizes into the header.
  void describe(const iface::quoni::BitmapInfo& info);
  // Copies the header's type, geometry and sizes into the description (id and RIP unit stay).
  void fill(iface::quoni::BitmapInfo& info) const;
  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

using HeaderBlock = std::array<std::uint8_t, kHeaderSize>;

// Encodes the header, with its checksum, into a header block.
HeaderBlock EncodeHeader(const FileHeader& header);

// Why a header block does not decode.
enum class HeaderError { NONE, MAGIC, VERSION, CHECKSUM, FIELDS };
std::string ToString(HeaderError error);

// Decodes a header block; the error says why it is not a header of this layout. Every field is
// checked against the layout's bounds (types, sizes, thumbnail count and extents), so a decoded
// header never asks for an allocation or a read outside the file's regions.
struct DecodedHeader {
  std::optional<FileHeader> header;
  HeaderError error = HeaderError::NONE;
};
DecodedHeader DecodeHeader(const std::uint8_t* block, std::size_t length);

// Reads only the magic, version and type fields, without the checksum: the type a damaged file
// claims, if it claims a known one.
std::optional<iface::quoni::BitmapType> PeekType(const std::uint8_t* block, std::size_t length);

// XXH3-64 checksums, one shot and streaming.
std::uint64_t Checksum(const void* data, std::size_t length);
// The seed of a stored stream's checksum binds the stream to its type and data size, so a stream
// described as another type or size fails its checksum: (type << 32) | (uint32) size.
std::uint64_t StreamSeed(iface::quoni::BitmapType type, int size);
class StreamChecksum {
 public:
  explicit StreamChecksum(std::uint64_t seed = 0);
  ~StreamChecksum();
  StreamChecksum(const StreamChecksum&) = delete;
  StreamChecksum& operator=(const StreamChecksum&) = delete;
  void update(const void* data, std::size_t length);
  std::uint64_t digest() const;

 private:
  void* state_;
};

}  // namespace kestrin::dovrel::quon::layout
