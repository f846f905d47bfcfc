#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::layout {

// The band index of a banded stored stream (layout version 2; README.md of the format component
// documents it byte for byte). A banded stream is a sequence of independent frames of the type's
// codec, one per band (a run of whole rows of one separation, or of bytes for data without a
// geometry), in the order of the planar data, followed by the index: a skippable frame, which
// the standard zstd and LZ4 decoders pass over, so the stream still decodes as one.
//
//   0           u32  skippable frame magic kBandIndexMagic
//   4           u32  bytes of the frame after this field (index size - 8)
//   8           u32  band count n
//   12          u32  reserved, 0
//   16 + 16 i   u32  data bytes of band i, u32 stored bytes of its frame, u64 XXH3-64 (seed 0)
//                    of its frame
//   16 + 16 n   u32  index size, again (the footer: a stream's last 8 bytes find the index)
//   20 + 16 n   4    tag "QBND"
//
// The bands' frames lie one after the other from the stream's start: band i's frame starts
// where band i - 1's ends.

inline constexpr std::uint32_t kBandIndexMagic = 0x184D2A5B;
inline constexpr std::size_t kBandIndexFixedSize = 24;
inline constexpr std::size_t kBandEntrySize = 16;
inline constexpr std::size_t kBandFooterSize = 8;
inline constexpr std::size_t kMaxBands = std::size_t{1} << 16;

struct Band {
  std::uint32_t dataSize = 0;
  std::uint32_t storedSize = 0;
  std::uint64_t checksum = 0;
  friend bool operator==(const Band&, const Band&) = default;
};

// A band with where it lies: in the planar data, and in the stored stream.
struct PlacedBand {
  Band band;
  std::int64_t dataOffset = 0;
  std::int64_t storedOffset = 0;
};

// The decoded index. A value.
struct BandIndex {
  std::vector<Band> bands;

  std::size_t encodedSize() const { return BandIndexSize(bands.size()); }
  // The bands with their offsets, in stream order.
  std::vector<PlacedBand> placed() const;
  static std::size_t BandIndexSize(std::size_t bands) {
    return kBandIndexFixedSize + kBandEntrySize * bands;
  }
};

std::vector<std::uint8_t> EncodeBandIndex(const BandIndex& index);

// The index size that a stream's last kBandFooterSize bytes name, or 0 when they are no footer.
std::uint32_t BandIndexSizeInFooter(const std::uint8_t* footer);

// Decodes an index of `length` bytes that ends a stream of storedSize bytes giving dataSize
// bytes of data. Nothing, with the cause, unless it is well formed (magic, frame size, count,
// footer), every band has data and a frame, the bands give exactly dataSize bytes and their
// frames with the index fill exactly storedSize bytes. So a decoded index never places a band
// outside the data or the stream.
struct DecodedBandIndex {
  std::optional<BandIndex> index;
  std::string error;
};
DecodedBandIndex DecodeBandIndex(const std::uint8_t* bytes, std::size_t length,
                                 std::int64_t dataSize, std::int64_t storedSize);

}  // namespace kestrin::dovrel::quon::layout
