#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quoni/bitmap_info.h"

namespace kestrin::dovrel::quon::layout {

// The band index of a banded stored stream (README.md of the format component documents it byte
// for byte). A banded stream is a sequence of independent frames of the type's codec, one per
// band, followed by the index: a skippable frame, which the standard zstd and LZ4 decoders pass
// over, so the stream still decodes as one.
//
//   0           u32  skippable frame magic kBandIndexMagic
//   4           u32  bytes of the frame after this field (index size - 8)
//   8           u32  band count n
//   12          u32  band order: 0 planar (layout version 2), 1 row groups (layout version 3)
//   16 + e i    entry of band i, e bytes: u32 data bytes, u32 stored bytes of its frame, u64
//                    XXH3-64 (seed 0) of its frame; in row groups (e = 24) also u32 form
//                    (0 planar, 1 interleaved) and u32 reserved, 0 (planar order: e = 16)
//   16 + e n    u32  index size, again (the footer: a stream's last 8 bytes find the index)
//   20 + e n    4    tag "QBND"
//
// The bands' frames lie one after the other from the stream's start: band i's frame starts
// where band i - 1's ends. Where a band's data lies in the planar page:
//   planar order: each band is a run of the planar data, band i's starting where band i - 1's
//     ends (a run of whole rows of one separation, or of bytes for data without a geometry);
//   row groups: the page's rows are cut into groups, from the top; a group is either one
//     INTERLEAVED band (its rows of every separation, sample by sample: for each sample of a
//     row, the separations in turn) or one PLANAR band per separation (the group's rows of that
//     separation). The bands follow planar order: every group of separation 0 from the top, an
//     interleaved group's band in its place; then the planar groups of separation 1, of the
//     same rows, and so on. So row groups without an interleaved one are in planar order. Only a
//     page with a geometry (PlaneLayout) has row groups.

inline constexpr std::uint32_t kBandIndexMagic = 0x184D2A5B;
inline constexpr std::size_t kBandIndexFixedSize = 24;
inline constexpr std::size_t kBandEntrySize = 16;
inline constexpr std::size_t kRowGroupEntrySize = 24;
inline constexpr std::size_t kBandFooterSize = 8;
inline constexpr std::size_t kMaxBands = std::size_t{1} << 16;

// The planes of a page as row groups need them: `separations` planes of `height` lines of
// lineBytes bytes each, one after the other; an interleaved band interleaves samples of
// sampleBytes bytes (the bits per sample in whole bytes, or single bytes of packed samples).
struct PlaneLayout {
  int separations = 1;
  std::int64_t height = 0;
  std::int64_t lineBytes = 0;
  int sampleBytes = 1;

  std::int64_t planeBytes() const { return height * lineBytes; }
  // The layout of a description whose geometry gives its data size; none otherwise.
  static std::optional<PlaneLayout> Of(const iface::quoni::BitmapInfo& info);
  friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};

enum class BandForm : std::uint32_t { PLANAR = 0, INTERLEAVED = 1 };

struct Band {
  std::uint32_t dataSize = 0;
  std::uint32_t storedSize = 0;
  std::uint64_t checksum = 0;
  BandForm form = BandForm::PLANAR;
  friend bool operator==(const Band&, const Band&) = default;
};

// A band with where it lies: in the stored stream, and in the planar data. A planar band's data
// is [dataOffset, dataOffset + dataSize); an interleaved band's rows [firstRow, firstRow + rows)
// lie at s * planeBytes + dataOffset in each separation s (dataOffset = firstRow * lineBytes).
struct PlacedBand {
  Band band;
  std::int64_t dataOffset = 0;
  std::int64_t storedOffset = 0;
  std::int64_t firstRow = 0;  // row groups only
  std::int64_t rows = 0;
};

// The decoded index. A value. The bands of row groups need the page's layout to be placed.
struct BandIndex {
  std::vector<Band> bands;
  bool rowGroups = false;
  std::optional<PlaneLayout> layout;  // set for row groups

  std::size_t encodedSize() const { return BandIndexSize(bands.size(), rowGroups); }
  // The bands with their offsets, in stream order.
  std::vector<PlacedBand> placed() const;
  static std::size_t BandIndexSize(std::size_t bands, bool rowGroups = false) {
    return kBandIndexFixedSize + (rowGroups ? kRowGroupEntrySize : kBandEntrySize) * bands;
  }
};

std::vector<std::uint8_t> EncodeBandIndex(const BandIndex& index);

// The index size that a stream's last kBandFooterSize bytes name, or 0 when they are no footer.
std::uint32_t BandIndexSizeInFooter(const std::uint8_t* footer);

// Whether an index of `size` bytes has a shape the layout allows (room for one band at least, at
// most kMaxBands, whole entries of either order).
bool PlausibleBandIndexSize(std::size_t size);

// Decodes an index of `length` bytes that ends a stream of storedSize bytes giving dataSize
// bytes of data, of a page with `layout` (none: data without a geometry). Nothing, with the
// cause, unless it is well formed (magic, frame size, order, count, footer, forms), every band
// has data and a frame, the bands give exactly dataSize bytes, their frames with the index fill
// exactly storedSize bytes, and row groups cover every row of every separation exactly once in
// the order above (whole rows, each planar group with the same rows in every separation). So a
// decoded index never places a band outside the data or the stream.
struct DecodedBandIndex {
  std::optional<BandIndex> index;
  std::string error;
};
DecodedBandIndex DecodeBandIndex(const std::uint8_t* bytes, std::size_t length,
                                 std::int64_t dataSize, std::int64_t storedSize,
                                 const std::optional<PlaneLayout>& layout);

}  // namespace kestrin::dovrel::quon::layout
