/*
 * Turns a band index into bytes and back, and works out where each band lies in the page's data
 * and in the stored stream. A reader that knows only the stream's end takes the size from the
 * footer, tests it with PlausibleBandIndexSize and then hands the whole index to DecodeBandIndex.
 * PlaceRowGroups serves both as the last check of decoding and as the placement in placed(), so
 * the two agree on the order of bands. Numbers are stored low byte first, whatever the machine.
 */
#include "format/band_index.h"

#include <algorithm>
#include <cstring>

namespace kestrin::dovrel::quon::layout {

namespace {

constexpr char kTag[4] = {'Q', 'B', 'N', 'D'};

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{at[i]} << (8 * i);
  return value;
}

std::uint64_t get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  return value;
}

// Causes are worded to follow "band index", as in "band index band 3 is empty".
DecodedBandIndex Fail(std::string cause) { return {std::nullopt, "band index " + cause}; }

std::size_t EntrySize(bool rowGroups) { return rowGroups ? kRowGroupEntrySize : kBandEntrySize; }

// Places the bands of row groups (band_index.h), or says why they cover the page otherwise than
// every row of every separation once, in order.
std::string PlaceRowGroups(const std::vector<Band>& bands, const PlaneLayout& layout,
                           std::vector<PlacedBand>* placed) {
  struct Rows {
    std::int64_t first, count;
  };
  // The runs of rows stored planar in separation 0; each later separation must repeat them in this
  // order.
  std::vector<Rows> planarGroups;
  std::int64_t stored = 0;
  std::size_t i = 0;
  const auto place = [&](const Band& band, std::int64_t plane, const Rows& rows) {
    // DecodeBandIndex passes null to check alone, placed() a list to fill. The stored offset moves
    // on in both cases.
    if (placed != nullptr) {
      placed->push_back({band, plane * layout.planeBytes() + rows.first * layout.lineBytes, stored,
                         rows.first, rows.count});
    }
    stored += band.storedSize;
  };
  // Separation 0: every group, from the top.
  for (std::int64_t row = 0; row < layout.height; ++i) {
    if (i == bands.size()) return "ends at row " + std::to_string(row) + " of separation 0";
    const Band& band = bands[i];
    const bool interleaved = band.form == BandForm::INTERLEAVED;
    // An interleaved band holds its rows for all separations at once. With 1000 bytes a line and 4
    // separations, 40000 bytes are 10 rows interleaved but 40 rows planar.
    const std::int64_t rowBytes = layout.lineBytes * (interleaved ? layout.separations : 1);
    const Rows rows{row, band.dataSize / rowBytes};
    if (band.dataSize % rowBytes != 0 || row + rows.count > layout.height) {
      return "band " + std::to_string(i) + " is no run of whole rows of the page";
    }
    // An interleaved group is complete with this one band, so it must not be expected again in the
    // loop over the other separations.
    if (!interleaved) planarGroups.push_back(rows);
    place(band, 0, rows);
    row += rows.count;
  }
  // The other separations: the planar groups again, of the same rows.
  for (int s = 1; s < layout.separations; ++s) {
    for (const Rows& rows : planarGroups) {
      if (i == bands.size()) return "ends before separation " + std::to_string(s) + " is whole";
      const Band& band = bands[i];
      if (band.form != BandForm::PLANAR || band.dataSize != rows.count * layout.lineBytes) {
        return "band " + std::to_string(i) + " is not rows " + std::to_string(rows.first) + "-" +
               std::to_string(rows.first + rows.count - 1) + " of separation " + std::to_string(s);
      }
      place(band, s, rows);
      ++i;
    }
  }
  if (i != bands.size()) return "has bands beyond the page's rows";
  return {};
}

}  // namespace

std::optional<PlaneLayout> PlaneLayout::Of(const iface::quoni::BitmapInfo& info) {
  // Without a geometry that accounts for exactly the data's size there is no layout, and so no row
  // groups either.
  if (!info.hasGeometry() || info.geometrySize() != info.getSize() || info.getSize() <= 0) {
    return std::nullopt;
  }
  // 16-bit samples give a sampleBytes of 2; samples of less than a byte give 1, so packed data is
  // handled byte by byte.
  const int bits = info.getBitsPerSample();
  return PlaneLayout{info.getSeparations(), info.getHeight(), info.bytesPerLine(),
                     bits % 8 == 0 ? bits / 8 : 1};
}

std::vector<PlacedBand> BandIndex::placed() const {
  std::vector<PlacedBand> result;
  result.reserve(bands.size());
  if (rowGroups) {
    // The returned reason is dropped here, because an index from DecodeBandIndex has passed the
    // same walk. For an index built otherwise, the result ends before the first band that does not
    // fit.
    if (layout) PlaceRowGroups(bands, *layout, &result);
    return result;
  }
  // Without row groups the bands lie back to back in the data and in the stream, and the row
  // fields stay 0. Bands of 100 and 50 data bytes stored in 40 and 30 put the second at data
  // offset 100, stored offset 40.
  std::int64_t data = 0, stored = 0;
  for (const Band& band : bands) {
    result.push_back({band, data, stored, 0, 0});
    data += band.dataSize;
    stored += band.storedSize;
  }
  return result;
}

std::vector<std::uint8_t> EncodeBandIndex(const BandIndex& index) {
  const std::size_t size = index.encodedSize(), entrySize = EntrySize(index.rowGroups);
  // Filled with zeros, so the last word of a row group entry, which DecodeBandIndex requires to be
  // 0, needs no write of its own.
  std::vector<std::uint8_t> bytes(size, 0);
  std::uint8_t* b = bytes.data();
  put32(b, kBandIndexMagic);
  // Counts the bytes after the magic and this field, hence the 8 less; the footer repeats the full
  // size.
  put32(b + 4, static_cast<std::uint32_t>(size - 8));
  put32(b + 8, static_cast<std::uint32_t>(index.bands.size()));
  put32(b + 12, index.rowGroups ? 1 : 0);
  for (std::size_t i = 0; i < index.bands.size(); ++i) {
    std::uint8_t* entry = b + 16 + i * entrySize;
    put32(entry, index.bands[i].dataSize);
    put32(entry + 4, index.bands[i].storedSize);
    put64(entry + 8, index.bands[i].checksum);
    if (index.rowGroups) put32(entry + 16, static_cast<std::uint32_t>(index.bands[i].form));
  }
  put32(b + size - kBandFooterSize, static_cast<std::uint32_t>(size));
  std::memcpy(b + size - 4, kTag, sizeof kTag);
  return bytes;
}

// Needs kBandFooterSize readable bytes. Without the tag it returns 0, which PlausibleBandIndexSize
// turns down, so callers need no separate test.
std::uint32_t BandIndexSizeInFooter(const std::uint8_t* footer) {
  if (std::memcmp(footer + 4, kTag, sizeof kTag) != 0) return 0;
  return get32(footer);
}

bool PlausibleBandIndexSize(std::size_t size) {
  // The lower bound also keeps the subtraction below from wrapping.
  if (size < BandIndex::BandIndexSize(1) || size > BandIndex::BandIndexSize(kMaxBands, true)) {
    return false;
  }
  const std::size_t entries = size - kBandIndexFixedSize;
  // The order word that tells the entry size is not known here, so either size may divide the
  // entries; DecodeBandIndex settles which one it is.
  return entries % kBandEntrySize == 0 || entries % kRowGroupEntrySize == 0;
}

DecodedBandIndex DecodeBandIndex(const std::uint8_t* b, std::size_t length, std::int64_t dataSize,
                                 std::int64_t storedSize,
                                 const std::optional<PlaneLayout>& layout) {
  // This comes first because the reads of the head and the footer below rely on a length that
  // holds at least one band.
  if (!PlausibleBandIndexSize(length) || static_cast<std::int64_t>(length) > storedSize) {
    return Fail("of " + std::to_string(length) + " bytes does not fit a stream of " +
                std::to_string(storedSize));
  }
  if (get32(b) != kBandIndexMagic || get32(b + 4) != length - 8 ||
      BandIndexSizeInFooter(b + length - kBandFooterSize) != length) {
    return Fail("has no frame of its own (magic, size or footer)");
  }
  const std::uint32_t order = get32(b + 12);
  const std::size_t count = get32(b + 8);
  // The count is bounded before it sizes anything, and the exact match with length keeps every
  // entry read below inside the buffer.
  if (order > 1 || count > kMaxBands || BandIndex::BandIndexSize(count, order == 1) != length) {
    return Fail("counts " + std::to_string(count) + " bands of order " + std::to_string(order) +
                " in " + std::to_string(length) + " bytes");
  }
  BandIndex index;
  index.rowGroups = order == 1;
  if (index.rowGroups) {
    if (!layout || layout->planeBytes() * layout->separations != dataSize) {
      return Fail("of row groups, for data without the geometry of a page");
    }
    index.layout = layout;
  }
  index.bands.resize(count);
  const std::size_t entrySize = EntrySize(index.rowGroups);
  // Starts at the index's own length because storedSize covers the bands and the index behind
  // them: bands of 300 and 200 bytes with an index of n bytes need a storedSize of 500 + n.
  std::int64_t data = 0, stored = static_cast<std::int64_t>(length);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = b + 16 + i * entrySize;
    Band& band = index.bands[i];
    band.dataSize = get32(entry);
    band.storedSize = get32(entry + 4);
    band.checksum = get64(entry + 8);
    // With empty bands refused, both sums grow with every entry.
    if (band.dataSize == 0 || band.storedSize == 0) {
      return Fail("band " + std::to_string(i) + " is empty");
    }
    if (index.rowGroups) {
      const std::uint32_t form = get32(entry + 16);
      if (form > 1 || get32(entry + 20) != 0) {
        return Fail("band " + std::to_string(i) + " has an unknown form or reserved word");
      }
      band.form = static_cast<BandForm>(form);
      if (band.form == BandForm::INTERLEAVED && layout->separations < 2) {
        return Fail("band " + std::to_string(i) + " is interleaved in a page of one separation");
      }
    }
    data += band.dataSize;
    stored += band.storedSize;
    // Stops at the first excess, so no later entry adds to the sums; the comparison after the loop
    // then reports it.
    if (data > dataSize || stored > storedSize) break;
  }
  if (data != dataSize || stored != storedSize) {
    return Fail("does not account for the " + std::to_string(dataSize) + " bytes of data in " +
                std::to_string(storedSize) + " bytes of stream");
  }
  if (index.rowGroups) {
    // Matching sums do not prove the order: separations cut into different runs of rows can add up
    // to the same total.
    if (std::string error = PlaceRowGroups(index.bands, *layout, nullptr); !error.empty()) {
      return Fail(error);
    }
  }
  return {std::move(index), ""};
}

}  // namespace kestrin::dovrel::quon::layout
