// Row groups with interleaved bands (layout version 3): pages stored interleaved where a probe
// finds it pays and loaded planar, samples of every shape, updates that keep the bands, and
// indexes whose forms or rows lie.
#include <lz4frame.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "format/band_index.h"
#include "format/bitmap_file_format.h"
#include "format/file_layout.h"
#include "format/stored_stream_decoder.h"
#include "settings/settings.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

using codec::InterleavePolicy;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using testing::LoadInfo;
using testing::ReadPage;
using testing::StorePage;
using testing::TestPage;
using testing::TestStore;
using testing::Verify;

std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

layout::FileHeader HeaderOf(const std::vector<std::uint8_t>& file) {
  auto decoded = layout::DecodeHeader(file.data(), file.size());
  EXPECT_TRUE(decoded.header) << layout::ToString(decoded.error);
  return decoded.header.value_or(layout::FileHeader{});
}

std::vector<std::uint8_t> StreamOf(const std::vector<std::uint8_t>& file) {
  return {file.begin() + layout::kDataOffset, file.end()};
}

layout::BandIndex IndexOf(const std::vector<std::uint8_t>& file) {
  const layout::FileHeader header = HeaderOf(file);
  BitmapInfo info;
  header.fill(info);
  const std::vector<std::uint8_t> stream = StreamOf(file);
  auto decoded = layout::DecodeBandIndex(stream.data() + stream.size() - header.bandIndexSize,
                                         header.bandIndexSize, header.size, header.storedSize,
                                         layout::PlaneLayout::Of(info));
  EXPECT_TRUE(decoded.index) << decoded.error;
  return decoded.index.value_or(layout::BandIndex{});
}

// A page of text-like glyphs on every line: CMYK 8 bits, 200 x 240. Rows [0, richRows) have a
// black built of all four inks (60 % C, 50 % M, 40 % Y, 100 % K), the others black ink alone.
TestPage TextPage(BitmapType type, int id, int richRows) {
  constexpr int kWidth = 200, kHeight = 240;
  TestPage page;
  page.info.setType(type);
  page.info.setBitmapId(id);
  page.info.setWidth(kWidth);
  page.info.setHeight(kHeight);
  page.info.setSeparations(4);
  page.info.setBitsPerSample(8);
  page.info.setResolution(72);
  page.info.setSize(kWidth * kHeight * 4);
  page.data.assign(static_cast<std::size_t>(page.info.getSize()), 0);
  const std::uint8_t rich[4] = {153, 127, 102, 255};
  // Glyphs of an alphabet of 8, each 8 rows of 4 bits with a space after, as a font's are; a bit
  // is 2 x 2 pixels, so that strokes are runs of samples as text at print resolutions has them.
  static const unsigned kGlyphs[8] = {0x6996f99f, 0x7997f11e, 0x699f9996, 0xf888e88f,
                                      0x9999f999, 0x8888888f, 0x96699669, 0xe99e9e99};
  for (int y = 0; y < kHeight; ++y) {
    const int row = y / 2 % 10;
    if (row >= 8) continue;  // the gap between lines
    for (int x = 0; x < kWidth; ++x) {
      const int column = x / 2 % 5;
      const unsigned cell = static_cast<unsigned>((y / 20) * 20 + x / 10);
      const unsigned bits = kGlyphs[(cell * 2654435761u >> 13) % 8];
      if (column == 4 || ((bits >> (row * 4 + column)) & 1) == 0) continue;
      for (int s = 0; s < 4; ++s) {
        const std::uint8_t ink = y < richRows ? rich[s] : s == 3 ? 255 : 0;
        page.data[static_cast<std::size_t>(s) * kWidth * kHeight + y * kWidth + x] = ink;
      }
    }
  }
  return page;
}

// The formats of the server, cutting pages into bands of 8 KiB (row groups of 40 rows of the
// text page), every page coded on `threads` codec threads, row groups chosen by `policy`.
class Banding {
 public:
  Banding(InterleavePolicy policy, unsigned threads)
      : settings_(WithThreads(threads)),
        formats_(IBitmapFormat::Provider(),
                 [policy](BitmapType type) -> std::shared_ptr<IBitmapFormat> {
                   return std::make_shared<BitmapFileFormat>(
                       type, BitmapFileFormat::Banding{8192, 0, policy});
                 }) {}

 private:
  static Settings WithThreads(unsigned threads) {
    Settings settings = CurrentSettings();
    settings.codecThreads = static_cast<int>(threads);
    return settings;
  }
  ScopedSettings settings_;
  platform::ScopedOverride<IBitmapFormat::Factory> formats_;
};

// The page's samples interleaved: what the standard tools give of a stream of interleaved bands
// only, the pixels one after the other as PAM has them.
std::vector<std::uint8_t> Interleaved(const TestPage& page) {
  const std::size_t plane = page.data.size() / 4;
  std::vector<std::uint8_t> pixels(page.data.size());
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t s = 0; s < 4; ++s) pixels[4 * i + s] = page.data[s * plane + i];
  }
  return pixels;
}

std::vector<std::uint8_t> DecodeWithPlainLibrary(BitmapType type,
                                                 const std::vector<std::uint8_t>& stream,
                                                 std::size_t size) {
  std::vector<std::uint8_t> decoded(size);
  if (type == BitmapType::ZSTD) {
    EXPECT_EQ(ZSTD_decompress(decoded.data(), size, stream.data(), stream.size()), size);
    return decoded;
  }
  LZ4F_dctx* dctx = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
  std::size_t in = 0, out = 0;
  while (in < stream.size()) {
    std::size_t inSize = stream.size() - in, outSize = size - out;
    const std::size_t hint =
        LZ4F_decompress(dctx, decoded.data() + out, &outSize, stream.data() + in, &inSize, nullptr);
    if (LZ4F_isError(hint) || inSize + outSize == 0) break;
    in += inSize;
    out += outSize;
  }
  LZ4F_freeDecompressionContext(dctx);
  EXPECT_EQ(out, size);
  return decoded;
}

class InterleavedPage : public ::testing::TestWithParam<BitmapType> {};

TEST_P(InterleavedPage, StoresTheSameStreamOnAnyThreadsAndLoadsThePlanarPage) {
  const TestPage page = TextPage(GetParam(), 3, 240);
  std::vector<std::uint8_t> files[2];
  for (unsigned threads : {1u, 4u}) {
    Banding banding(InterleavePolicy::ALWAYS, threads);
    TestStore store;
    StorePage(store.storage(), page);
    EXPECT_TRUE(Verify(store.storage(), 3));
    EXPECT_EQ(ReadPage(store.storage(), 3), page.data) << threads << " threads";
    files[threads == 1 ? 0 : 1] = ReadWhole(store.path(3));
  }
  EXPECT_EQ(files[0], files[1]) << "the stream depends on the threads that coded it";
  EXPECT_EQ(HeaderOf(files[0]).version(), layout::kRowGroupVersion);
  const layout::BandIndex index = IndexOf(files[0]);
  ASSERT_EQ(index.bands.size(), 6u) << "one band per group of 40 rows";
  for (const layout::Band& band : index.bands) EXPECT_EQ(band.form, layout::BandForm::INTERLEAVED);
  // The plain library decodes the stream to what its frames hold: here the pixels in order.
  EXPECT_EQ(DecodeWithPlainLibrary(GetParam(), StreamOf(files[0]), page.data.size()),
            Interleaved(page));
}

// The probe interleaves the groups whose black is built of all inks, and only those; a page of
// black ink alone stays planar, byte for byte as a store that never interleaves writes it.
TEST_P(InterleavedPage, AProbeInterleavesTheRowsOfRichBlackOnly) {
  const TestPage mixed = TextPage(GetParam(), 4, 120);
  std::vector<std::uint8_t> probed, planar;
  for (InterleavePolicy policy : {InterleavePolicy::PROBED, InterleavePolicy::NEVER}) {
    Banding banding(policy, 4);
    TestStore store;
    StorePage(store.storage(), mixed);
    EXPECT_EQ(ReadPage(store.storage(), 4), mixed.data);
    (policy == InterleavePolicy::PROBED ? probed : planar) = ReadWhole(store.path(4));
  }
  const layout::BandIndex index = IndexOf(probed);
  ASSERT_TRUE(index.rowGroups);
  std::vector<layout::BandForm> forms;
  for (const layout::Band& band : index.bands) forms.push_back(band.form);
  const std::vector<layout::BandForm> expected = {
      layout::BandForm::INTERLEAVED, layout::BandForm::INTERLEAVED, layout::BandForm::INTERLEAVED};
  ASSERT_GE(forms.size(), 3u);
  EXPECT_EQ(std::vector(forms.begin(), forms.begin() + 3), expected) << "rows 0-119: rich black";
  EXPECT_EQ(forms.size(), 3u + 3u * 4u) << "rows 120-239: a band per separation";
  // zstd stores the page a quarter smaller; LZ4, which gains less on frames this small, at
  // least a tenth (what the probe asks of a group it interleaves).
  const int percent = GetParam() == BitmapType::ZSTD ? 75 : 90;
  EXPECT_LT(HeaderOf(probed).storedSize * 100, HeaderOf(planar).storedSize * percent);

  const TestPage black = TextPage(GetParam(), 5, 0);
  std::vector<std::uint8_t> files[2];
  for (InterleavePolicy policy : {InterleavePolicy::PROBED, InterleavePolicy::NEVER}) {
    Banding banding(policy, 4);
    TestStore store;
    StorePage(store.storage(), black);
    files[policy == InterleavePolicy::PROBED ? 0 : 1] = ReadWhole(store.path(5));
  }
  EXPECT_EQ(HeaderOf(files[0]).version(), layout::kBandedVersion);
  EXPECT_EQ(files[0], files[1]);
}

// A client that adds a thumbnail and leaves the stream as it was keeps its row groups.
TEST_P(InterleavedPage, AClientUpdateKeepsTheRowGroups) {
  Banding banding(InterleavePolicy::ALWAYS, 4);
  TestStore store;
  const TestPage page = TextPage(GetParam(), 6, 240);
  StorePage(store.storage(), page);
  auto format = IBitmapFormat::GetFormat(GetParam());
  BitmapInfo info = LoadInfo(store.storage(), 6);
  store.storage().acquireFile(6, false);
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnails;
  iface::quoni::ThumbnailInfo thumbnail;
  thumbnail.setNumber(format->addThumbnail(info, thumbnails));
  thumbnail.setWidth(4);
  thumbnail.setHeight(4);
  thumbnail.setPixels(std::vector<std::uint8_t>(16, 9));
  auto view = store.storage().openBitmapFile(6, true, true);
  format->storeThumbnail(view, thumbnail, info, thumbnails);
  view->closeFile();
  store.storage().releaseFile(6, false);
  auto finished = store.storage().openBitmapFile(6, true, true);
  format->afterFileWrite(finished, info);
  format->finishFileWrite(finished, info);
  finished->closeFile();
  EXPECT_EQ(HeaderOf(ReadWhole(store.path(6))).version(), layout::kRowGroupVersion);
  EXPECT_TRUE(Verify(store.storage(), 6));
  EXPECT_EQ(ReadPage(store.storage(), 6), page.data);
}

INSTANTIATE_TEST_SUITE_P(CompressedTypes, InterleavedPage,
                         ::testing::Values(BitmapType::ZSTD, BitmapType::LZ4));

// Samples of two bytes, three separations, packed 1-bit samples (interleaved byte by byte): each
// store interleaved round-trips, through a load and through the chunked decoder.
TEST(InterleavedSamples, EveryShapeOfPageRoundTrips) {
  const struct {
    int separations;
    int bits;
  } shapes[] = {{4, 16}, {3, 8}, {4, 1}, {2, 4}};
  Banding banding(InterleavePolicy::ALWAYS, 4);
  for (const auto& shape : shapes) {
    testpage::PageSpec spec;
    spec.resolution = 30;
    spec.separations = shape.separations;
    spec.bitsPerSample = shape.bits;
    spec.kind = shape.bits == 1 ? testpage::PageKind::HALFTONE : testpage::PageKind::CONTONE;
    spec.type = BitmapType::ZSTD;
    TestPage page{testpage::A4PageInfo(spec), {}};
    page.info.setBitmapId(7);
    page.data.resize(static_cast<std::size_t>(page.info.getSize()));
    testpage::RenderPage(spec, page.data.data(), page.data.size());
    TestStore store;
    StorePage(store.storage(), page);
    const std::string what =
        std::to_string(shape.separations) + " x " + std::to_string(shape.bits) + " bits";
    const std::vector<std::uint8_t> file = ReadWhole(store.path(7));
    EXPECT_EQ(HeaderOf(file).version(), layout::kRowGroupVersion) << what;
    EXPECT_TRUE(Verify(store.storage(), 7)) << what;
    EXPECT_EQ(ReadPage(store.storage(), 7), page.data) << what;
    MemoryStreamSource source(file.data(), file.size(), "the file");
    StoredStreamDecoder decoder = StoredStreamDecoder::OfBitmapFile(source);
    std::vector<std::uint8_t> decoded(page.data.size());
    std::vector<std::uint8_t> piece(1000);
    for (DecodedPiece p = decoder.next(piece.data(), piece.size()); p.length > 0;
         p = decoder.next(piece.data(), piece.size())) {
      std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(p.length),
                decoded.begin() + p.offset);
    }
    EXPECT_EQ(decoded, page.data) << what;
  }
}

// ---- Row groups that lie -----------------------------------------------------------------

// A sound file of row groups (rows 0-119 three interleaved bands, rows 120-239 three bands per
// separation), and the same file with its index or header changed and every checksum made to
// match again.
class LyingRowGroups : public ::testing::TestWithParam<BitmapType> {
 protected:
  void SetUp() override {
    page_ = TextPage(GetParam(), 8, 120);
    StorePage(store_.storage(), page_);
    sound_ = ReadWhole(store_.path(8));
    ASSERT_EQ(HeaderOf(sound_).version(), layout::kRowGroupVersion);
  }

  // The file with the index that `lie` makes of the sound one (each band's checksum made to
  // match the bytes it then names) and the header that `header` makes (checksums refreshed).
  std::vector<std::uint8_t> Lying(
      const std::function<void(layout::BandIndex&)>& lie,
      const std::function<void(layout::FileHeader&)>& changeHeader = nullptr) {
    layout::FileHeader header = HeaderOf(sound_);
    std::vector<std::uint8_t> stream = StreamOf(sound_);
    layout::BandIndex index = IndexOf(sound_);
    lie(index);
    const std::size_t at = stream.size() - header.bandIndexSize;
    std::int64_t offset = 0;
    for (layout::Band& band : index.bands) {
      if (offset + band.storedSize <= static_cast<std::int64_t>(at)) {
        band.checksum = layout::Checksum(stream.data() + offset, band.storedSize);
      }
      offset += band.storedSize;
    }
    const std::vector<std::uint8_t> encoded = layout::EncodeBandIndex(index);
    stream.resize(at);
    stream.insert(stream.end(), encoded.begin(), encoded.end());
    header.storedSize = static_cast<int>(stream.size());
    header.bandIndexSize = static_cast<std::uint32_t>(encoded.size());
    header.bandIndexChecksum = layout::Checksum(encoded.data(), encoded.size());
    if (changeHeader) changeHeader(header);
    layout::StreamChecksum checksum(layout::StreamSeed(header.type, header.size));
    checksum.update(stream.data(), stream.size());
    header.dataChecksum = checksum.digest();
    const layout::HeaderBlock block = layout::EncodeHeader(header);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(layout::kDataOffset) + stream.size());
    std::copy(sound_.begin(), sound_.begin() + layout::kDataOffset, file.begin());
    std::copy(block.begin(), block.end(), file.begin());
    std::copy(stream.begin(), stream.end(), file.begin() + layout::kDataOffset);
    return file;
  }

  // Verify refuses the file, and a load into a buffer of exactly the page's size throws, as
  // does the chunked decoder of the file (AddressSanitizer sees any access outside them).
  void ExpectRefused(const std::vector<std::uint8_t>& file, const std::string& what) {
    WriteWhole(store_.path(8), file);
    BitmapInfo info = LoadInfo(store_.storage(), 8);
    EXPECT_FALSE(Verify(store_.storage(), 8)) << what;
    std::vector<std::uint8_t> data(page_.data.size());
    auto reader = store_.storage().openBitmapFile(8, true, false);
    EXPECT_THROW(IBitmapFormat::GetFormat(GetParam())->readBitmap(reader, page_.info, data.data()),
                 std::runtime_error)
        << what;
    MemoryStreamSource source(file.data(), file.size(), "the lying file");
    EXPECT_THROW(
        {
          StoredStreamDecoder decoder = StoredStreamDecoder::OfBitmapFile(source);
          while (decoder.next(data.data(), data.size()).length > 0) {
          }
        },
        std::runtime_error)
        << what;
  }

  Banding banding_{InterleavePolicy::PROBED, 4};
  TestStore store_;
  TestPage page_;
  std::vector<std::uint8_t> sound_;
};

TEST_P(LyingRowGroups, IsADamagedFileToVerifyToALoadAndToTheDecoder) {
  using Lie = std::function<void(layout::BandIndex&)>;
  const std::uint32_t line = 200;  // bytes of a row of one separation
  const struct {
    const char* what;
    Lie lie;
  } lies[] = {
      {"an interleaved band said planar",
       [](auto& i) { i.bands[0].form = layout::BandForm::PLANAR; }},
      {"a planar band said interleaved",
       [](auto& i) { i.bands[4].form = layout::BandForm::INTERLEAVED; }},
      // The index is well formed; the frames give other sizes than it says.
      {"a row moved from an interleaved band to the planar group after it",
       [line](auto& i) {
         i.bands[2].dataSize -= 4 * line;  // rows 80-119, then rows 120-159 of each separation
         for (std::size_t s = 0; s < 4; ++s) i.bands[3 + 3 * s].dataSize += line;
       }},
      {"an interleaved band's entry swapped with a planar band's",
       [](auto& i) { std::swap(i.bands[0], i.bands[3]); }},
  };
  for (const auto& lie : lies) ExpectRefused(Lying(lie.lie), lie.what);
  ExpectRefused(Lying([](auto&) {}, [](auto& h) { h.rowGroups = false; }),
                "row groups in a file of layout version 2");
  WriteWhole(store_.path(8), sound_);
  EXPECT_TRUE(Verify(store_.storage(), 8));
}

INSTANTIATE_TEST_SUITE_P(CompressedTypes, LyingRowGroups,
                         ::testing::Values(BitmapType::ZSTD, BitmapType::LZ4));

}  // namespace
}  // namespace kestrin::dovrel::quon
