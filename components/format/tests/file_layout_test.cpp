// The file layout: headers through their block, and why a block is no header; band indexes.
#include "format/file_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "format/band_index.h"

namespace kestrin::dovrel::quon::layout {
namespace {

using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;

FileHeader SampleHeader() {
  FileHeader h;
  h.flags = kFlagComplete;
  h.type = BitmapType::LZ4;
  h.bitmapId = -17;
  h.width = 4960;
  h.height = 7016;
  h.separations = 4;
  h.bitsPerSample = 8;
  h.resolution = 600;
  h.size = 139202560;
  h.storedSize = 1234567;
  h.dataChecksum = 0x0123456789abcdefULL;
  ThumbnailFileInfo t;
  t.setNumber(3);
  t.setWidth(50);
  t.setHeight(70);
  t.setSeparations(4);
  t.setType(BitmapType::LZ4);
  t.setOffset(8192);
  t.setStoredSize(999);
  t.setSize(14000);
  t.setChecksum(42);
  h.thumbnails = {t};
  return h;
}

FileHeader BandedHeader() {
  FileHeader h = SampleHeader();
  h.bandIndexSize = static_cast<std::uint32_t>(BandIndex::BandIndexSize(68));
  h.bandIndexChecksum = 0xfedcba9876543210ULL;
  return h;
}

TEST(FileLayout, HeaderRoundTripsThroughItsBlock) {
  for (const FileHeader& h : {SampleHeader(), BandedHeader()}) {
    HeaderBlock block = EncodeHeader(h);
    DecodedHeader decoded = DecodeHeader(block.data(), block.size());
    ASSERT_TRUE(decoded.header) << ToString(decoded.error);
    EXPECT_EQ(*decoded.header, h);
    EXPECT_EQ(PeekType(block.data(), block.size()), BitmapType::LZ4);
    EXPECT_EQ(block[8], h.isBanded() ? 2 : 1) << "the layout version";
  }
  // A stream of one frame keeps the block of a file written before bands: the bytes of the band
  // fields stay zero.
  HeaderBlock block = EncodeHeader(SampleHeader());
  EXPECT_TRUE(std::all_of(block.begin() + 76, block.begin() + 128, [](auto b) { return b == 0; }));
}

TEST(FileLayout, DecodingNamesWhyABlockIsNoHeader) {
  struct Case {
    const char* name;
    std::function<void(HeaderBlock&)> damage;
    HeaderError error;
  };
  auto reencoded = [](std::function<void(FileHeader&)> change) {
    return [change](HeaderBlock& b) {
      FileHeader h = SampleHeader();
      change(h);
      b = EncodeHeader(h);
    };
  };
  ThumbnailFileInfo outside = SampleHeader().thumbnails[0];
  outside.setOffset(kDataOffset - 10);  // its 999 bytes would reach into the data
  const Case cases[] = {
      {"magic", [](HeaderBlock& b) { b[0] = 0; }, HeaderError::MAGIC},
      {"version", [](HeaderBlock& b) { b[8] = 3; }, HeaderError::VERSION},
      {"banded version without an index",
       [](HeaderBlock& b) {
         b[8] = 2;  // the version, then fix the checksum
         std::uint64_t sum = Checksum(b.data(), kHeaderChecksumOffset);
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
      {"band index larger than the stream", reencoded([](FileHeader& h) {
         h.bandIndexSize = 16 * 1000 + 24;
         h.storedSize = 1000;
       }),
       HeaderError::FIELDS},
      {"band index not of whole entries",
       reencoded([](FileHeader& h) { h.bandIndexSize = 16 * 3 + 25; }), HeaderError::FIELDS},
      {"band index without a band", reencoded([](FileHeader& h) { h.bandIndexSize = 24; }),
       HeaderError::FIELDS},
      {"banded RAW stream", reencoded([](FileHeader& h) {
         h.type = BitmapType::RAW;
         h.bandIndexSize = 16 * 3 + 24;
       }),
       HeaderError::FIELDS},
      {"checksum", [](HeaderBlock& b) { b[100] ^= 1; }, HeaderError::CHECKSUM},
      {"negative size", reencoded([](FileHeader& h) { h.size = -1; }), HeaderError::FIELDS},
      {"data offset", reencoded([](FileHeader& h) { h.dataOffset = 4096; }), HeaderError::FIELDS},
      {"thumbnail outside its area",
       reencoded([outside](FileHeader& h) { h.thumbnails = {outside}; }), HeaderError::FIELDS},
      {"too many thumbnails",
       [](HeaderBlock& b) {
         b[72] = 200;  // count field, then fix the checksum
         std::uint64_t sum = Checksum(b.data(), kHeaderChecksumOffset);
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
  };
  for (const auto& c : cases) {
    HeaderBlock block = EncodeHeader(SampleHeader());
    c.damage(block);
    DecodedHeader decoded = DecodeHeader(block.data(), block.size());
    EXPECT_FALSE(decoded.header) << c.name;
    EXPECT_EQ(decoded.error, c.error) << c.name;
  }
  HeaderBlock block = EncodeHeader(SampleHeader());
  EXPECT_FALSE(DecodeHeader(block.data(), kHeaderSize - 1).header) << "short block";
}

BandIndex SampleIndex() {
  BandIndex index;
  index.bands = {{1000, 100, 1}, {1000, 200, 2}, {500, 50, 3}};
  return index;
}

TEST(BandIndexLayout, RoundTripsAndPlacesTheBandsOneAfterTheOther) {
  const BandIndex index = SampleIndex();
  const std::vector<std::uint8_t> bytes = EncodeBandIndex(index);
  ASSERT_EQ(bytes.size(), BandIndex::BandIndexSize(3));
  const std::int64_t stored = 350 + static_cast<std::int64_t>(bytes.size());
  DecodedBandIndex decoded = DecodeBandIndex(bytes.data(), bytes.size(), 2500, stored);
  ASSERT_TRUE(decoded.index) << decoded.error;
  EXPECT_EQ(decoded.index->bands, index.bands);
  const std::vector<PlacedBand> placed = decoded.index->placed();
  EXPECT_EQ(placed[2].dataOffset, 2000);
  EXPECT_EQ(placed[2].storedOffset, 300);
  EXPECT_EQ(BandIndexSizeInFooter(bytes.data() + bytes.size() - kBandFooterSize), bytes.size());
  EXPECT_EQ(BandIndexSizeInFooter(bytes.data()), 0u) << "no footer at the index's start";
}

// An index that lies about its bands is refused, whatever it claims; so a decoded index never
// places a band outside the data or the stream.
TEST(BandIndexLayout, AnIndexThatDoesNotAccountForItsStreamIsRefused) {
  using Bytes = std::vector<std::uint8_t>;
  auto encoded = [](std::function<void(BandIndex&)> change) {
    BandIndex index = SampleIndex();
    change(index);
    return EncodeBandIndex(index);
  };
  auto patched = [](std::size_t at, std::uint8_t value) {
    Bytes bytes = EncodeBandIndex(SampleIndex());
    bytes[at] = value;
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"more data than the page", encoded([](BandIndex& i) { i.bands[0].dataSize += 1; })},
      {"less data than the page", encoded([](BandIndex& i) { i.bands[2].dataSize -= 1; })},
      {"frames beyond the stream", encoded([](BandIndex& i) { i.bands[1].storedSize += 1; })},
      {"a band without data", encoded([](BandIndex& i) {
         i.bands[0].dataSize = 0;
         i.bands[1].dataSize = 2000;
       })},
      {"a band without a frame", encoded([](BandIndex& i) {
         i.bands[0].storedSize = 0;
         i.bands[1].storedSize = 300;
       })},
      {"a data size that wraps", encoded([](BandIndex& i) {
         i.bands[0].dataSize = 0xffffffffu;
         i.bands[1].dataSize = 2501;
       })},
      {"magic", patched(0, 0x50)},
      {"frame size", patched(4, 0)},
      {"count", patched(8, 4)},
      {"reserved", patched(12, 1)},
      {"footer size", patched(16 + 3 * 16, 0)},
      {"footer tag", patched(16 + 3 * 16 + 4, 'X')},
  };
  const std::int64_t stored = 350 + static_cast<std::int64_t>(BandIndex::BandIndexSize(3));
  for (const auto& c : cases) {
    DecodedBandIndex decoded = DecodeBandIndex(c.bytes.data(), c.bytes.size(), 2500, stored);
    EXPECT_FALSE(decoded.index) << c.name;
    EXPECT_NE(decoded.error.find("band index"), std::string::npos) << c.name;
  }
  const Bytes sound = EncodeBandIndex(SampleIndex());
  EXPECT_FALSE(DecodeBandIndex(sound.data(), sound.size() - 16, 2500, stored).index) << "cut";
  EXPECT_FALSE(DecodeBandIndex(sound.data(), sound.size(), 2500, 100).index) << "short stream";
}

}  // namespace
}  // namespace kestrin::dovrel::quon::layout
