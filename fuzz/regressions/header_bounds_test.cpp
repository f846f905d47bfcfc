// Inputs the file parser fuzz target found, kept as tests of the header decoder. Each input of
// regressions/ moves into the seed corpus once its test passes.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "format/file_layout.h"

namespace kestrin::dovrel::quon::layout {
namespace {

// A header whose only thumbnail lies at `offset` with `storedSize` bytes.
HeaderBlock HeaderWithThumbnail(std::int64_t offset, int storedSize) {
  FileHeader header;
  header.flags = kFlagComplete;
  header.bitmapId = 1;
  header.size = 16;
  header.storedSize = 16;
  iface::quoni::ThumbnailFileInfo thumbnail;
  thumbnail.setNumber(0);
  thumbnail.setWidth(1);
  thumbnail.setHeight(1);
  thumbnail.setOffset(offset);
  thumbnail.setStoredSize(storedSize);
  thumbnail.setSize(1);
  header.thumbnails.push_back(thumbnail);
  return EncodeHeader(header);
}

TEST(HeaderBounds, ThumbnailInsideTheAreaIsAccepted) {
  HeaderBlock block = HeaderWithThumbnail(kHeaderSize, 64);
  DecodedHeader decoded = DecodeHeader(block.data(), block.size());
  ASSERT_TRUE(decoded.header);
  EXPECT_EQ(decoded.header->thumbnails.size(), 1u);
}

// A thumbnail whose offset is near the largest 64-bit value: offset + storedSize would overflow,
// so the decoder must bound it without that sum and reject it. Found by the fuzz target
// (regressions/file_parser-thumbnail-offset-overflow).
TEST(HeaderBounds, ThumbnailWhoseEndOverflowsIsRejected) {
  HeaderBlock block = HeaderWithThumbnail(std::numeric_limits<std::int64_t>::max() - 28, 4128);
  DecodedHeader decoded = DecodeHeader(block.data(), block.size());
  EXPECT_FALSE(decoded.header) << "a thumbnail at offset "
                               << decoded.header->thumbnails.front().getOffset() << " was accepted";
  EXPECT_EQ(decoded.error, HeaderError::FIELDS);
}

}  // namespace
}  // namespace kestrin::dovrel::quon::layout
