// Banded streams: a page stored and loaded in bands on one or several threads, decoded by the
// standard tools, files written before bands, and band indexes that lie.
#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "codec_pool.h"
#include "format/band_index.h"
#include "format/bitmap_file_format.h"
#include "format/file_layout.h"
#include "format/stored_stream_decoder.h"
#include "settings/settings.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;
using testing::LoadInfo;
using testing::MakePage;
using testing::ReadPage;
using testing::StorePage;
using testing::TestStore;
using testing::Verify;
using testpage::PageKind;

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

// What a client does that writes a bitmap's file itself: acquire, write the stream at the data
// offset (the file ending with it), release, then the server's completion and commit. Returns
// the description the completion filled in; throws as finishFileWrite does.
BitmapInfo WriteStreamAsClient(IBitmapStorage& storage, const testing::TestPage& page,
                               const std::vector<std::uint8_t>& stream) {
  auto format = IBitmapFormat::GetFormat(page.info.getType());
  const int id = page.info.getBitmapId();
  storage.prepareBitmap(page.info);
  const std::string path = storage.acquireFile(id, false);
  const int fd = ::open(path.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, stream.data(), stream.size(), format->getBitmapOffset()),
            static_cast<ssize_t>(stream.size()));
  EXPECT_EQ(::ftruncate(fd, format->getBitmapOffset() + static_cast<off_t>(stream.size())), 0);
  ::close(fd);
  storage.releaseFile(id, false);
  auto file = storage.openBitmapFile(id, true, true);
  BitmapInfo info = page.info;
  format->completeInfo(info);
  format->afterFileWrite(file, info);
  format->finishFileWrite(file, info);
  file->closeFile();
  return info;
}

// The formats of the server, but cutting pages into bands of 8 KiB and coding every page on
// the codec threads: a small test page has many bands.
class SmallBands {
 public:
  explicit SmallBands(unsigned threads)
      : settings_(WithThreads(threads)),
        formats_(IBitmapFormat::Provider(), [](BitmapType type) -> std::shared_ptr<IBitmapFormat> {
          return std::make_shared<BitmapFileFormat>(type, BitmapFileFormat::Banding{8192, 0});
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

class BandedPage : public ::testing::TestWithParam<BitmapType> {};

TEST_P(BandedPage, StoresTheSameStreamOnAnyThreadsAndLoadsIt) {
  // 331 x 468 CMYK: each separation in 20 bands of 24 rows (8 KiB) but the last of 12.
  auto page = MakePage(GetParam(), PageKind::CONTONE, 3);
  std::vector<std::uint8_t> files[2];
  for (unsigned threads : {1u, 4u}) {
    SmallBands banding(threads);
    TestStore store;
    const BitmapInfo written = StorePage(store.storage(), page);
    EXPECT_TRUE(Verify(store.storage(), 3));
    EXPECT_EQ(ReadPage(store.storage(), 3), page.data) << threads << " threads";
    std::vector<std::uint8_t>& file = files[threads == 1 ? 0 : 1];
    file = ReadWhole(store.path(3));
    const layout::FileHeader header = HeaderOf(file);
    EXPECT_EQ(header.version(), layout::kBandedVersion);
    EXPECT_EQ(header.bandIndexSize, layout::BandIndex::BandIndexSize(4 * 20));
    EXPECT_EQ(header.storedSize, written.getSizeCompressed());
  }
  EXPECT_EQ(files[0], files[1]) << "the stream depends on the threads that coded it";

  // The stream is one stream to the plain library: its frames, then the index it skips.
  const std::vector<std::uint8_t> stream = StreamOf(files[0]);
  std::vector<std::uint8_t> decoded(page.data.size());
  if (GetParam() == BitmapType::ZSTD) {
    EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), stream.data(), stream.size()),
              decoded.size());
  } else {
    LZ4F_dctx* dctx = nullptr;
    ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
    std::size_t in = 0, out = 0;
    while (in < stream.size()) {
      std::size_t inSize = stream.size() - in, outSize = decoded.size() - out;
      const std::size_t hint = LZ4F_decompress(dctx, decoded.data() + out, &outSize,
                                               stream.data() + in, &inSize, nullptr);
      ASSERT_FALSE(LZ4F_isError(hint)) << LZ4F_getErrorName(hint);
      ASSERT_GT(inSize + outSize, 0u);
      in += inSize;
      out += outSize;
    }
    LZ4F_freeDecompressionContext(dctx);
    EXPECT_EQ(out, decoded.size());
  }
  EXPECT_EQ(decoded, page.data);
}

// `zstd -d` and `lz4 -d` of the stored stream give the planar page.
TEST_P(BandedPage, TheStandardToolsDecodeTheStream) {
  const char* tool = GetParam() == BitmapType::ZSTD ? "zstd" : "lz4";
  if (std::system((std::string("command -v ") + tool + " > /dev/null").c_str()) != 0) {
    GTEST_SKIP() << tool << " is not installed";
  }
  SmallBands banding(4);
  TestStore store;
  auto page = MakePage(GetParam(), PageKind::CONTONE, 4);
  StorePage(store.storage(), page);
  const std::string stream = store.path(4) + ".stream", planar = store.path(4) + ".planar";
  WriteWhole(stream, StreamOf(ReadWhole(store.path(4))));
  const std::string command = std::string(tool) + " -q -d -c '" + stream + "' > '" + planar + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(ReadWhole(planar), page.data);
}

// Each band waits until a second thread runs one too: that happens only when the bands of one
// page are coded on several threads, for the store and for the load.
TEST_P(BandedPage, OnePageIsStoredAndLoadedOnSeveralThreads) {
  SmallBands banding(4);
  TestStore store;
  auto page = MakePage(GetParam(), PageKind::CONTONE, 5);
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  codecpool::ScopedPieceObserver gate([&](std::size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return threads.size() >= 2; });
  });
  StorePage(store.storage(), page);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(threads.size(), 2u) << "the store ran on one thread";
    threads.clear();
  }
  EXPECT_EQ(ReadPage(store.storage(), 5), page.data);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(threads.size(), 2u) << "the load ran on one thread";
}

// A file whose thumbnail a client added, its stream kept as the format stored it, stays banded;
// a stream the client wrote as one frame becomes one frame.
TEST_P(BandedPage, AClientUpdateKeepsTheBandsOfTheStreamItLeaves) {
  SmallBands banding(4);
  TestStore store;
  auto page = MakePage(GetParam(), PageKind::CONTONE, 6);
  StorePage(store.storage(), page);
  auto format = IBitmapFormat::GetFormat(GetParam());
  BitmapInfo info = LoadInfo(store.storage(), 6);
  store.storage().acquireFile(6, false);
  std::vector<ThumbnailFileInfo> thumbnails;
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
  EXPECT_TRUE(HeaderOf(ReadWhole(store.path(6))).isBanded());
  EXPECT_TRUE(Verify(store.storage(), 6));
  EXPECT_EQ(ReadPage(store.storage(), 6), page.data);
}

// A banded stream that a client made itself with the plain library (frames of its own choice:
// LZ4 with block and content checksums, zstd with a frame checksum) and the format's index is
// taken as banded, loads on several threads, and is refused when a frame does not give its band.
TEST_P(BandedPage, AClientsOwnBandedStreamIsCheckedBandByBand) {
  SmallBands banding(4);
  TestStore store;
  auto page = MakePage(GetParam(), PageKind::CONTONE, 7);
  // Five bands; with shortLast, the last frame holds one byte less than its band says.
  auto clientStream = [&](bool shortLast) {
    std::vector<std::uint8_t> stream;
    layout::BandIndex index;
    const std::size_t band = page.data.size() / 5;
    for (std::size_t i = 0; i < 5; ++i) {
      const std::size_t size = i < 4 ? band : page.data.size() - 4 * band;
      const std::size_t encoded = i == 4 && shortLast ? size - 1 : size;
      const std::uint8_t* data = page.data.data() + i * band;
      std::vector<std::uint8_t> frame;
      if (GetParam() == BitmapType::ZSTD) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
        frame.resize(ZSTD_compressBound(encoded));
        frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), data, encoded));
        ZSTD_freeCCtx(cctx);
      } else {
        LZ4F_preferences_t prefs{};
        prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
        prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        prefs.frameInfo.blockSizeID = LZ4F_max64KB;
        frame.resize(LZ4F_compressFrameBound(encoded, &prefs));
        frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), data, encoded, &prefs));
      }
      index.bands.push_back({static_cast<std::uint32_t>(size),
                             static_cast<std::uint32_t>(frame.size()),
                             layout::Checksum(frame.data(), frame.size())});
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::vector<std::uint8_t> encodedIndex = layout::EncodeBandIndex(index);
    stream.insert(stream.end(), encodedIndex.begin(), encodedIndex.end());
    return stream;
  };
  BitmapInfo info = WriteStreamAsClient(store.storage(), page, clientStream(false));
  EXPECT_TRUE(HeaderOf(ReadWhole(store.path(7))).isBanded());
  EXPECT_TRUE(Verify(store.storage(), 7));
  EXPECT_EQ(ReadPage(store.storage(), 7), page.data);
  EXPECT_EQ(info.getSizeCompressed(), HeaderOf(ReadWhole(store.path(7))).storedSize);

  EXPECT_THROW(WriteStreamAsClient(store.storage(), page, clientStream(true)), std::runtime_error);
  EXPECT_EQ(ReadPage(store.storage(), 7), page.data) << "the refused write changed the bitmap";
}

// A file that counts its reads.
class CountedReads : public IStorageFile {
 public:
  explicit CountedReads(std::shared_ptr<IStorageFile> file) : file_(std::move(file)) {}
  bool closeFile() override { return file_->closeFile(); }
  int getBitmapId() const override { return file_->getBitmapId(); }
  bool isWritable() const override { return file_->isWritable(); }
  std::string getPath() const override { return file_->getPath(); }
  std::int64_t getSize() override { return file_->getSize(); }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override {
    ++reads;
    file_->readAt(offset, buffer, length);
  }
  void writeAt(std::int64_t offset, const void* data, std::size_t length) override {
    file_->writeAt(offset, data, length);
  }
  void truncate(std::int64_t size) override { file_->truncate(size); }
  int reads = 0;

 private:
  std::shared_ptr<IStorageFile> file_;
};

// The check of a recovered file reads a small banded file as it reads one of one frame: its
// header, then its stream with the index in one read.
TEST_P(BandedPage, VerifyReadsASmallBandedFileInTwoReads) {
  SmallBands banding(4);
  TestStore store;
  auto page = MakePage(GetParam(), PageKind::BLANK, 9);  // a small stream of many bands
  StorePage(store.storage(), page);
  BitmapInfo info = LoadInfo(store.storage(), 9);
  auto counted = std::make_shared<CountedReads>(store.storage().openBitmapFile(9, true, false));
  EXPECT_TRUE(IBitmapFormat::GetFormat(GetParam())->verifyFile(counted, info));
  EXPECT_EQ(counted->reads, 2);
}

INSTANTIATE_TEST_SUITE_P(CompressedTypes, BandedPage,
                         ::testing::Values(BitmapType::ZSTD, BitmapType::LZ4));

// ---- Files written by earlier writers ------------------------------------------------------

// The page of the fixtures: 96 x 24, 4 separations of 8 bits, with one thumbnail.
std::vector<std::uint8_t> FixturePixels() {
  std::vector<std::uint8_t> pixels(96 * 24 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::size_t x = i % 96, y = i / 96 % 24, s = i / (96 * 24);
    pixels[i] = static_cast<std::uint8_t>(x * 3 + y * 5 + s * 50);
  }
  return pixels;
}

// A fixture holds a file that an earlier writer stored, cut to the regions that hold bytes: the
// header block and the thumbnails, then the stream, which the header's stored size finds at the
// end.
void RestoreFixture(const std::string& name, const std::string& path) {
  const std::vector<std::uint8_t> regions =
      ReadWhole(std::string(QUON_FORMAT_FIXTURES) + "/" + name);
  ASSERT_GE(regions.size(), layout::kHeaderSize) << name;
  const layout::FileHeader header = HeaderOf(regions);
  const auto front = regions.size() - static_cast<std::size_t>(header.storedSize);
  std::vector<std::uint8_t> file(regions.begin(), regions.begin() + front);
  file.resize(static_cast<std::size_t>(layout::kDataOffset), 0);
  file.insert(file.end(), regions.begin() + front, regions.end());
  WriteWhole(path, file);
}

struct Fixture {
  BitmapType type;
  const char* file;
  std::uint16_t version;  // of the layout it was written in
  int thumbnailWidth;
};

class EarlierFile : public ::testing::TestWithParam<Fixture> {};

// Loaded by a writer that would store the page otherwise today (in bands, or in row groups), and
// decoded by the stream decoder that verify and export use.
TEST_P(EarlierFile, LoadsAndVerifiesUnchanged) {
  SmallBands banding(4);
  TestStore store;
  const Fixture fixture = GetParam();
  RestoreFixture(fixture.file, store.path(1));
  const std::vector<std::uint8_t> before = ReadWhole(store.path(1));
  EXPECT_EQ(HeaderOf(before).version(), fixture.version);
  BitmapInfo info = LoadInfo(store.storage(), 1);
  EXPECT_EQ(info.getType(), fixture.type);
  EXPECT_EQ(info.getWidth(), 96);
  EXPECT_TRUE(Verify(store.storage(), 1));
  EXPECT_EQ(ReadPage(store.storage(), 1), FixturePixels());
  std::vector<ThumbnailFileInfo> thumbnails;
  auto file = store.storage().openBitmapFile(1, true, false);
  IBitmapFormat::GetFormat(fixture.type)->readFileInfo(file, info, thumbnails);
  ASSERT_EQ(thumbnails.size(), 1u);
  EXPECT_EQ(thumbnails[0].getWidth(), fixture.thumbnailWidth);
  PathStreamSource source(store.path(1));
  StoredStreamDecoder decoder = StoredStreamDecoder::OfBitmapFile(source);
  std::vector<std::uint8_t> decoded(FixturePixels().size());
  std::vector<std::uint8_t> piece(700);
  for (DecodedPiece p = decoder.next(piece.data(), piece.size()); p.length > 0;
       p = decoder.next(piece.data(), piece.size())) {
    ASSERT_LE(p.offset + static_cast<std::int64_t>(p.length),
              static_cast<std::int64_t>(decoded.size()));
    std::copy_n(piece.begin(), p.length, decoded.begin() + p.offset);
  }
  EXPECT_EQ(decoded, FixturePixels());
  EXPECT_EQ(ReadWhole(store.path(1)), before) << "reading changed the file";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EarlierFile,
    ::testing::Values(Fixture{BitmapType::RAW, "raw-before-bands.qbm-regions", 1, 8},
                      Fixture{BitmapType::ZSTD, "zstd-before-bands.qbm-regions", 1, 8},
                      Fixture{BitmapType::LZ4, "lz4-before-bands.qbm-regions", 1, 8},
                      Fixture{BitmapType::ZSTD, "zstd-planar-bands.qbm-regions", 2, 96},
                      Fixture{BitmapType::LZ4, "lz4-planar-bands.qbm-regions", 2, 96}),
    [](const ::testing::TestParamInfo<Fixture>& fixture) {
      std::string name = fixture.param.file;
      name.resize(name.find('.'));
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- Band indexes that lie ----------------------------------------------------------------

// A sound banded file, and the same file with its index changed and every checksum outside the
// index made to match again (the header's, the index's, the stream's): only the lie remains.
class LyingBandIndex : public ::testing::TestWithParam<BitmapType> {
 protected:
  void SetUp() override {
    page_ = MakePage(GetParam(), PageKind::CONTONE, 8);
    StorePage(store_.storage(), page_);
    sound_ = ReadWhole(store_.path(8));
  }

  // With frameChecksums, every band's checksum is made to match the bytes the lie gives it.
  std::vector<std::uint8_t> Lying(const std::function<void(layout::BandIndex&)>& lie,
                                  bool frameChecksums) {
    layout::FileHeader header = HeaderOf(sound_);
    std::vector<std::uint8_t> stream = StreamOf(sound_);
    const std::size_t at = stream.size() - header.bandIndexSize;
    BitmapInfo described;
    header.fill(described);
    auto decoded = layout::DecodeBandIndex(stream.data() + at, header.bandIndexSize, header.size,
                                           header.storedSize, layout::PlaneLayout::Of(described));
    EXPECT_TRUE(decoded.index) << decoded.error;
    layout::BandIndex index = *decoded.index;
    lie(index);
    std::int64_t offset = 0;
    for (layout::Band& band : index.bands) {
      if (frameChecksums && offset + band.storedSize <= static_cast<std::int64_t>(at)) {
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
    layout::StreamChecksum checksum(layout::StreamSeed(header.type, header.size));
    checksum.update(stream.data(), stream.size());
    header.dataChecksum = checksum.digest();
    const layout::HeaderBlock block = layout::EncodeHeader(header);
    std::vector<std::uint8_t> file(sound_.begin(), sound_.begin() + layout::kDataOffset);
    std::copy(block.begin(), block.end(), file.begin());
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
  }

  // The file is refused by verify, and a load into a buffer of exactly the page's size throws
  // (AddressSanitizer sees any write outside it).
  void ExpectRefused(const std::vector<std::uint8_t>& file, const std::string& what) {
    WriteWhole(store_.path(8), file);
    BitmapInfo info = LoadInfo(store_.storage(), 8);
    EXPECT_FALSE(Verify(store_.storage(), 8)) << what;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(info.getSize()));
    auto reader = store_.storage().openBitmapFile(8, true, false);
    EXPECT_THROW(IBitmapFormat::GetFormat(GetParam())->readBitmap(reader, info, data.data()),
                 std::runtime_error)
        << what;
  }

  SmallBands banding_{4};
  TestStore store_;
  testing::TestPage page_;
  std::vector<std::uint8_t> sound_;
};

TEST_P(LyingBandIndex, IsADamagedFileToVerifyAndToALoad) {
  using Lie = std::function<void(layout::BandIndex&)>;
  const struct {
    const char* what;
    Lie lie;
    bool frameChecksums;
  } lies[] = {
      {"a band's frame checksum", [](auto& i) { i.bands[5].checksum ^= 1; }, false},
      {"two bands' data sizes moved",
       [](auto& i) {
         i.bands[0].dataSize -= 100;
         i.bands[1].dataSize += 100;
       },
       true},
      {"a frame boundary moved",
       [](auto& i) {
         i.bands[2].storedSize -= 3;
         i.bands[3].storedSize += 3;
       },
       true},
      {"two bands given as one",
       [](auto& i) {
         i.bands[1].dataSize += i.bands[2].dataSize;
         i.bands[1].storedSize += i.bands[2].storedSize;
         i.bands.erase(i.bands.begin() + 2);
       },
       true},
      {"a band larger than the page, the next wrapping back",
       [](auto& i) {
         i.bands[0].dataSize += 0x80000000u;
         i.bands[1].dataSize -= 0x80000000u;
       },
       true},
  };
  for (const auto& lie : lies) ExpectRefused(Lying(lie.lie, lie.frameChecksums), lie.what);

  // The header's record of the index lies: its checksum, or where the index starts (with the
  // checksum of what it then names).
  const layout::FileHeader header = HeaderOf(sound_);
  const std::vector<std::uint8_t> stream = StreamOf(sound_);
  const std::pair<const char*, std::function<void(layout::FileHeader&)>> changes[] = {
      {"index checksum", [](auto& h) { h.bandIndexChecksum ^= 1; }},
      {"index one entry longer", [](auto& h) { h.bandIndexSize += layout::kBandEntrySize; }},
      {"index one entry shorter", [](auto& h) { h.bandIndexSize -= layout::kBandEntrySize; }},
  };
  for (const auto& [what, change] : changes) {
    layout::FileHeader changed = header;
    change(changed);
    if (changed.bandIndexSize != header.bandIndexSize) {
      changed.bandIndexChecksum = layout::Checksum(
          stream.data() + stream.size() - changed.bandIndexSize, changed.bandIndexSize);
    }
    std::vector<std::uint8_t> file = sound_;
    const layout::HeaderBlock block = layout::EncodeHeader(changed);
    std::copy(block.begin(), block.end(), file.begin());
    ExpectRefused(file, what);
  }
  WriteWhole(store_.path(8), sound_);
  EXPECT_TRUE(Verify(store_.storage(), 8));
}

INSTANTIATE_TEST_SUITE_P(CompressedTypes, LyingBandIndex,
                         ::testing::Values(BitmapType::ZSTD, BitmapType::LZ4));

}  // namespace
}  // namespace kestrin::dovrel::quon
