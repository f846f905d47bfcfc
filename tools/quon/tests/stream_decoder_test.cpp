// Decoding of the stored streams of each bitmap type.

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "codec/stream_decoder.h"

namespace {

using kestrin::dovrel::quon::tool::DecodeStream;
using kestrin::dovrel::quon::tool::DecodeStreamInto;
using kestrin::dovrel::quon::tool::RecordedContentSize;
using kestrin::iface::quoni::BitmapType;

// Three and a half MiB of compressible bytes: the decoder hands them out in several pieces.
std::vector<std::uint8_t> Data() {
  // 7 MiB halved is 3670016 bytes. Each value repeats 97 times (bytes 0 to 96 are 0, bytes 97 to
  // 193 are 1) and the pattern starts over after 97 * 251 = 24347 bytes.
  std::vector<std::uint8_t> data((std::size_t{7} << 20) / 2);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i / 97) % 251);
  return data;
}

std::vector<std::uint8_t> Encode(BitmapType type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  if (type == BitmapType::ZSTD) {
    out.resize(ZSTD_compressBound(data.size()));
    // The buffer is sized for the worst case first, then cut to the size the compressor returns;
    // the compressor runs before resize changes the vector.
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  } else if (type == BitmapType::LZ4) {
    LZ4F_preferences_t prefs{};
    // An LZ4 frame carries its content size only when asked to, and RecordedContentSize is tested
    // on it below. ZSTD_compress records the size by itself.
    prefs.frameInfo.contentSize = data.size();
    out.resize(LZ4F_compressFrameBound(data.size(), &prefs));
    out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs));
  } else {
    out = data;
  }
  return out;
}

class StreamDecoderTest : public ::testing::TestWithParam<BitmapType> {};

TEST_P(StreamDecoderTest, GivesBackTheBytesInPieces) {
  const auto data = Data();
  const auto stream = Encode(GetParam(), data);
  std::vector<std::uint8_t> decoded;
  int pieces = 0;
  DecodeStream(GetParam(), stream, data.size(), [&](const std::uint8_t* bytes, std::size_t length) {
    EXPECT_LE(length, std::size_t{1} << 20);
    decoded.insert(decoded.end(), bytes, bytes + length);
    ++pieces;
  });
  EXPECT_EQ(decoded, data);
  // With at most 1 MiB in a piece, 3.5 MiB need at least four.
  EXPECT_GE(pieces, 4);
}

TEST_P(StreamDecoderTest, RefusesStreamsThatDoNotGiveExactlyTheSize) {
  const auto data = Data();
  const auto stream = Encode(GetParam(), data);
  // One byte larger than the data, so that the first call below has room for all it asks for.
  std::vector<std::uint8_t> out(data.size() + 1);
  // Expecting one byte more, or one byte less, than the stream holds.
  EXPECT_THROW(DecodeStreamInto(GetParam(), stream, out.data(), data.size() + 1),
               std::runtime_error);
  EXPECT_THROW(DecodeStreamInto(GetParam(), stream, out.data(), data.size() - 1),
               std::runtime_error);
}

// Read from a file in small chunks, as verify reads a stored stream: the same bytes come out,
// and a stream cut short or given one byte too many is refused.
TEST_P(StreamDecoderTest, DecodesAStreamHandedOutInSmallChunks) {
  const auto data = Data();
  const auto stream = Encode(GetParam(), data);
  // Hands out only the first `length` bytes of the stream, then empty spans as the sign that the
  // input has ended. `pos` is local to the lambda, so each call starts again at the beginning.
  auto decodeInChunks = [&](std::size_t length, std::size_t expected) {
    std::size_t pos = 0;
    std::vector<std::uint8_t> decoded;
    DecodeStream(
        GetParam(),
        [&]() -> std::span<const std::uint8_t> {
          // The odd chunk size puts the cuts at places unrelated to power-of-two block sizes. The
          // raw stream of 3670016 bytes comes as 896 full chunks and one of 2688.
          const std::size_t piece = std::min<std::size_t>(4093, length - pos);
          std::span<const std::uint8_t> chunk(stream.data() + pos, piece);
          pos += piece;
          return chunk;
        },
        expected,
        [&](const std::uint8_t* bytes, std::size_t n) {
          decoded.insert(decoded.end(), bytes, bytes + n);
        });
    return decoded;
  };
  EXPECT_EQ(decodeInChunks(stream.size(), data.size()), data);
  EXPECT_THROW(decodeInChunks(stream.size() - 1, data.size()), std::runtime_error);
  EXPECT_THROW(decodeInChunks(stream.size(), data.size() + 1), std::runtime_error);
  // A raw stream has no frame header to read a size from; the headers of the other two fit within
  // the first 64 bytes.
  if (GetParam() != BitmapType::RAW) {
    EXPECT_EQ(RecordedContentSize(GetParam(), std::span(stream).first(64)), data.size());
  }
}

// A banded stream: frames one after the other, then a skippable frame (the band index), in
// chunks that split frames anywhere. The decoder gives the frames' bytes in order; cut inside a
// frame, it refuses the stream.
TEST_P(StreamDecoderTest, DecodesTheFramesOfABandedStreamOneAfterTheOther) {
  if (GetParam() == BitmapType::RAW) GTEST_SKIP() << "RAW streams have no frames";
  const auto data = Data();
  const std::size_t cut = data.size() / 3;
  std::vector<std::uint8_t> stream = Encode(GetParam(), {data.begin(), data.begin() + cut});
  const auto second = Encode(GetParam(), {data.begin() + cut, data.end()});
  stream.insert(stream.end(), second.begin(), second.end());
  const std::uint8_t skippable[] = {0x5B, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 'Q', 'B', 'N', 'D'};
  stream.insert(stream.end(), std::begin(skippable), std::end(skippable));
  for (std::size_t chunkSize : {std::size_t{4093}, stream.size()}) {
    std::size_t pos = 0;
    std::vector<std::uint8_t> decoded;
    DecodeStream(
        GetParam(),
        [&]() -> std::span<const std::uint8_t> {
          const std::size_t piece = std::min(chunkSize, stream.size() - pos);
          std::span<const std::uint8_t> chunk(stream.data() + pos, piece);
          pos += piece;
          return chunk;
        },
        data.size(),
        [&](const std::uint8_t* bytes, std::size_t n) {
          decoded.insert(decoded.end(), bytes, bytes + n);
        });
    EXPECT_EQ(decoded, data) << "chunks of " << chunkSize;
  }
  std::vector<std::uint8_t> out(data.size());
  stream.resize(stream.size() - sizeof skippable - 5);  // cut inside the second frame
  EXPECT_THROW(DecodeStreamInto(GetParam(), stream, out.data(), out.size()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Types, StreamDecoderTest,
                         ::testing::Values(BitmapType::RAW, BitmapType::ZSTD, BitmapType::LZ4),
                         [](const auto& param) { return ToString(param.param); });

// `damage` edits the encoded stream in place, and `message` need only occur somewhere in the
// exception's text.
struct DamageCase {
  const char* name;
  BitmapType type;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* message;
};

class DamagedStreamTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStreamTest, ThrowsNamingTheCause) {
  const auto data = Data();
  auto stream = Encode(GetParam().type, data);
  GetParam().damage(stream);
  // Exactly the right size, so that the damage alone can be the reason for a refusal.
  std::vector<std::uint8_t> out(data.size());
  try {
    DecodeStreamInto(GetParam().type, stream, out.data(), out.size());
    FAIL() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedStreamTest,
    ::testing::Values(
        DamageCase{"ZstdTruncated", BitmapType::ZSTD, [](auto& s) { s.resize(s.size() / 2); },
                   "ends before its frame is complete"},
        // A byte after the last frame is the start of no frame (zstd), or of one that never
        // ends (LZ4).
        DamageCase{"ZstdTrailingBytes", BitmapType::ZSTD, [](auto& s) { s.push_back(0); },
                   "is corrupt"},
        DamageCase{"ZstdCorrupt", BitmapType::ZSTD, [](auto& s) { s[0] ^= 0xff; }, "is corrupt"},
        DamageCase{"Lz4Truncated", BitmapType::LZ4, [](auto& s) { s.resize(s.size() / 2); },
                   "ends before its frame is complete"},
        DamageCase{"Lz4TrailingBytes", BitmapType::LZ4, [](auto& s) { s.push_back(0); },
                   "ends before its frame is complete"},
        DamageCase{"Lz4Corrupt", BitmapType::LZ4, [](auto& s) { s[0] ^= 0xff; }, "is corrupt"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
