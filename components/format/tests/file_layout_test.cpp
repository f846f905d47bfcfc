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

// A page stored as one frame: the band fields keep their defaults, which EncodeHeader writes as
// layout version 1. Its one thumbnail lies wholly before the data offset, so the failure cases
// below can start from a header that decodes.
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

// The index size alone turns the sample into a banded header. BandIndexSize counts 24 bytes around
// the entries and 16 per band in planar order, so 68 bands give 24 + 68 * 16 = 1112.
FileHeader BandedHeader() {
  FileHeader h = SampleHeader();
  h.bandIndexSize = static_cast<std::uint32_t>(BandIndex::BandIndexSize(68));
  h.bandIndexChecksum = 0xfedcba9876543210ULL;
  return h;
}

// Row groups need the flag and a size counted with the longer entries of 24 bytes: 24 + 20 * 24 =
// 504. Setting the flag alone would leave a size computed for planar entries.
FileHeader RowGroupHeader() {
  FileHeader h = BandedHeader();
  h.rowGroups = true;
  h.bandIndexSize = static_cast<std::uint32_t>(BandIndex::BandIndexSize(20, true));
  return h;
}

// One sample for each layout version goes through EncodeHeader and DecodeHeader and must come back
// equal in every compared field.
TEST(FileLayout, HeaderRoundTripsThroughItsBlock) {
  for (const FileHeader& h : {SampleHeader(), BandedHeader(), RowGroupHeader()}) {
    HeaderBlock block = EncodeHeader(h);
    DecodedHeader decoded = DecodeHeader(block.data(), block.size());
    ASSERT_TRUE(decoded.header) << ToString(decoded.error);
    EXPECT_EQ(*decoded.header, h);
    // PeekType reads the type from the raw block, without the caller decoding the header first.
    EXPECT_EQ(PeekType(block.data(), block.size()), BitmapType::LZ4);
    // The row-group test comes first because such a header has a band index too: asking isBanded()
    // first would expect 2 where 3 is written.
    EXPECT_EQ(block[8], h.rowGroups ? 3 : h.isBanded() ? 2 : 1) << "the layout version";
  }
  // A stream of one frame keeps the block of a file written before bands: the bytes of the band
  // fields stay zero.
  HeaderBlock block = EncodeHeader(SampleHeader());
  EXPECT_TRUE(std::all_of(block.begin() + 76, block.begin() + 128, [](auto b) { return b == 0; }));
}

// Each case damages one thing in a sound block and names the error expected. The magic and version
// cases leave the checksum stale yet expect their own errors, so those two checks must come before
// the checksum's.
TEST(FileLayout, DecodingNamesWhyABlockIsNoHeader) {
  struct Case {
    const char* name;
    std::function<void(HeaderBlock&)> damage;
    HeaderError error;
  };
  // Changes fields before encoding, so the block carries a matching checksum and decoding gets as
  // far as the field checks. Damaging the bytes directly would end in CHECKSUM instead.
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
         // The checksum is stored low byte first: byte i takes bits 8 * i to 8 * i + 7 of the sum.
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
      {"row-group version without an index",
       [](HeaderBlock& b) {
         // The sample has no band index, so version 3 contradicts a band index size of zero. The
         // checksum is made to match again so that this contradiction is what decoding meets.
         b[8] = 3;
         std::uint64_t sum = Checksum(b.data(), kHeaderChecksumOffset);
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
      {"row-group index of entries in planar order", reencoded([](FileHeader& h) {
         // 104 bytes hold five entries of 16 bytes, but row groups use 24: the 80 bytes left after
         // the fixed 24 are no multiple of that.
         h.rowGroups = true;
         h.bandIndexSize = 16 * 5 + 24;
       }),
       HeaderError::FIELDS},
      {"band index larger than the stream", reencoded([](FileHeader& h) {
         // The index is part of the stored stream, so 16024 bytes of index cannot fit in a stream
         // of 1000.
         h.bandIndexSize = 16 * 1000 + 24;
         h.storedSize = 1000;
       }),
       HeaderError::FIELDS},
      {"band index not of whole entries",
       reencoded([](FileHeader& h) { h.bandIndexSize = 16 * 3 + 25; }), HeaderError::FIELDS},
      {"band index without a band", reencoded([](FileHeader& h) { h.bandIndexSize = 24; }),
       HeaderError::FIELDS},
      {"banded RAW stream", reencoded([](FileHeader& h) {
         // 72 bytes is a well-formed size for three bands, which leaves the RAW type as the only
         // reason to refuse.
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
  // Every case gets a freshly encoded block, so damage never carries over from one case to the
  // next.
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

// The totals matter to the tests below: 1000 + 1000 + 500 = 2500 bytes of data and 100 + 200 + 50
// = 350 bytes of frames. A decoder given other totals must refuse the index.
BandIndex SampleIndex() {
  BandIndex index;
  index.bands = {{1000, 100, 1}, {1000, 200, 2}, {500, 50, 3}};
  return index;
}

TEST(BandIndexLayout, RoundTripsAndPlacesTheBandsOneAfterTheOther) {
  const BandIndex index = SampleIndex();
  const std::vector<std::uint8_t> bytes = EncodeBandIndex(index);
  ASSERT_EQ(bytes.size(), BandIndex::BandIndexSize(3));
  // The stored size covers the frames and the index after them, here 350 + 72 = 422.
  const std::int64_t stored = 350 + static_cast<std::int64_t>(bytes.size());
  DecodedBandIndex decoded =
      DecodeBandIndex(bytes.data(), bytes.size(), 2500, stored, std::nullopt);
  ASSERT_TRUE(decoded.index) << decoded.error;
  EXPECT_EQ(decoded.index->bands, index.bands);
  // Offsets are not stored but summed from the sizes before each band: band 2 starts at 1000 +
  // 1000 in the data and at 100 + 200 in the stream.
  const std::vector<PlacedBand> placed = decoded.index->placed();
  EXPECT_EQ(placed[2].dataOffset, 2000);
  EXPECT_EQ(placed[2].storedOffset, 300);
  // The footer repeats the size of the whole index, so a reader holding just the end of a stream
  // can find where the index starts.
  EXPECT_EQ(BandIndexSizeInFooter(bytes.data() + bytes.size() - kBandFooterSize), bytes.size());
  EXPECT_EQ(BandIndexSizeInFooter(bytes.data()), 0u) << "no footer at the index's start";
}

// An index that lies about its bands is refused, whatever it claims; so a decoded index never
// places a band outside the data or the stream.
TEST(BandIndexLayout, AnIndexThatDoesNotAccountForItsStreamIsRefused) {
  using Bytes = std::vector<std::uint8_t>;
  // For lies told in the band fields: the index is changed first and then encoded, so its framing
  // stays well formed.
  auto encoded = [](std::function<void(BandIndex&)> change) {
    BandIndex index = SampleIndex();
    change(index);
    return EncodeBandIndex(index);
  };
  // For damage to the framing itself: one byte of a sound encoding is overwritten, at an offset
  // counted from the index's start.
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
         // The next band takes over the 1000 bytes, so the total is still 2500 and only the empty
         // band is wrong.
         i.bands[0].dataSize = 0;
         i.bands[1].dataSize = 2000;
       })},
      {"a band without a frame", encoded([](BandIndex& i) {
         // Here too the total holds, 0 + 300 + 50 = 350, so a check of sums alone would let the
         // missing frame through.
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
  // The same sound bytes fail when the call's sizes disagree with them: first without the last 16
  // bytes, and so without the footer, then with a stream of 100 bytes that cannot hold 350 bytes
  // of frames.
  const Bytes sound = EncodeBandIndex(SampleIndex());
  EXPECT_FALSE(DecodeBandIndex(sound.data(), sound.size() - 16, 2500, stored, std::nullopt).index)
      << "cut";
  EXPECT_FALSE(DecodeBandIndex(sound.data(), sound.size(), 2500, 100, std::nullopt).index)
      << "short stream";
}

// A CMYK page of 10 rows of 100 bytes in three row groups: rows 0-3 and 7-9 a band per
// separation, rows 4-6 one interleaved band, in planar order (separation 0's groups, the
// interleaved one in its place, then the planar groups of each other separation); frames of 10,
// 20, ..., 90 bytes.
constexpr PlaneLayout kPage{4, 10, 100, 1};
// The sum of the nine frame sizes, 10 + 20 + ... + 90; the index's own bytes are added where a
// stored size is needed.
constexpr std::int64_t kFrames = 450;

// A planar band of four rows has 4 * 100 = 400 bytes and one of three rows 300, while the
// interleaved band carries its three rows for all four separations: 3 * 100 * 4 = 1200. Together
// they make the page's 4000 bytes.
BandIndex RowGroupIndex() {
  BandIndex index;
  index.rowGroups = true;
  index.bands = {{400, 10, 1}, {1200, 20, 2, BandForm::INTERLEAVED},
                 {300, 30, 3}, {400, 40, 4},
                 {300, 50, 5}, {400, 60, 6},
                 {300, 70, 7}, {400, 80, 8},
                 {300, 90, 9}};
  return index;
}

TEST(BandIndexLayout, RowGroupsRoundTripAndPlaceEachBandInItsRows) {
  const std::vector<std::uint8_t> bytes = EncodeBandIndex(RowGroupIndex());
  ASSERT_EQ(bytes.size(), BandIndex::BandIndexSize(9, true));
  // Row groups are decoded with the page's geometry, since sizes alone do not tell which rows a
  // band covers.
  DecodedBandIndex decoded = DecodeBandIndex(
      bytes.data(), bytes.size(), 4000, kFrames + static_cast<std::int64_t>(bytes.size()), kPage);
  ASSERT_TRUE(decoded.index) << decoded.error;
  EXPECT_TRUE(decoded.index->rowGroups);
  EXPECT_EQ(decoded.index->bands, RowGroupIndex().bands);
  const std::vector<PlacedBand> placed = decoded.index->placed();
  ASSERT_EQ(placed.size(), 9u);
  const struct {
    // Offsets are those of the planar page: separation * 1000 + first row * 100, so separation 1's
    // last group is at 1000 + 700 = 1700. The interleaved band is placed at its rows in separation
    // 0, and the band after it starts 300 bytes on, not 1200.
    std::int64_t dataOffset, firstRow, rows;
  } expected[] = {{0, 0, 4},    {400, 4, 3},  {700, 7, 3},  {1000, 0, 4}, {1700, 7, 3},
                  {2000, 0, 4}, {2700, 7, 3}, {3000, 0, 4}, {3700, 7, 3}};
  for (std::size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(placed[i].dataOffset, expected[i].dataOffset) << i;
    EXPECT_EQ(placed[i].firstRow, expected[i].firstRow) << i;
    EXPECT_EQ(placed[i].rows, expected[i].rows) << i;
  }
  EXPECT_EQ(placed[8].storedOffset, kFrames - 90);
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
  // The index's 16 leading bytes and the 16 bytes of size and checksum fields come before the
  // form.
  const std::size_t form = 16 + 16;  // of band 0, then its reserved word
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<PlaneLayout> layout;
  } cases[] = {
      {"an interleaved band said planar",
       encoded([](BandIndex& i) { i.bands[1].form = BandForm::PLANAR; }), kPage},
      {"a planar band said interleaved",
       encoded([](BandIndex& i) { i.bands[3].form = BandForm::INTERLEAVED; }), kPage},
      {"a group of other rows in another separation", encoded([](BandIndex& i) {
         // Separation 1 still totals 700 bytes, but splits into five and two rows where separation
         // 0 has planar groups of four and three.
         i.bands[3].dataSize = 500;
         i.bands[4].dataSize = 200;
       }),
       kPage},
      {"an interleaved band of part of a row", encoded([](BandIndex& i) {
         // A row of all four separations takes 400 bytes, so 1100 is two rows and three quarters;
         // the next band takes the 100 bytes to keep the total.
         i.bands[1].dataSize = 1100;
         i.bands[2].dataSize = 400;
       }),
       kPage},
      {"rows beyond the page", encoded([](BandIndex& i) {
         // Separation 0 would need 4 + 3 + 4 = 11 rows of a page of 10, while the total stays
         // 4000.
         i.bands[2].dataSize = 400;
         i.bands[4].dataSize = 200;
       }),
       kPage},
      {"a separation without its last group", encoded([](BandIndex& i) {
         // Merging the last two bands keeps both totals, 700 bytes of data and 170 of frames, yet
         // leaves separation 3 with one planar group where the others have two.
         i.bands[7].dataSize += i.bands[8].dataSize;
         i.bands[7].storedSize += i.bands[8].storedSize;
         i.bands.pop_back();
       }),
       kPage},
      {"an unknown form", patched(form, 2), kPage},
      {"a reserved word set", patched(form + 4, 1), kPage},
      {"row groups of data without a geometry", EncodeBandIndex(RowGroupIndex()), std::nullopt},
      {"rows of another page", EncodeBandIndex(RowGroupIndex()), PlaneLayout{4, 8, 125, 1}},
      {"an interleaved band of one separation", EncodeBandIndex(RowGroupIndex()),
       PlaneLayout{1, 40, 100, 1}},
  };
  // The stored size follows each case's own index length, so the case with one band fewer is not
  // refused merely for its length. The two other page layouts also hold 4000 bytes (4 * 8 * 125
  // and 1 * 40 * 100), which leaves the geometry to give them away.
  for (const auto& c : cases) {
    DecodedBandIndex decoded =
        DecodeBandIndex(c.bytes.data(), c.bytes.size(), 4000,
                        kFrames + static_cast<std::int64_t>(c.bytes.size()), c.layout);
    EXPECT_FALSE(decoded.index) << c.name;
    EXPECT_NE(decoded.error.find("band index"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::dovrel::quon::layout
