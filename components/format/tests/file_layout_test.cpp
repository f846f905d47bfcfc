// The file layout: headers through their block, and why a block is no header.
#include "format/file_layout.h"

#include <gtest/gtest.h>

namespace kestrin::dovrel::quon::layout {
namespace {

using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;

// These values pass the field checks of DecodeHeader, so a test that changes one of them knows
// what caused the error. The negative id and the eight different checksum bytes would reveal a
// lost sign or misplaced bytes.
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

TEST(FileLayout, HeaderRoundTripsThroughItsBlock) {
  FileHeader h = SampleHeader();
  HeaderBlock block = EncodeHeader(h);
  DecodedHeader decoded = DecodeHeader(block.data(), block.size());
  ASSERT_TRUE(decoded.header) << ToString(decoded.error);
  EXPECT_EQ(*decoded.header, h);
  EXPECT_EQ(PeekType(block.data(), block.size()), BitmapType::LZ4);
}

TEST(FileLayout, DecodingNamesWhyABlockIsNoHeader) {
  struct Case {
    const char* name;
    std::function<void(HeaderBlock&)> damage;
    HeaderError error;
  };
  // Encoding after the change gives a matching checksum, so decoding gets as far as the field
  // checks. The inner lambda holds its own copy of change because it outlives this call.
  auto reencoded = [](std::function<void(FileHeader&)> change) {
    return [change](HeaderBlock& b) {
      FileHeader h = SampleHeader();
      change(h);
      b = EncodeHeader(h);
    };
  };
  ThumbnailFileInfo outside = SampleHeader().thumbnails[0];
  outside.setOffset(kDataOffset - 10);  // its 999 bytes would reach into the data
  // Damaging the magic or version also makes the checksum stale, yet their own errors are
  // expected, so both must be checked before the checksum.
  const Case cases[] = {
      {"magic", [](HeaderBlock& b) { b[0] = 0; }, HeaderError::MAGIC},
      {"version", [](HeaderBlock& b) { b[8] = 2; }, HeaderError::VERSION},
      {"checksum", [](HeaderBlock& b) { b[100] ^= 1; }, HeaderError::CHECKSUM},
      {"negative size", reencoded([](FileHeader& h) { h.size = -1; }), HeaderError::FIELDS},
      {"data offset", reencoded([](FileHeader& h) { h.dataOffset = 4096; }), HeaderError::FIELDS},
      {"thumbnail outside its area",
       reencoded([outside](FileHeader& h) { h.thumbnails = {outside}; }), HeaderError::FIELDS},
      {"too many thumbnails",
       [](HeaderBlock& b) {
         b[72] = 200;  // count field, then fix the checksum
         std::uint64_t sum = Checksum(b.data(), kHeaderChecksumOffset);
         // The checksum is stored lowest byte first: a sum of 0x0102 would put 0x02 in the first
         // byte and 0x01 in the second.
         for (int i = 0; i < 8; ++i)
           b[kHeaderChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       },
       HeaderError::FIELDS},
  };
  for (const auto& c : cases) {
    // A fresh block for each case keeps one damage from hiding another.
    HeaderBlock block = EncodeHeader(SampleHeader());
    c.damage(block);
    DecodedHeader decoded = DecodeHeader(block.data(), block.size());
    EXPECT_FALSE(decoded.header) << c.name;
    EXPECT_EQ(decoded.error, c.error) << c.name;
  }
  // The content is sound here; only the length passed is one byte too small.
  HeaderBlock block = EncodeHeader(SampleHeader());
  EXPECT_FALSE(DecodeHeader(block.data(), kHeaderSize - 1).header) << "short block";
}

}  // namespace
}  // namespace kestrin::dovrel::quon::layout
