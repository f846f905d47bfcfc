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

DecodedBandIndex Fail(std::string cause) { return {std::nullopt, "band index " + cause}; }

}  // namespace

std::vector<PlacedBand> BandIndex::placed() const {
  std::vector<PlacedBand> result;
  result.reserve(bands.size());
  std::int64_t data = 0, stored = 0;
  for (const Band& band : bands) {
    result.push_back({band, data, stored});
    data += band.dataSize;
    stored += band.storedSize;
  }
  return result;
}

std::vector<std::uint8_t> EncodeBandIndex(const BandIndex& index) {
  const std::size_t size = index.encodedSize();
  std::vector<std::uint8_t> bytes(size, 0);
  std::uint8_t* b = bytes.data();
  put32(b, kBandIndexMagic);
  put32(b + 4, static_cast<std::uint32_t>(size - 8));
  put32(b + 8, static_cast<std::uint32_t>(index.bands.size()));
  for (std::size_t i = 0; i < index.bands.size(); ++i) {
    std::uint8_t* entry = b + 16 + i * kBandEntrySize;
    put32(entry, index.bands[i].dataSize);
    put32(entry + 4, index.bands[i].storedSize);
    put64(entry + 8, index.bands[i].checksum);
  }
  put32(b + size - kBandFooterSize, static_cast<std::uint32_t>(size));
  std::memcpy(b + size - 4, kTag, sizeof kTag);
  return bytes;
}

std::uint32_t BandIndexSizeInFooter(const std::uint8_t* footer) {
  if (std::memcmp(footer + 4, kTag, sizeof kTag) != 0) return 0;
  return get32(footer);
}

DecodedBandIndex DecodeBandIndex(const std::uint8_t* b, std::size_t length, std::int64_t dataSize,
                                 std::int64_t storedSize) {
  if (length < BandIndex::BandIndexSize(1) ||
      (length - kBandIndexFixedSize) % kBandEntrySize != 0 ||
      static_cast<std::int64_t>(length) > storedSize) {
    return Fail("of " + std::to_string(length) + " bytes does not fit a stream of " +
                std::to_string(storedSize));
  }
  if (get32(b) != kBandIndexMagic || get32(b + 4) != length - 8 ||
      BandIndexSizeInFooter(b + length - kBandFooterSize) != length) {
    return Fail("has no frame of its own (magic, size or footer)");
  }
  const std::size_t count = get32(b + 8);
  if (count > kMaxBands || BandIndex::BandIndexSize(count) != length || get32(b + 12) != 0) {
    return Fail("counts " + std::to_string(count) + " bands in " + std::to_string(length) +
                " bytes");
  }
  BandIndex index;
  index.bands.resize(count);
  std::int64_t data = 0, stored = static_cast<std::int64_t>(length);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = b + 16 + i * kBandEntrySize;
    Band& band = index.bands[i];
    band.dataSize = get32(entry);
    band.storedSize = get32(entry + 4);
    band.checksum = get64(entry + 8);
    if (band.dataSize == 0 || band.storedSize == 0) {
      return Fail("band " + std::to_string(i) + " is empty");
    }
    data += band.dataSize;
    stored += band.storedSize;
    if (data > dataSize || stored > storedSize) break;
  }
  if (data != dataSize || stored != storedSize) {
    return Fail("does not account for the " + std::to_string(dataSize) + " bytes of data in " +
                std::to_string(storedSize) + " bytes of stream");
  }
  return {std::move(index), ""};
}

}  // namespace kestrin::dovrel::quon::layout
