/*
 * Turns a FileHeader into the fixed block of bytes at the start of a bitmap file and back, and
 * computes the checksums. EncodeHeader puts each field at its offset and the header checksum last.
 * DecodeHeader goes the other way in a strict order: magic, version, checksum, then the range of
 * each field, and it returns a header only when all of them pass. PeekType reads the type alone
 * from a shorter prefix. StreamChecksum hashes data that arrives in pieces.
 */
#include "format/file_layout.h"

#include "format/band_index.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrin::dovrel::quon::layout {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;

namespace {

// Offsets of the fixed fields (README.md of this component).
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kHeaderSizeAt = 12;
constexpr std::size_t kFlagsAt = 16;
constexpr std::size_t kTypeAt = 20;
constexpr std::size_t kBitmapIdAt = 24;
constexpr std::size_t kWidthAt = 28;
constexpr std::size_t kHeightAt = 32;
constexpr std::size_t kSeparationsAt = 36;
constexpr std::size_t kBitsAt = 40;
constexpr std::size_t kResolutionAt = 44;
constexpr std::size_t kSizeAt = 48;
constexpr std::size_t kStoredSizeAt = 52;
constexpr std::size_t kDataOffsetAt = 56;
constexpr std::size_t kDataChecksumAt = 64;
constexpr std::size_t kThumbnailCountAt = 72;
// The band index size and checksum are written for banded headers only; in others they stay zero
// from the cleared block.
constexpr std::size_t kBandIndexSizeAt = 76;
constexpr std::size_t kBandIndexChecksumAt = 80;

// Stores the value low byte first whatever the machine's byte order: a uint32_t of 0x01020304
// becomes 04 03 02 01. Shifting the unsigned form sends a negative number out as its two's
// complement bits.
template <typename T>
void put(std::uint8_t* at, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Reads what put wrote, byte by byte, so the address needs no alignment. Each byte is widened to
// the full type before the shift; left as a promoted int, it could not be shifted by 32 or more
// for the 64-bit fields.
template <typename T>
T get(const std::uint8_t* at) {
  std::make_unsigned_t<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bits |= static_cast<std::make_unsigned_t<T>>(at[i]) << (8 * i);
  }
  return static_cast<T>(bits);
}

// Takes LZ4 as the highest type number, so a type added after it is refused on reading until this
// bound moves.
bool knownType(std::uint32_t type) { return type <= static_cast<std::uint32_t>(BitmapType::LZ4); }

// An entry takes 48 bytes, ending with the 8-byte checksum at offset 40. getThumbnail reads the
// same offsets, so the two must change together.
void putThumbnail(std::uint8_t* at, const ThumbnailFileInfo& t) {
  put<std::int32_t>(at + 0, t.getNumber());
  put<std::int32_t>(at + 4, t.getWidth());
  put<std::int32_t>(at + 8, t.getHeight());
  put<std::int32_t>(at + 12, t.getSeparations());
  put<std::int32_t>(at + 16, t.getBitsPerSample());
  put<std::uint32_t>(at + 20, static_cast<std::uint32_t>(t.getType()));
  put<std::int64_t>(at + 24, t.getOffset());
  put<std::int32_t>(at + 32, t.getStoredSize());
  put<std::int32_t>(at + 36, t.getSize());
  put<std::uint64_t>(at + 40, t.getChecksum());
}

std::optional<ThumbnailFileInfo> getThumbnail(const std::uint8_t* at) {
  ThumbnailFileInfo t;
  t.setNumber(get<std::int32_t>(at + 0));
  t.setWidth(get<std::int32_t>(at + 4));
  t.setHeight(get<std::int32_t>(at + 8));
  t.setSeparations(get<std::int32_t>(at + 12));
  t.setBitsPerSample(get<std::int32_t>(at + 16));
  auto type = get<std::uint32_t>(at + 20);
  t.setOffset(get<std::int64_t>(at + 24));
  t.setStoredSize(get<std::int32_t>(at + 32));
  t.setSize(get<std::int32_t>(at + 36));
  t.setChecksum(get<std::uint64_t>(at + 40));
  // The image has to lie wholly between the header and the page data. The stored size is
  // subtracted from kDataOffset instead of added to the offset, because a huge offset read from
  // the file could overflow the sum.
  bool sane = knownType(type) && t.getNumber() >= 0 && t.getWidth() >= 0 && t.getHeight() >= 0 &&
              t.getSeparations() >= 1 && t.getBitsPerSample() >= 1 && t.getStoredSize() >= 0 &&
              t.getSize() >= 0 && t.getOffset() >= static_cast<std::int64_t>(kHeaderSize) &&
              t.getOffset() <= static_cast<std::int64_t>(kDataOffset) - t.getStoredSize();
  // The number becomes a BitmapType only after this check, so no unknown type leaves the function.
  if (!sane) return std::nullopt;
  t.setType(static_cast<BitmapType>(type));
  return t;
}

bool saneFields(const FileHeader& h) {
  return h.width >= 0 && h.height >= 0 && h.separations >= 1 && h.bitsPerSample >= 1 &&
         h.bitsPerSample <= 32 && h.resolution >= 0 && h.size >= 0 && h.storedSize >= 0 &&
         h.dataOffset == kDataOffset;
}

// A band index fits its stream and has room for one band at least; only compressed types band.
bool saneBandIndex(const FileHeader& h, std::uint32_t type) {
  const std::uint32_t size = h.bandIndexSize;
  const std::size_t entry = h.rowGroups ? kRowGroupEntrySize : kBandEntrySize;
  // The lower bound must come before the subtraction: size is unsigned and would wrap round if it
  // were below kBandIndexFixedSize. A negative storedSize fails the last comparison, so this may
  // run before saneFields.
  return type != static_cast<std::uint32_t>(BitmapType::RAW) &&
         size >= BandIndex::BandIndexSize(1, h.rowGroups) &&
         size <= BandIndex::BandIndexSize(kMaxBands, h.rowGroups) &&
         (size - kBandIndexFixedSize) % entry == 0 &&
         static_cast<std::int64_t>(size) <= h.storedSize;
}

bool knownVersion(std::uint16_t version) {
  return version == kVersion || version == kBandedVersion || version == kRowGroupVersion;
}

}  // namespace

// Takes over only what BitmapInfo knows. The flags, data offset, checksums, band index fields and
// thumbnails keep their values and have to be set separately.
void FileHeader::describe(const BitmapInfo& info) {
  type = info.getType();
  bitmapId = info.getBitmapId();
  width = info.getWidth();
  height = info.getHeight();
  separations = info.getSeparations();
  bitsPerSample = info.getBitsPerSample();
  resolution = info.getResolution();
  size = info.getSize();
  storedSize = info.getSizeCompressed();
}

// Gives back what describe took except the bitmap id, which info keeps as it was.
void FileHeader::fill(BitmapInfo& info) const {
  info.setType(type);
  info.setWidth(width);
  info.setHeight(height);
  info.setSeparations(separations);
  info.setBitsPerSample(bitsPerSample);
  info.setResolution(resolution);
  info.setSize(size);
  info.setSizeCompressed(storedSize);
}

HeaderBlock EncodeHeader(const FileHeader& h) {
  // Cleared first, so bytes that no field covers are zero and equal headers encode to equal blocks
  // with equal checksums.
  HeaderBlock block{};
  std::uint8_t* b = block.data();
  std::copy(kMagic.begin(), kMagic.end(), b);
  put<std::uint16_t>(b + kVersionAt, h.version());
  put<std::uint32_t>(b + kHeaderSizeAt, static_cast<std::uint32_t>(kHeaderSize));
  put<std::uint32_t>(b + kFlagsAt, h.flags);
  put<std::uint32_t>(b + kTypeAt, static_cast<std::uint32_t>(h.type));
  put<std::int32_t>(b + kBitmapIdAt, h.bitmapId);
  put<std::int32_t>(b + kWidthAt, h.width);
  put<std::int32_t>(b + kHeightAt, h.height);
  put<std::int32_t>(b + kSeparationsAt, h.separations);
  put<std::int32_t>(b + kBitsAt, h.bitsPerSample);
  put<std::int32_t>(b + kResolutionAt, h.resolution);
  put<std::int32_t>(b + kSizeAt, h.size);
  put<std::int32_t>(b + kStoredSizeAt, h.storedSize);
  put<std::int64_t>(b + kDataOffsetAt, h.dataOffset);
  put<std::uint64_t>(b + kDataChecksumAt, h.dataChecksum);
  if (h.isBanded()) {
    put<std::uint32_t>(b + kBandIndexSizeAt, h.bandIndexSize);
    put<std::uint64_t>(b + kBandIndexChecksumAt, h.bandIndexChecksum);
  }
  // At most kMaxThumbnails entries are written, and the count stored is the number written;
  // DecodeHeader refuses a larger count.
  std::size_t count = std::min(h.thumbnails.size(), kMaxThumbnails);
  put<std::uint32_t>(b + kThumbnailCountAt, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    putThumbnail(b + kThumbnailTableOffset + i * kThumbnailEntrySize, h.thumbnails[i]);
  }
  // Has to be the last write: it covers every byte before kHeaderChecksumOffset, so a field put
  // there later would make DecodeHeader report a checksum mismatch.
  put<std::uint64_t>(b + kHeaderChecksumOffset, Checksum(b, kHeaderChecksumOffset));
  return block;
}

std::string ToString(HeaderError error) {
  switch (error) {
    case HeaderError::NONE:
      return "no error";
    case HeaderError::MAGIC:
      return "not a bitmap file (wrong magic)";
    case HeaderError::VERSION:
      return "unsupported layout version";
    case HeaderError::CHECKSUM:
      return "header checksum mismatch";
    case HeaderError::FIELDS:
      return "header fields out of bounds";
  }
  return "unknown header error";
}

DecodedHeader DecodeHeader(const std::uint8_t* b, std::size_t length) {
  // The length test comes first and keeps the fixed-offset reads below inside the buffer. Input
  // that is too short is reported as MAGIC, like a foreign file.
  if (length < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), b)) {
    return {std::nullopt, HeaderError::MAGIC};
  }
  const auto version = get<std::uint16_t>(b + kVersionAt);
  // Checked before the checksum, so that a file of another layout is reported as unsupported and
  // not as damaged.
  if (!knownVersion(version) || get<std::uint32_t>(b + kHeaderSizeAt) != kHeaderSize) {
    return {std::nullopt, HeaderError::VERSION};
  }
  if (get<std::uint64_t>(b + kHeaderChecksumOffset) != Checksum(b, kHeaderChecksumOffset)) {
    return {std::nullopt, HeaderError::CHECKSUM};
  }
  FileHeader h;
  h.flags = get<std::uint32_t>(b + kFlagsAt);
  auto type = get<std::uint32_t>(b + kTypeAt);
  h.bitmapId = get<std::int32_t>(b + kBitmapIdAt);
  h.width = get<std::int32_t>(b + kWidthAt);
  h.height = get<std::int32_t>(b + kHeightAt);
  h.separations = get<std::int32_t>(b + kSeparationsAt);
  h.bitsPerSample = get<std::int32_t>(b + kBitsAt);
  h.resolution = get<std::int32_t>(b + kResolutionAt);
  h.size = get<std::int32_t>(b + kSizeAt);
  h.storedSize = get<std::int32_t>(b + kStoredSizeAt);
  h.dataOffset = get<std::int64_t>(b + kDataOffsetAt);
  h.dataChecksum = get<std::uint64_t>(b + kDataChecksumAt);
  auto count = get<std::uint32_t>(b + kThumbnailCountAt);
  if (version != kVersion) {  // version 1 left these bytes reserved
    h.rowGroups = version == kRowGroupVersion;
    h.bandIndexSize = get<std::uint32_t>(b + kBandIndexSizeAt);
    h.bandIndexChecksum = get<std::uint64_t>(b + kBandIndexChecksumAt);
    // The raw number is passed because h.type is not set yet. An unknown type can get through
    // here, as it differs from RAW, but the next check refuses it.
    if (!saneBandIndex(h, type)) return {std::nullopt, HeaderError::FIELDS};
  }
  // The bound on count also keeps the loop below inside the thumbnail table.
  if (!knownType(type) || !saneFields(h) || count > kMaxThumbnails) {
    return {std::nullopt, HeaderError::FIELDS};
  }
  h.type = static_cast<BitmapType>(type);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto thumbnail = getThumbnail(b + kThumbnailTableOffset + i * kThumbnailEntrySize);
    // One bad entry rejects the whole header; no shortened thumbnail list is returned.
    if (!thumbnail) return {std::nullopt, HeaderError::FIELDS};
    h.thumbnails.push_back(*thumbnail);
  }
  return {std::move(h), HeaderError::NONE};
}

// Needs only the first 24 bytes (kTypeAt + 4), so a short read is enough. The header checksum is
// not verified here: the result is what the bytes say, while DecodeHeader also detects a damaged
// header.
std::optional<BitmapType> PeekType(const std::uint8_t* b, std::size_t length) {
  if (length < kTypeAt + 4 || !std::equal(kMagic.begin(), kMagic.end(), b)) return std::nullopt;
  if (!knownVersion(get<std::uint16_t>(b + kVersionAt))) return std::nullopt;
  auto type = get<std::uint32_t>(b + kTypeAt);
  if (!knownType(type)) return std::nullopt;
  return static_cast<BitmapType>(type);
}

std::uint64_t Checksum(const void* data, std::size_t length) { return XXH3_64bits(data, length); }

// Puts the type in the upper 32 bits and the size in the lower: type number 1 with size 4096 gives
// 0x100001000. The cast to uint32_t stops a negative size from extending its sign over the type.
std::uint64_t StreamSeed(BitmapType type, int size) {
  return (static_cast<std::uint64_t>(type) << 32) | static_cast<std::uint32_t>(size);
}

StreamChecksum::StreamChecksum(std::uint64_t seed) : state_(XXH3_createState()) {
  // Throwing here skips the destructor, which is fine as there is no state to free.
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset_withSeed(static_cast<XXH3_state_t*>(state_), seed);
}

StreamChecksum::~StreamChecksum() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void StreamChecksum::update(const void* data, std::size_t length) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, length);
}

// Leaves the state unchanged, so more data may be added afterwards and a later digest covers all
// of it.
std::uint64_t StreamChecksum::digest() const {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

}  // namespace kestrin::dovrel::quon::layout
