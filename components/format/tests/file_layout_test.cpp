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

FileHeader RowGroupHeader() {
  FileHeader h = BandedHeader();
  h.rowGroups = true;
  h.bandIndexSize = static_cast<std::uint32_t>(BandIndex::BandIndexSize(20, true));
  return h;
}

TEST(FileLayout, HeaderRoundTripsThroughItsBlock) {
  for (const FileHeader& h : {SampleHeader(), BandedHeader(), RowGroupHeader()}) {
    HeaderBlock block = EncodeHeader(h);
    DecodedHeader decoded = DecodeHeader(block.data(), block.size());
    ASSERT_TRUE(decoded.header) << ToString(decoded.error);
    EXPECT_EQ(*decoded.header, h);
    EXPECT_EQ(PeekType(block.data(), block.size()), BitmapType::LZ4);
    EXPECT_EQ(block[8], h.rowGroups ? 3 : h.isBanded() ? 2 : 1) << "the layout version";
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
      {"version", [](HeaderBlock& b) { b[8] = 4; }, HeaderError::VERSION},
      {"banded version without an index",
       [](HeaderBlock& b) {
         b[8] = 2;  // the version, then fix the checksum
         std::uint64_t sum = Checksum(b.data(), kHeaderChecksumOffset);
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
      {"row-group version without an index",
       [](HeaderBlock& b) {
         b[8] = 3;
         std::uint64_t sum = Checksum(b.data(), kHeaderChecksumOffset);
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
      {"row-group index of entries in planar order", reencoded([](FileHeader& h) {
         h.rowGroups = true;
         h.bandIndexSize = 16 * 5 + 24;
       }),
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
  DecodedBandIndex decoded =
      DecodeBandIndex(bytes.data(), bytes.size(), 2500, stored, std::nullopt);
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
      {"row groups with entries of planar order", patched(12, 1)},
      {"an unknown order", patched(12, 2)},
      {"footer size", patched(16 + 3 * 16, 0)},
      {"footer tag", patched(16 + 3 * 16 + 4, 'X')},
  };
  const std::int64_t stored = 350 + static_cast<std::int64_t>(BandIndex::BandIndexSize(3));
  for (const auto& c : cases) {
    DecodedBandIndex decoded =
        DecodeBandIndex(c.bytes.data(), c.bytes.size(), 2500, stored, std::nullopt);
    EXPECT_FALSE(decoded.index) << c.name;
    EXPECT_NE(decoded.error.find("band index"), std::string::npos) << c.name;
  }
  const Bytes sound = EncodeBandIndex(SampleIndex());
  EXPECT_FALSE(DecodeBandIndex(sound.data(), sound.size() - 16, 2500, stored, std::nullopt).index)
      << "cut";
  EXPECT_FALSE(DecodeBandIndex(sound.data(), sound.size(), 2500, 100, std::nullopt).index)
      << "short stream";
}

// A CMYK page of 10 rows of 100 bytes: rows 0-3 one interleaved band, rows 4-9 a band per
// separation; frames of 50, 60, 70, 80 and 90 bytes.
constexpr PlaneLayout kPage{4, 10, 100, 1};

BandIndex RowGroupIndex() {
  BandIndex index;
  index.rowGroups = true;
  index.bands = {
      {1600, 50, 1, BandForm::INTERLEAVED}, {600, 60, 2}, {600, 70, 3}, {600, 80, 4}, {600, 90, 5}};
  return index;
}

std::int64_t RowGroupStream() {
  return 350 + static_cast<std::int64_t>(BandIndex::BandIndexSize(5, true));
}

TEST(BandIndexLayout, RowGroupsRoundTripAndPlaceEachBandInItsRows) {
  const std::vector<std::uint8_t> bytes = EncodeBandIndex(RowGroupIndex());
  ASSERT_EQ(bytes.size(), BandIndex::BandIndexSize(5, true));
  DecodedBandIndex decoded =
      DecodeBandIndex(bytes.data(), bytes.size(), 4000, RowGroupStream(), kPage);
  ASSERT_TRUE(decoded.index) << decoded.error;
  EXPECT_TRUE(decoded.index->rowGroups);
  EXPECT_EQ(decoded.index->bands, RowGroupIndex().bands);
  const std::vector<PlacedBand> placed = decoded.index->placed();
  ASSERT_EQ(placed.size(), 5u);
  EXPECT_EQ(placed[0].dataOffset, 0);
  EXPECT_EQ(placed[0].rows, 4);
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(placed[1 + s].dataOffset, static_cast<std::int64_t>(s) * 1000 + 400) << s;
    EXPECT_EQ(placed[1 + s].firstRow, 4);
    EXPECT_EQ(placed[1 + s].rows, 6);
  }
  EXPECT_EQ(placed[4].storedOffset, 50 + 60 + 70 + 80);
}

// The forms and the rows of row groups are checked like every other field: an index whose
// groups do not cover each row of each separation exactly once is a damaged one.
TEST(BandIndexLayout, RowGroupsThatDoNotCoverThePageOnceAreRefused) {
  using Bytes = std::vector<std::uint8_t>;
  auto encoded = [](std::function<void(BandIndex&)> change) {
    BandIndex index = RowGroupIndex();
    change(index);
    return EncodeBandIndex(index);
  };
  auto patched = [](std::size_t at, std::uint8_t value) {
    Bytes bytes = EncodeBandIndex(RowGroupIndex());
    bytes[at] = value;
    return bytes;
  };
  const std::size_t form = 16 + 16;  // of band 0, then its reserved word
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<PlaneLayout> layout;
  } cases[] = {
      {"an interleaved band said planar",
       encoded([](BandIndex& i) { i.bands[0].form = BandForm::PLANAR; }), kPage},
      {"a planar band said interleaved",
       encoded([](BandIndex& i) { i.bands[2].form = BandForm::INTERLEAVED; }), kPage},
      {"a group's bands of other heights", encoded([](BandIndex& i) {
         i.bands[1].dataSize = 500;
         i.bands[2].dataSize = 700;
       }),
       kPage},
      {"an interleaved band of part of a row", encoded([](BandIndex& i) {
         i.bands[0].dataSize = 1500;
         for (int s = 1; s <= 4; ++s) i.bands[s].dataSize = 625;
       }),
       kPage},
      {"rows beyond the page", encoded([](BandIndex& i) {
         i.bands.pop_back();
         i.bands[3].storedSize += 90;  // the frames still fill the stream
         for (int s = 1; s <= 3; ++s) i.bands[s].dataSize = 800;
       }),
       kPage},
      {"an unknown form", patched(form, 2), kPage},
      {"a reserved word set", patched(form + 4, 1), kPage},
      {"row groups of data without a geometry", EncodeBandIndex(RowGroupIndex()), std::nullopt},
      {"rows of another page", EncodeBandIndex(RowGroupIndex()), PlaneLayout{4, 8, 125, 1}},
      {"an interleaved band of one separation", EncodeBandIndex(RowGroupIndex()),
       PlaneLayout{1, 40, 100, 1}},
  };
  for (const auto& c : cases) {
    DecodedBandIndex decoded =
        DecodeBandIndex(c.bytes.data(), c.bytes.size(), 4000,
                        350 + static_cast<std::int64_t>(c.bytes.size()), c.layout);
    EXPECT_FALSE(decoded.index) << c.name;
    EXPECT_NE(decoded.error.find("band index"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::dovrel::quon::layout
