// The format service: stores and loads of every type, damaged files, files a client writes itself.
#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "format/codec_params.h"
#include "format/file_layout.h"
#include "settings/settings.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;
using iface::quoni::ThumbnailInfo;
using testing::EncodeWithPlainLibrary;
using testing::LoadInfo;
using testing::MakePage;
using testing::ReadPage;
using testing::StorePage;
using testing::TestStore;
using testing::Verify;
using testpage::PageKind;

// ClientFrame lists its two types itself, because RAW has no frame to check; the other suites run
// over this array.
constexpr BitmapType kTypes[] = {BitmapType::RAW, BitmapType::ZSTD, BitmapType::LZ4};

// A file that cannot be opened comes back as an empty vector, not as an error, so callers notice
// it through their own size or content checks.
std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncation makes the file exactly as long as bytes, so a shorter damaged copy keeps no tail of
// the longer one before it. The stream is flushed and closed on return, before a caller reads the
// file again.
void WriteWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A thumbnail of width x height pixels of one value, begun in info and thumbnails (addThumbnail).
ThumbnailInfo NewThumbnail(IBitmapFormat& format, BitmapInfo& info,
                           std::vector<ThumbnailFileInfo>& thumbnails, int width, int height,
                           std::uint8_t value) {
  ThumbnailInfo thumbnail;
  // addThumbnail picks the number. The caller must pass the same info and thumbnails on to
  // storeThumbnail, which refuses a number that is already taken.
  thumbnail.setNumber(format.addThumbnail(info, thumbnails));
  thumbnail.setWidth(width);
  thumbnail.setHeight(height);
  // One byte per pixel, so 16 x 8 gives 128 bytes. The count has to agree with the width and
  // height set above, or storeThumbnail throws std::invalid_argument.
  thumbnail.setPixels(std::vector<std::uint8_t>(static_cast<std::size_t>(width * height), value));
  return thumbnail;
}

// The plain library's decoding of a stored stream, as a client reading the file itself does it:
// the frames one after the other (a banded stream ends with its index, a skippable frame).
std::vector<std::uint8_t> DecodeWithPlainLibrary(BitmapType type,
                                                 const std::vector<std::uint8_t>& stored,
                                                 std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // For RAW the size argument plays no part; a wrong length shows up when the caller compares the
  // result with the page.
  if (type == BitmapType::RAW) return stored;
  if (type == BitmapType::ZSTD) {
    // ZSTD_decompress runs through concatenated frames and passes over skippable ones, so one call
    // covers a banded stream with its index. A failure is returned as an error code in n, which
    // cannot equal size, and the message then names it.
    std::size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
    EXPECT_EQ(n, size) << ZSTD_getErrorName(n);
    return out;
  }
  LZ4F_dctx* dctx = nullptr;
  LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  std::size_t in = 0, produced = 0, hint = 0;
  // LZ4F_decompress stops at the end of a frame at the latest, so several frames need several
  // calls. Both sizes go in as the room or input available and come out as the amounts produced
  // and consumed, which is what moves the two positions forward.
  while (in < stored.size()) {
    std::size_t outSize = out.size() - produced, inSize = stored.size() - in;
    hint = LZ4F_decompress(dctx, out.data() + produced, &outSize, stored.data() + in, &inSize,
                           nullptr);
    // The second condition ends a call that made no progress, for instance when the output is full
    // while the frame still has data; without it the loop would spin forever.
    if (LZ4F_isError(hint) || inSize + outSize == 0) break;
    in += inSize;
    produced += outSize;
  }
  LZ4F_freeDecompressionContext(dctx);
  // A hint of 0 means that the last frame was decoded to its end. A stream cut inside a frame
  // leaves a positive hint, and an error code is not 0 either, so this check covers both.
  EXPECT_EQ(hint, 0u);
  EXPECT_EQ(in, stored.size());
  EXPECT_EQ(produced, size);
  return out;
}

class FormatRoundTrip : public ::testing::TestWithParam<std::tuple<BitmapType, PageKind>> {};

TEST_P(FormatRoundTrip, StoresLoadsAndVerifiesThePage) {
  auto [type, kind] = GetParam();
  TestStore store;
  auto page = MakePage(type, kind, 7);
  BitmapInfo written = StorePage(store.storage(), page);
  ASSERT_GT(written.getSizeCompressed(), 0);
  // RAW is stored byte for byte, so its size must match exactly. Halftone and blank pages must
  // shrink below a quarter of their size; contone gets no bound, as its compression depends on the
  // content.
  if (type == BitmapType::RAW) {
    EXPECT_EQ(written.getSizeCompressed(), page.info.getSize());
  } else if (kind != PageKind::CONTONE) {
    EXPECT_LT(written.getSizeCompressed(), page.info.getSize() / 4);
  }

  BitmapInfo loaded = LoadInfo(store.storage(), 7);
  EXPECT_EQ(loaded, written);
  EXPECT_EQ(store.storage().getBitmapType(7), type);
  EXPECT_TRUE(Verify(store.storage(), 7));
  EXPECT_EQ(ReadPage(store.storage(), 7), page.data);

  auto format = IBitmapFormat::GetFormat(type);
  auto file = store.storage().openBitmapFile(7, true, false);
  // The list starts with one dummy entry, so that the empty() check below proves that readFileInfo
  // replaces the list and does not append to it.
  std::vector<ThumbnailFileInfo> thumbnails{ThumbnailFileInfo{}};
  BitmapInfo fromFile = loaded;
  format->readFileInfo(file, fromFile, thumbnails);
  EXPECT_EQ(fromFile, written);
  EXPECT_TRUE(thumbnails.empty());
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(loaded.getSizeCompressed()));
  format->readCompressedBitmap(file, loaded, stored.data());
  file->closeFile();
  auto whole = ReadWhole(store.path(7));
  // The file is the area before the bitmap offset followed by the stored stream and nothing else.
  // The ASSERT also guards the std::equal below, which would read past the end of a shorter file.
  ASSERT_EQ(whole.size(), format->getBitmapOffset() + stored.size());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), whole.begin() + format->getBitmapOffset()));
  // Decoding with the library alone, not with readBitmap, shows that a client can read the stream
  // without this component.
  EXPECT_EQ(DecodeWithPlainLibrary(type, stored, page.data.size()), page.data);
}

// Three types times three page kinds give nine runs.
INSTANTIATE_TEST_SUITE_P(AllTypes, FormatRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kTypes),
                                            ::testing::Values(PageKind::CONTONE, PageKind::HALFTONE,
                                                              PageKind::BLANK)));

// A file whose reads fail from an offset on (an I/O error).
class FailingReads : public IStorageFile {
 public:
  FailingReads(std::shared_ptr<IStorageFile> file, std::int64_t from)
      : file_(std::move(file)), from_(from) {}
  bool closeFile() override { return file_->closeFile(); }
  int getBitmapId() const override { return file_->getBitmapId(); }
  bool isWritable() const override { return file_->isWritable(); }
  std::string getPath() const override { return file_->getPath(); }
  std::int64_t getSize() override { return file_->getSize(); }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override {
    // The end of the read counts, not its start, and a read that crosses the limit fails whole
    // before the inner file is touched. With from_ at 100, a read of 10 bytes at 90 passes and one
    // of 11 bytes throws.
    if (offset + static_cast<std::int64_t>(length) > from_) {
      // std::system_error derives from std::runtime_error, the type expected for damage. Tests
      // that want to tell an I/O error from damage must therefore name std::system_error.
      throw std::system_error(EIO, std::generic_category(), "read " + getPath());
    }
    file_->readAt(offset, buffer, length);
  }
  void writeAt(std::int64_t offset, const void* data, std::size_t length) override {
    file_->writeAt(offset, data, length);
  }
  void truncate(std::int64_t size) override { file_->truncate(size); }

 private:
  // Shared ownership keeps the wrapped file alive for as long as a reader holds the wrapper.
  std::shared_ptr<IStorageFile> file_;
  std::int64_t from_;
};

// Pages of 8 MiB and more overlap their file I/O with the codec on a helper thread, or code
// their bands on several threads.
class LargePage : public ::testing::TestWithParam<std::tuple<BitmapType, int>> {};

TEST_P(LargePage, RoundTripsAndDamageGoThroughTheOverlappedPath) {
  const auto [type, threads] = GetParam();
  Settings settings = CurrentSettings();
  settings.codecThreads = threads;
  // Declared before the store, so by the reverse order of destruction the settings object outlives
  // it, and the chosen thread count covers the store's whole life.
  ScopedSettings codecThreads(settings);
  TestStore store;
  // Noise, so that the stored stream of every type is large as well.
  testing::TestPage page;
  page.info.setBitmapId(9);
  page.info.setType(type);
  // 9 << 20 is 9437184 bytes, just above the 8 MiB from which the overlapped path is taken. A
  // smaller page would still pass but would no longer test that path. No width or height is set,
  // so the size is given outright.
  page.info.setSize(9 << 20);
  page.data.resize(9 << 20);
  // A linear congruential generator with a fixed start, so each run sees the same bytes. The top 8
  // bits are taken because the low bits of such a generator repeat quickly; the lowest one merely
  // alternates.
  std::uint64_t x = 7;
  for (auto& b : page.data)
    b = static_cast<std::uint8_t>((x = x * 6364136223846793005ULL + 1) >> 56);
  BitmapInfo written = StorePage(store.storage(), page);
  EXPECT_TRUE(Verify(store.storage(), 9));
  EXPECT_EQ(ReadPage(store.storage(), 9), page.data);
  auto format = IBitmapFormat::GetFormat(type);
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(written.getSizeCompressed()));
  auto file = store.storage().openBitmapFile(9, true, false);
  format->readCompressedBitmap(file, written, stored.data());
  file->closeFile();
  EXPECT_EQ(DecodeWithPlainLibrary(type, stored, page.data.size()), page.data);

  // A read error deep in the stream, on the helper thread, reaches the caller.
  auto failing = std::make_shared<FailingReads>(store.storage().openBitmapFile(9, true, false),
                                                format->getBitmapOffset() + (3 << 20));
  // The reads fail from 3 MiB into a stream of roughly 9 MiB, so the header and the first part
  // still arrive and the error strikes while decoding is under way.
  std::vector<std::uint8_t> loaded(page.data.size());
  EXPECT_THROW(format->readBitmap(failing, written, loaded.data()), std::system_error);
  // A failing read says nothing about the file: the check lets the error pass.
  EXPECT_THROW(format->verifyFile(failing, written), std::system_error);

  ::truncate(store.path(9).c_str(), format->getBitmapOffset() + written.getSizeCompressed() / 2);
  // Half of the stream is gone. Unlike the failing read above, this is a finding about the file,
  // so the check answers false and does not throw.
  EXPECT_FALSE(Verify(store.storage(), 9));
  std::vector<std::uint8_t> data(page.data.size());
  file = store.storage().openBitmapFile(9, true, false);
  // The info in written still claims the full stored length, so readBitmap has to notice by itself
  // that the file ends early.
  EXPECT_THROW(format->readBitmap(file, written, data.data()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, LargePage,
                         ::testing::Combine(::testing::ValuesIn(kTypes), ::testing::Values(1, 4)));

// Each separation's line is padded to whole bytes on its own. In the 4 bit case 5 samples take 20
// bits, so 3 bytes, and 2 lines times 2 separations make 12. Padding the separations of a line
// together would give 40 bits, or 5 bytes a line, and 10 in total.
TEST(FormatInfo, CompleteInfoComputesTheSizeFromTheGeometry) {
  struct Case {
    int width, height, separations, bits, size;
    bool ok;
    int expected;
  };
  // 70000 x 70000 x 4 is 19.6 billion bytes, so the product has to be formed in a wider type than
  // int for the overflow to be seen. A size of 0 goes in where the geometry decides it.
  const Case cases[] = {
      {100, 10, 4, 8, 0, true, 4000},     // contone CMYK
      {13, 3, 1, 1, 0, true, 6},          // 1 bit: 13 samples need 2 bytes a line
      {5, 2, 2, 4, 0, true, 12},          // 4 bit: 3 bytes a line
      {0, 0, 1, 8, 1234, true, 1234},     // opaque data keeps its size
      {70000, 70000, 4, 8, 0, false, 0},  // does not fit 32 bits
      {10, 10, 0, 8, 0, false, 0},        // no separations
      {0, 0, 1, 8, -1, false, 0},         // negative opaque size
  };
  auto format = IBitmapFormat::GetFormat(BitmapType::ZSTD);
  for (const auto& c : cases) {
    BitmapInfo info;
    info.setWidth(c.width);
    info.setHeight(c.height);
    info.setSeparations(c.separations);
    info.setBitsPerSample(c.bits);
    info.setSize(c.size);
    EXPECT_EQ(format->completeInfo(info), c.ok) << c.width << "x" << c.height;
    // After a refusal the size in info is left unchecked, so callers should not rely on it then.
    if (c.ok) {
      EXPECT_EQ(info.getSize(), c.expected);
      EXPECT_GE(format->getBufferSize(info), info.getSize());
    }
  }
}

TEST(FormatInfo, GetFormatRejectsAnUnknownType) {
  EXPECT_THROW(IBitmapFormat::GetFormat(static_cast<BitmapType>(9)), std::invalid_argument);
}

TEST(FormatWrite, RejectsDataThatDoesNotMatchTheGeometry) {
  TestStore store;
  auto page = MakePage(BitmapType::ZSTD, PageKind::CONTONE, 3);
  // One byte short of what the geometry gives. The writer must refuse such a caller error and not
  // silently correct the size, since the data buffer may be just as short as the size says.
  page.info.setSize(page.info.getSize() - 1);
  auto file = store.storage().openBitmapFile(3, true, true);
  EXPECT_THROW(
      IBitmapFormat::GetFormat(BitmapType::ZSTD)->writeBitmap(file, page.info, page.data.data()),
      std::invalid_argument);
}

// ---- Damaged files -------------------------------------------------------------------------

class DamagedFile : public ::testing::TestWithParam<BitmapType> {
 protected:
  // The snapshot is taken last, after the thumbnail is in and the file has verified, so that later
  // rejections can be put down to the damage alone. GoogleTest builds a new fixture for each test,
  // so one test's damage does not reach the next.
  void SetUp() override {
    page_ = MakePage(GetParam(), PageKind::CONTONE, 5);
    StorePage(store_.storage(), page_);
    AddThumbnailToStoredFile();
    ASSERT_TRUE(Verify(store_.storage(), 5));
    sound_ = ReadWhole(store_.path(5));
  }

  // A thumbnail through the client-write path, so the thumbnail area is in use.
  void AddThumbnailToStoredFile() {
    auto format = IBitmapFormat::GetFormat(GetParam());
    BitmapInfo info = LoadInfo(store_.storage(), 5);
    std::vector<ThumbnailFileInfo> thumbnails;
    const ThumbnailInfo thumbnail = NewThumbnail(*format, info, thumbnails, 16, 8, 42);
    auto file = store_.storage().openBitmapFile(5, true, true);
    // The thumbnail goes in first, and writeBitmap then stores the page again through the same
    // open file. The header must list the thumbnail afterwards; FlippedBytesAreRejected relies on
    // finding exactly one entry.
    format->storeThumbnail(file, thumbnail, info, thumbnails);
    format->writeBitmap(file, info, page_.data.data());
    file->closeFile();
  }

  // This overwrites the stored file and leaves it that way. Tests therefore end by passing sound_
  // again, which shows that the fixture itself still verifies and that the damage caused the
  // rejections.
  bool VerifyBytes(const std::vector<std::uint8_t>& bytes) {
    WriteWhole(store_.path(5), bytes);
    return Verify(store_.storage(), 5);
  }

  // The header block is encoded anew from the changed fields, unlike the raw byte flips in
  // FlippedBytesAreRejected. Just that block is replaced in a copy, so the thumbnail bytes and the
  // stream stay as they were in sound_.
  std::vector<std::uint8_t> WithHeader(const std::function<void(layout::FileHeader&)>& change) {
    auto decoded = layout::DecodeHeader(sound_.data(), sound_.size());
    EXPECT_TRUE(decoded.header);
    change(*decoded.header);
    auto block = layout::EncodeHeader(*decoded.header);
    auto bytes = sound_;
    std::copy(block.begin(), block.end(), bytes.begin());
    return bytes;
  }

  TestStore store_;
  testing::TestPage page_;
  std::vector<std::uint8_t> sound_;
};

TEST_P(DamagedFile, TruncatedAtAnyOffsetIsRejected) {
  const std::size_t n = sound_.size();
  const std::size_t data = static_cast<std::size_t>(layout::kDataOffset);
  std::vector<std::size_t> lengths = {0,    1,    7,    8,        100,  4088,     4095,
                                      4096, 4097, 5000, data - 1, data, data + 1, n - 1};
  // Fifteen cuts at sixteenths of the stream: 1600 stream bytes would be cut to 100, 200 and so on
  // up to 1500. The loop stops before 16, which would give the full length and thus the sound
  // file.
  for (std::size_t i = 1; i < 16; ++i) lengths.push_back(data + (n - data) * i / 16);
  for (std::size_t length : lengths) {
    std::vector<std::uint8_t> bytes(sound_.begin(), sound_.begin() + static_cast<long>(length));
    EXPECT_FALSE(VerifyBytes(bytes)) << "truncated to " << length << " of " << n;
  }
  EXPECT_TRUE(VerifyBytes(sound_));
}

TEST_P(DamagedFile, FlippedBytesAreRejected) {
  auto decoded = layout::DecodeHeader(sound_.data(), sound_.size());
  ASSERT_EQ(decoded.header->thumbnails.size(), 1u);
  // The reference points into decoded, which must stay alive while the offsets are gathered. The
  // thumbnail's place is read from the header because the store chose it.
  const auto& thumbnail = decoded.header->thumbnails[0];
  const std::size_t data = static_cast<std::size_t>(layout::kDataOffset);
  const std::size_t offsets[] = {
      0,
      8,
      20,
      24,
      48,
      52,
      64,                                               // magic, version, type, id, sizes, checksum
      layout::kThumbnailTableOffset + 4,                // thumbnail directory
      layout::kHeaderChecksumOffset + 3,                // header checksum
      static_cast<std::size_t>(thumbnail.getOffset()),  // thumbnail bytes
      data,
      data + 1,
      data + (sound_.size() - data) / 2,
      sound_.size() - 1};  // stored stream
  for (std::size_t offset : offsets) {
    auto bytes = sound_;
    // XOR with a non-zero value changes the byte whatever it holds, for example 0x5a to 0x4a, so
    // no case can be a no-op. Starting from a fresh copy keeps the damage to one byte at a time.
    bytes[offset] ^= 0x10;
    EXPECT_FALSE(VerifyBytes(bytes)) << "byte " << offset << " flipped";
  }
  EXPECT_TRUE(VerifyBytes(sound_));
}

TEST_P(DamagedFile, WrongMagicSizesOrStateAreRejected) {
  auto wrongMagic = sound_;
  wrongMagic[1] = 'X';
  EXPECT_FALSE(VerifyBytes(wrongMagic));

  using Change = std::function<void(layout::FileHeader&)>;
  // Each entry changes one field and must really change it: XOR 1 always alters the checksum, id 6
  // differs from the stored 5, and the last entry turns RAW into ZSTD and the other types into
  // RAW. The thumbnail entry needs the one that SetUp stored.
  const std::pair<const char*, Change> changes[] = {
      {"size + 1", [](auto& h) { h.size += 1; }},
      {"stored size + 1", [](auto& h) { h.storedSize += 1; }},
      {"stored size - 1", [](auto& h) { h.storedSize -= 1; }},
      {"width + 1", [](auto& h) { h.width += 1; }},
      {"never completed", [](auto& h) { h.flags = 0; }},
      {"another bitmap's id", [](auto& h) { h.bitmapId = 6; }},
      {"data checksum", [](auto& h) { h.dataChecksum ^= 1; }},
      {"thumbnail checksum", [](auto& h) { h.thumbnails[0].setChecksum(1); }},
      {"another type",
       [](auto& h) { h.type = h.type == BitmapType::RAW ? BitmapType::ZSTD : BitmapType::RAW; }},
  };
  for (const auto& [name, change] : changes) {
    EXPECT_FALSE(VerifyBytes(WithHeader(change))) << name;
  }
  // Every recorded field and checksum still fits here; the extra byte shows that the file must end
  // exactly where the stored stream does.
  auto longer = sound_;
  longer.push_back(0);
  EXPECT_FALSE(VerifyBytes(longer)) << "a byte appended";
  EXPECT_TRUE(VerifyBytes(sound_));
}

TEST_P(DamagedFile, LoadingADamagedStreamThrowsNamingTheFile) {
  auto bytes = sound_;
  // The damage lies 40 bytes into the stream, so the header stays intact and LoadInfo below still
  // works. RAW has no codec that could stumble over it, so readBitmap must compare the data with
  // what was recorded about it.
  bytes[static_cast<std::size_t>(layout::kDataOffset) + 40] ^= 0xff;
  WriteWhole(store_.path(5), bytes);
  BitmapInfo info = LoadInfo(store_.storage(), 5);
  std::vector<std::uint8_t> data(page_.data.size());
  auto file = store_.storage().openBitmapFile(5, true, false);
  // A try block in place of EXPECT_THROW, because the message is checked too: it must contain the
  // path of the damaged file.
  try {
    IBitmapFormat::GetFormat(GetParam())->readBitmap(file, info, data.data());
    FAIL() << "a damaged stream loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(store_.path(5)), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, DamagedFile, ::testing::ValuesIn(kTypes));

// ---- Files that a client writes itself ------------------------------------------------------

class ClientWrite : public ::testing::TestWithParam<BitmapType> {
 protected:
  // What the server's file write does: acquire, the client writes the stream at the data offset,
  // release, then open for writing, complete and commit.
  BitmapInfo WriteAsClient(const testing::TestPage& page, const std::vector<std::uint8_t>& stream) {
    auto format = IBitmapFormat::GetFormat(page.info.getType());
    int id = page.info.getBitmapId();
    // The steps depend on this order: prepareBitmap and acquireFile provide the file the client
    // writes, and releaseFile comes before the server opens it. If afterFileWrite or
    // finishFileWrite throws, closeFile is not reached, and the refusal tests then expect no file
    // at the store's path.
    store_.storage().prepareBitmap(page.info);
    std::string path = store_.storage().acquireFile(id, false);
    // Opened without O_CREAT, so acquireFile must already have created the file.
    int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0) << path;
    // The client writes from the bitmap offset on and leaves the bytes before it alone; the header
    // is the server's part of the work.
    EXPECT_EQ(::pwrite(fd, stream.data(), stream.size(), format->getBitmapOffset()),
              static_cast<ssize_t>(stream.size()));
    ::close(fd);
    store_.storage().releaseFile(id, false);
    auto file = store_.storage().openBitmapFile(id, true, true);
    // A copy, because the calls below fill in what the client did not state, such as the
    // compressed size, and the caller compares the returned info with what was stored.
    BitmapInfo info = page.info;
    format->completeInfo(info);
    format->afterFileWrite(file, info);
    format->finishFileWrite(file, info);
    file->closeFile();
    return info;
  }

  std::vector<ThumbnailFileInfo> LoadThumbnails(int id) {
    BitmapInfo info = LoadInfo(store_.storage(), id);
    std::vector<ThumbnailFileInfo> thumbnails;
    auto reader = store_.storage().openBitmapFile(id, true, false);
    IBitmapFormat::GetFormat(info.getType())->readFileInfo(reader, info, thumbnails);
    return thumbnails;
  }

  TestStore store_;
};

TEST_P(ClientWrite, AFileWrittenWithThePlainCodecBecomesSound) {
  auto page = MakePage(GetParam(), PageKind::CONTONE, 11);
  auto stream = EncodeWithPlainLibrary(GetParam(), page.data);
  BitmapInfo info = WriteAsClient(page, stream);
  // The client never states the stored length; it must come from the file itself.
  EXPECT_EQ(info.getSizeCompressed(), static_cast<int>(stream.size()));
  EXPECT_EQ(LoadInfo(store_.storage(), 11), info);
  EXPECT_TRUE(Verify(store_.storage(), 11));
  EXPECT_EQ(ReadPage(store_.storage(), 11), page.data);
}

TEST_P(ClientWrite, AStreamOfTheWrongSizeIsRefusedAndNothingIsCommitted) {
  auto page = MakePage(GetParam(), PageKind::CONTONE, 12);
  auto shorter = page.data;
  // The stream is well formed for its codec and 100 bytes short of the page, so it can be refused
  // only by comparing the sizes.
  shorter.resize(shorter.size() - 100);
  EXPECT_THROW(WriteAsClient(page, EncodeWithPlainLibrary(GetParam(), shorter)),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(store_.path(12)));
  std::vector<std::uint8_t> garbage(5000, 0x5a);
  // For RAW any bytes form a valid stream, so there the length alone gives this away. The second
  // call also shows that a bitmap can be prepared and acquired again after a refusal.
  EXPECT_THROW(WriteAsClient(page, garbage), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(store_.path(12)));
}

TEST_P(ClientWrite, ACommittedFileThatWasNeverFinishedIsNotSound) {
  auto page = MakePage(GetParam(), PageKind::CONTONE, 13);
  auto stream = EncodeWithPlainLibrary(GetParam(), page.data);
  store_.storage().prepareBitmap(page.info);
  std::string path = store_.storage().acquireFile(13, false);
  // Zeros fill the area before the data offset and the sound stream is appended behind them, so a
  // rejection can come only from the header that was not written.
  WriteWhole(path, std::vector<std::uint8_t>(static_cast<std::size_t>(layout::kDataOffset), 0));
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<long>(stream.size()));
  store_.storage().releaseFile(13, false);
  // Opened for writing and closed without afterFileWrite and finishFileWrite, the steps
  // WriteAsClient runs in between.
  store_.storage().openBitmapFile(13, true, true)->closeFile();
  EXPECT_FALSE(Verify(store_.storage(), 13));
}

TEST_P(ClientWrite, ThumbnailsAreStoredDescribedAndKeptByLaterStores) {
  const BitmapType type = GetParam();
  auto format = IBitmapFormat::GetFormat(type);
  auto page = MakePage(type, PageKind::CONTONE, 14);
  BitmapInfo info = page.info;
  std::vector<ThumbnailFileInfo> thumbnails;
  store_.storage().prepareBitmap(info);
  std::string path = store_.storage().acquireFile(14, false);

  std::vector<std::vector<std::uint8_t>> pixels;
  for (int i = 0; i < 2; ++i) {
    ThumbnailInfo thumbnail;
    thumbnail.setNumber(format->addThumbnail(info, thumbnails));
    EXPECT_EQ(thumbnail.getNumber(), i);
    thumbnail.setWidth(20);
    thumbnail.setHeight(10);
    thumbnail.setSeparations(4);
    pixels.emplace_back(800);
    // The two patterns differ, so swapped thumbnails would be noticed: pixel 100 is 300 mod 256 =
    // 44 in the first and 400 mod 256 = 144 in the second. The 800 bytes are 20 x 10 pixels in 4
    // separations.
    for (std::size_t p = 0; p < 800; ++p) pixels.back()[p] = static_cast<std::uint8_t>(p * (i + 3));
    thumbnail.setPixels(pixels.back());
    auto view = store_.storage().openBitmapFile(14, true, true);  // as closeThumbnail opens it
    format->storeThumbnail(view, thumbnail, info, thumbnails);
    view->closeFile();
    ASSERT_EQ(thumbnails.size(), static_cast<std::size_t>(i + 1));
  }
  auto stream = EncodeWithPlainLibrary(type, page.data);
  // With in and out together the existing file is opened without truncation; out alone would wipe
  // the thumbnails just stored. The temporary closes the file at the end of the statement, before
  // releaseFile.
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
      .seekp(format->getBitmapOffset())
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<long>(stream.size()));
  store_.storage().releaseFile(14, false);
  auto file = store_.storage().openBitmapFile(14, true, true);
  format->completeInfo(info);
  format->afterFileWrite(file, info);
  format->finishFileWrite(file, info);
  file->closeFile();
  ASSERT_TRUE(Verify(store_.storage(), 14));

  // Run after both stores. It compares the list read back with the one built up by storeThumbnail,
  // then cuts each thumbnail out of the file by its offset, counted from the file's start, and
  // decodes it with the plain library.
  auto checkThumbnails = [&] {
    BitmapInfo loaded = LoadInfo(store_.storage(), 14);
    std::vector<ThumbnailFileInfo> listed;
    auto reader = store_.storage().openBitmapFile(14, true, false);
    format->readFileInfo(reader, loaded, listed);
    ASSERT_EQ(listed, thumbnails);
    auto whole = ReadWhole(store_.path(14));
    for (std::size_t i = 0; i < listed.size(); ++i) {
      std::vector<std::uint8_t> stored(
          whole.begin() + listed[i].getOffset(),
          whole.begin() + listed[i].getOffset() + listed[i].getStoredSize());
      EXPECT_EQ(listed[i].getType(), type);
      EXPECT_EQ(DecodeWithPlainLibrary(type, stored, pixels[i].size()), pixels[i]);
    }
  };
  checkThumbnails();
  // A store of new data through shared memory keeps the thumbnails.
  auto other = MakePage(type, PageKind::HALFTONE, 14);
  other.info.setType(type);
  auto writer = store_.storage().openBitmapFile(14, true, true);
  BitmapInfo otherInfo = other.info;
  // Neither the info nor the call mentions the thumbnails, so writeBitmap has to carry them over
  // from the file it replaces.
  format->writeBitmap(writer, otherInfo, other.data.data());
  writer->closeFile();
  EXPECT_TRUE(Verify(store_.storage(), 14));
  EXPECT_EQ(ReadPage(store_.storage(), 14), other.data);
  checkThumbnails();
}

TEST_P(ClientWrite, ThumbnailsThatDoNotFitOrDoNotMatchAreRefused) {
  auto format = IBitmapFormat::GetFormat(GetParam());
  auto page = MakePage(GetParam(), PageKind::CONTONE, 15);
  store_.storage().prepareBitmap(page.info);
  store_.storage().acquireFile(15, false);
  auto file = store_.storage().openBitmapFile(15, true, true);
  std::vector<ThumbnailFileInfo> thumbnails;
  ThumbnailInfo thumbnail;
  thumbnail.setNumber(0);
  thumbnail.setWidth(10);
  thumbnail.setHeight(10);
  // 99 pixels for a 10 x 10 thumbnail that needs 100.
  thumbnail.setPixels(std::vector<std::uint8_t>(99));
  EXPECT_THROW(format->storeThumbnail(file, thumbnail, page.info, thumbnails),
               std::invalid_argument);
  // Incompressible pixels larger than the thumbnail area.
  thumbnail.setWidth(1100);
  thumbnail.setHeight(1000);
  std::vector<std::uint8_t> noise(1100 * 1000);
  std::uint64_t x = 1;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 6364136223846793005ULL + 1) >> 56);
  thumbnail.setPixels(noise);
  // Lack of room is a std::runtime_error, while a bad request is a std::invalid_argument. The
  // latter is a std::logic_error, so this handler would not catch it by mistake.
  try {
    format->storeThumbnail(file, thumbnail, page.info, thumbnails);
    FAIL() << "an oversized thumbnail was stored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("do not fit"), std::string::npos) << e.what();
  }
  thumbnail.setWidth(4);
  thumbnail.setHeight(2);
  thumbnail.setPixels(std::vector<std::uint8_t>(8, 1));
  // Number 0 is still free after the two refusals, so a failed storeThumbnail must neither take
  // the number nor leave an entry in the list.
  format->storeThumbnail(file, thumbnail, page.info, thumbnails);
  EXPECT_THROW(format->storeThumbnail(file, thumbnail, page.info, thumbnails),
               std::invalid_argument);  // number 0 is taken
  EXPECT_EQ(thumbnails.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ClientWrite, ::testing::ValuesIn(kTypes));

// The frame checks that every compressed type shares: a client's stream is refused with the
// cause when its frame gives more or fewer bytes than the page, is cut short, or is followed by
// anything.
class ClientFrame : public ClientWrite {};

TEST_P(ClientFrame, AStreamWhoseFrameDoesNotFitThePageIsRefusedWithItsCause) {
  const std::string codec = GetParam() == BitmapType::ZSTD ? "zstd" : "lz4";
  auto page = MakePage(GetParam(), PageKind::CONTONE, 14);
  auto sound = EncodeWithPlainLibrary(GetParam(), page.data);
  auto shorterPage = page.data, longerPage = page.data;
  shorterPage.resize(shorterPage.size() - 100);
  longerPage.resize(longerPage.size() + 100, 7);
  auto cut = sound;
  cut.resize(cut.size() - 8);
  auto followed = sound;
  // Three bytes are fewer than the 4-byte magic number of either codec, so they cannot pass for
  // the start of another frame.
  followed.insert(followed.end(), {1, 2, 3});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    std::string cause;
  };
  // The causes are matched as parts of the message, so rewording the codec errors breaks this
  // test.
  const Case cases[] = {
      {"fewer bytes", EncodeWithPlainLibrary(GetParam(), shorterPage), codec + " frame gives"},
      {"more bytes", EncodeWithPlainLibrary(GetParam(), longerPage),
       codec + " frame longer than the data size"},
      {"cut short", cut, codec + " frame is truncated"},
      {"followed by more", followed, "data after the end of the " + codec + " frame"},
  };
  for (const Case& c : cases) {
    try {
      WriteAsClient(page, c.stream);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos)
          << c.what << ": " << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(store_.path(14))) << c.what;
  }
}

// An update through the file (a thumbnail added): a stream that the client leaves as the store
// wrote it is committed as it is; one that it replaced is decoded whole and refused when it does
// not decode, also when the client wrote a header that claims the new bytes.
TEST_P(ClientFrame, AnUpdatedStreamIsCheckedWhateverItsHeaderClaims) {
  const BitmapType type = GetParam();
  auto format = IBitmapFormat::GetFormat(type);
  auto page = MakePage(type, PageKind::CONTONE, 16);
  const BitmapInfo stored = StorePage(store_.storage(), page);
  // One update as a client makes it: acquire the stored file, perhaps replace its stream, add a
  // thumbnail through a second open, release and finish. With replaceStream the finishing steps
  // are expected to throw, so the size check at the end applies to the accepted update.
  const auto update = [&](bool replaceStream) {
    std::string path = store_.storage().acquireFile(16, false);
    if (replaceStream) {
      std::vector<std::uint8_t> whole = ReadWhole(path);
      std::fill(whole.begin() + layout::kDataOffset, whole.end(), std::uint8_t{0x5a});
      // The checksum is seeded with the type and the page size, so a claim that is to match has to
      // start from the same two values as the stored header did.
      layout::StreamChecksum claimed(layout::StreamSeed(type, stored.getSize()));
      claimed.update(whole.data() + layout::kDataOffset, whole.size() - layout::kDataOffset);
      auto header = layout::DecodeHeader(whole.data(), layout::kHeaderSize).header;
      ASSERT_TRUE(header.has_value());
      // The header now agrees with the 0x5a bytes, so comparing checksums would accept them;
      // decoding is what has to reveal that they are no stream.
      header->dataChecksum = claimed.digest();
      layout::HeaderBlock block = layout::EncodeHeader(*header);
      std::copy(block.begin(), block.end(), whole.begin());
      WriteWhole(path, whole);
    }
    BitmapInfo info = stored;
    std::vector<ThumbnailFileInfo> thumbnails;
    const ThumbnailInfo thumbnail = NewThumbnail(*format, info, thumbnails, 4, 2, 3);
    auto view = store_.storage().openBitmapFile(16, true, true);
    format->storeThumbnail(view, thumbnail, info, thumbnails);
    view->closeFile();
    store_.storage().releaseFile(16, false);
    auto file = store_.storage().openBitmapFile(16, true, true);
    format->completeInfo(info);
    format->afterFileWrite(file, info);
    format->finishFileWrite(file, info);
    file->closeFile();
    EXPECT_EQ(info.getSizeCompressed(), stored.getSizeCompressed());
  };
  // The refused update comes first, so the accepted one below also shows that the bitmap can still
  // be acquired and updated afterwards.
  EXPECT_THROW(update(true), std::runtime_error);
  EXPECT_TRUE(Verify(store_.storage(), 16));
  EXPECT_TRUE(LoadThumbnails(16).empty());  // the refused update left the stored file as it was
  update(false);
  EXPECT_TRUE(Verify(store_.storage(), 16));
  EXPECT_EQ(LoadThumbnails(16).size(), 1u);
  EXPECT_EQ(ReadPage(store_.storage(), 16), page.data);
}

INSTANTIATE_TEST_SUITE_P(CompressedTypes, ClientFrame,
                         ::testing::Values(BitmapType::ZSTD, BitmapType::LZ4));

}  // namespace
}  // namespace kestrin::dovrel::quon
