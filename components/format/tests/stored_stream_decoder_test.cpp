// The chunked decoder of stored streams: every kind of stream the format stores, decoded into
// buffers of any size from a bare stream and from a whole file, read in small pieces, and every
// kind of damage refused.
#include "format/stored_stream_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "format/bitmap_file_format.h"
#include "format/file_layout.h"
#include "settings/settings.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

using codec::InterleavePolicy;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using testing::StorePage;
using testing::TestPage;
using testing::TestStore;

std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One kind of stored stream: a contone page of 20 dpi (165 x 234) of a type and separations,
// stored in bands of bandBytes (larger than a separation: one frame for one separation) with the
// row groups the policy chooses.
struct StreamKind {
  const char* name;
  BitmapType type;
  int separations;
  std::size_t bandBytes;
  InterleavePolicy interleave;
  int version;  // the file's layout version
};

constexpr std::size_t kOneFrame = std::size_t{1} << 30;
const StreamKind kKinds[] = {
    {"RawData", BitmapType::RAW, 4, 8192, InterleavePolicy::NEVER, 1},
    {"ZstdFrame", BitmapType::ZSTD, 1, kOneFrame, InterleavePolicy::NEVER, 1},
    {"Lz4Frame", BitmapType::LZ4, 1, kOneFrame, InterleavePolicy::NEVER, 1},
    {"ZstdBands", BitmapType::ZSTD, 4, 8192, InterleavePolicy::NEVER, 2},
    {"Lz4Bands", BitmapType::LZ4, 4, 8192, InterleavePolicy::NEVER, 2},
    {"ZstdInterleaved", BitmapType::ZSTD, 4, 8192, InterleavePolicy::ALWAYS, 3},
    {"Lz4Interleaved", BitmapType::LZ4, 4, 8192, InterleavePolicy::ALWAYS, 3},
};

TestPage Page(const StreamKind& kind) {
  testpage::PageSpec spec;
  spec.resolution = 20;
  spec.separations = kind.separations;
  spec.type = kind.type;
  TestPage page{testpage::A4PageInfo(spec), {}};
  page.info.setBitmapId(2);
  page.data.resize(static_cast<std::size_t>(page.info.getSize()));
  testpage::RenderPage(spec, page.data.data(), page.data.size());
  return page;
}

// The page stored as the kind says; returns its file.
std::vector<std::uint8_t> StoredFile(const StreamKind& kind, const TestPage& page) {
  TestStore store;
  BitmapFileFormat format(kind.type, BitmapFileFormat::Banding{kind.bandBytes, 0, kind.interleave});
  auto file = store.storage().openBitmapFile(page.info.getBitmapId(), true, true);
  BitmapInfo info = page.info;
  format.writeBitmap(file, info, page.data.data());
  file->closeFile();
  return ReadWhole(store.path(page.info.getBitmapId()));
}

// The decoder's pieces, each checked to lie inside the page and in the caller's buffer, put
// together; a byte given twice or never fails.
std::vector<std::uint8_t> Decode(StoredStreamDecoder& decoder, std::size_t capacity,
                                 std::size_t size) {
  std::vector<std::uint8_t> page(size), buffer(capacity);
  std::vector<bool> given(size, false);
  for (DecodedPiece piece = decoder.next(buffer.data(), capacity); piece.length > 0;
       piece = decoder.next(buffer.data(), capacity)) {
    EXPECT_LE(piece.length, capacity);
    EXPECT_GE(piece.offset, 0);
    EXPECT_LE(piece.offset + static_cast<std::int64_t>(piece.length),
              static_cast<std::int64_t>(size));
    if (::testing::Test::HasFailure()) break;
    for (std::size_t i = 0; i < piece.length; ++i) {
      const auto at = static_cast<std::size_t>(piece.offset) + i;
      EXPECT_FALSE(given[at]) << "byte " << at << " given twice";
      given[at] = true;
      page[at] = buffer[i];
    }
  }
  EXPECT_EQ(std::count(given.begin(), given.end(), true), static_cast<std::ptrdiff_t>(size));
  return page;
}

// A source that counts what it is asked to read.
class CountingSource final : public IStreamSource {
 public:
  CountingSource(const std::vector<std::uint8_t>& bytes, std::int64_t start)
      : source_(bytes.data() + start, bytes.size() - static_cast<std::size_t>(start), "counted") {}
  std::int64_t size() const override { return source_.size(); }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override {
    largest = std::max(largest, length);
    total += length;
    source_.readAt(offset, buffer, length);
  }
  std::string name() const override { return source_.name(); }
  std::size_t largest = 0;
  std::size_t total = 0;

 private:
  MemoryStreamSource source_;
};

class DecoderOfKind : public ::testing::TestWithParam<StreamKind> {};

TEST_P(DecoderOfKind, GivesThePlanarPageInPiecesOfAnySize) {
  const StreamKind& kind = GetParam();
  const TestPage page = Page(kind);
  const std::vector<std::uint8_t> file = StoredFile(kind, page);
  ASSERT_EQ(file[8], kind.version);
  const std::vector<std::uint8_t> stream(file.begin() + layout::kDataOffset, file.end());
  for (std::size_t capacity : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    MemoryStreamSource bare(stream.data(), stream.size(), "the window");
    StoredStreamDecoder fromStream(bare, page.info);
    EXPECT_EQ(Decode(fromStream, capacity, page.data.size()), page.data) << capacity;
    MemoryStreamSource whole(file.data(), file.size(), "the file");
    StoredStreamDecoder fromFile = StoredStreamDecoder::OfBitmapFile(whole);
    EXPECT_EQ(fromFile.info().getSize(), page.info.getSize());
    EXPECT_EQ(fromFile.info().getWidth(), page.info.getWidth());
    EXPECT_EQ(Decode(fromFile, capacity, page.data.size()), page.data) << capacity;
  }
}

// The stream is read in pieces of at most 128 KiB, and no byte more than twice (a band's frame:
// once for its checksum, once to decode it) besides its index.
TEST_P(DecoderOfKind, ReadsTheStreamInSmallPiecesAtMostTwice) {
  const StreamKind& kind = GetParam();
  const TestPage page = Page(kind);
  const std::vector<std::uint8_t> file = StoredFile(kind, page);
  CountingSource source(file, 0);
  StoredStreamDecoder decoder = StoredStreamDecoder::OfBitmapFile(source);
  std::vector<std::uint8_t> buffer(4096);
  while (decoder.next(buffer.data(), buffer.size()).length > 0) {
  }
  const layout::FileHeader header = *layout::DecodeHeader(file.data(), file.size()).header;
  EXPECT_LE(source.largest, std::size_t{128} << 10);
  EXPECT_LE(source.total, layout::kHeaderSize + 2 * static_cast<std::size_t>(header.storedSize) +
                              2 * header.bandIndexSize);
}

INSTANTIATE_TEST_SUITE_P(EveryStream, DecoderOfKind, ::testing::ValuesIn(kKinds),
                         [](const auto& param) { return std::string(param.param.name); });

// Damage is refused, naming the source, from the bare stream and from the file.
struct Damage {
  const char* name;
  const StreamKind* kind;
  std::function<void(std::vector<std::uint8_t>& file)> change;
  bool bare;  // the damage shows in the bare stream too (not only against the header)
};

void FlipInStream(std::vector<std::uint8_t>& file, std::size_t at) {
  file[layout::kDataOffset + at] ^= 0x55;
}

void Truncate(std::vector<std::uint8_t>& file, std::size_t by) { file.resize(file.size() - by); }

// The header block of a file, changed and with its checksum recomputed.
void ChangeHeader(std::vector<std::uint8_t>& file,
                  const std::function<void(layout::FileHeader&)>& change) {
  layout::FileHeader header = *layout::DecodeHeader(file.data(), file.size()).header;
  change(header);
  const layout::HeaderBlock block = layout::EncodeHeader(header);
  std::copy(block.begin(), block.end(), file.begin());
}

const StreamKind& Kind(const char* name) {
  for (const StreamKind& kind : kKinds) {
    if (std::string(kind.name) == name) return kind;
  }
  throw std::invalid_argument(name);
}

TEST(StoredStreamDecoder, RefusesEveryDamage) {
  const Damage damages[] = {
      {"a zstd frame cut short", &Kind("ZstdFrame"), [](auto& f) { Truncate(f, 10); }, true},
      {"an LZ4 frame cut short", &Kind("Lz4Frame"), [](auto& f) { Truncate(f, 10); }, true},
      {"a zstd frame with bytes after it", &Kind("ZstdFrame"), [](auto& f) { f.push_back(0); },
       true},
      {"a damaged zstd frame", &Kind("ZstdFrame"), [](auto& f) { FlipInStream(f, 2); }, true},
      {"RAW data of another size", &Kind("RawData"), [](auto& f) { f.push_back(0); }, true},
      {"a band's frame that fails its checksum", &Kind("ZstdBands"),
       [](auto& f) { FlipInStream(f, 20); }, true},
      {"an interleaved band's frame that fails its checksum", &Kind("Lz4Interleaved"),
       [](auto& f) { FlipInStream(f, 20); }, true},
      {"a file never completed", &Kind("ZstdBands"),
       [](auto& f) { ChangeHeader(f, [](auto& h) { h.flags = 0; }); }, false},
      {"a stream that fails the header's checksum", &Kind("ZstdFrame"),
       [](auto& f) { ChangeHeader(f, [](auto& h) { h.dataChecksum ^= 1; }); }, false},
      {"a band index that fails the header's checksum", &Kind("Lz4Interleaved"),
       [](auto& f) { ChangeHeader(f, [](auto& h) { h.bandIndexChecksum ^= 1; }); }, false},
      {"a file longer than its header says", &Kind("ZstdInterleaved"),
       [](auto& f) { f.push_back(0); }, false},
  };
  for (const Damage& damage : damages) {
    const TestPage page = Page(*damage.kind);
    std::vector<std::uint8_t> file = StoredFile(*damage.kind, page);
    damage.change(file);
    std::vector<std::uint8_t> buffer(page.data.size());
    auto decodeAll = [&](StoredStreamDecoder decoder) {
      while (decoder.next(buffer.data(), 4096).length > 0) {
      }
    };
    MemoryStreamSource whole(file.data(), file.size(), "the file");
    try {
      decodeAll(StoredStreamDecoder::OfBitmapFile(whole));
      ADD_FAILURE() << damage.name << ": the file decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the file: ", 0), 0u)
          << damage.name << ": " << e.what();
    }
    if (!damage.bare) continue;
    MemoryStreamSource bare(file.data() + layout::kDataOffset, file.size() - layout::kDataOffset,
                            "the window");
    try {
      decodeAll(StoredStreamDecoder(bare, page.info));
      ADD_FAILURE() << damage.name << ": the stream decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the window: ", 0), 0u)
          << damage.name << ": " << e.what();
    }
  }
}

// A bare stream decodes to the size its description states, not to any other.
TEST(StoredStreamDecoder, AStreamGivesExactlyTheSizeItsDescriptionStates) {
  for (const char* name : {"ZstdFrame", "Lz4Frame", "ZstdBands", "Lz4Interleaved"}) {
    const StreamKind& kind = Kind(name);
    const TestPage page = Page(kind);
    const std::vector<std::uint8_t> file = StoredFile(kind, page);
    MemoryStreamSource bare(file.data() + layout::kDataOffset, file.size() - layout::kDataOffset,
                            "the window");
    for (int change : {-1, 1}) {
      BitmapInfo info = page.info;
      info.setSize(info.getSize() + change);
      std::vector<std::uint8_t> out(page.data.size() + 1);
      EXPECT_THROW(DecodeStoredStream(bare, info, out.data()), std::runtime_error)
          << name << " as " << change << " bytes more";
    }
  }
}

}  // namespace
}  // namespace kestrin::dovrel::quon
