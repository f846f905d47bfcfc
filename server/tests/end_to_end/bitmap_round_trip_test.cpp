// Bitmaps written, read, updated and shared by many threads, on the real store and shared memory.

#include <gtest/gtest.h>
#include <zstd.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "codec_check.h"
#include "format/test_page.h"
#include "real_server.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::testpage::A4PageInfo;
using kestrin::dovrel::quon::testpage::PageKind;
using kestrin::dovrel::quon::testpage::PageSpec;
using kestrin::dovrel::quon::testpage::RenderPage;
using kestrin::iface::quoni::BitmapType;
using kestrin::iface::quoni::FileInfo;
using kestrin::iface::quoni::ThumbnailInfo;

// Sets kind, resolution, type and seed, and leaves every other field of the spec at its default.
PageSpec smallPage(BitmapType type, PageKind kind = PageKind::CONTONE, std::uint64_t seed = 1) {
  PageSpec pageSpec;
  pageSpec.kind = kind;
  pageSpec.resolution = 72;
  pageSpec.type = type;
  pageSpec.seed = seed;
  return pageSpec;
}

// The buffer is sized by the same A4PageInfo the tests pass to create(), so the page and the
// bitmap's window should have equal lengths; the round trip asserts this before it copies.
std::vector<unsigned char> render(const PageSpec& pageSpec) {
  std::vector<unsigned char> page(static_cast<std::size_t>(A4PageInfo(pageSpec).getSize()));
  RenderPage(pageSpec, page.data(), page.size());
  return page;
}

class RoundTripTest : public RealServerTest, public ::testing::WithParamInterface<BitmapType> {
 protected:
  void SetUp() override { start(); }
};

TEST_P(RoundTripTest, APageReadsBackAsWrittenUncompressedCompressedAndAfterAnUpdate) {
  PageSpec pageSpec = smallPage(GetParam());
  std::vector<unsigned char> page = render(pageSpec);
  std::shared_ptr<IBitmap> bitmap = create(A4PageInfo(pageSpec));
  BitmapData written = bitmap->open(OpenMode::WRITE);
  ASSERT_EQ(written.getSize(), static_cast<int>(page.size()));
  std::memcpy(address(written), page.data(), page.size());
  bitmap->close();

  BitmapInfo info = bitmap->getCompressedInfo();
  EXPECT_GT(info.getSizeCompressed(), 0);
  if (GetParam() != BitmapType::RAW) {
    EXPECT_LT(info.getSizeCompressed(), info.getSize());
  }

  BitmapData read = bitmap->open(OpenMode::READ);
  BitmapData packed = bitmap->open(OpenMode::READ_COMPRESSED);
  EXPECT_EQ(std::memcmp(address(read), page.data(), page.size()), 0);
  ASSERT_EQ(packed.getSize(), info.getSizeCompressed());
  EXPECT_EQ(decodeStream(info, address(packed), packed.getSize()), page);
  bitmap->close();
  bitmap->close();

  BitmapData updated = bitmap->open(OpenMode::UPDATE);
  EXPECT_EQ(std::memcmp(address(updated), page.data(), page.size()), 0);
  for (std::size_t i = 0; i < page.size(); i += 4096) page[i] ^= 0xFF;
  std::memcpy(address(updated), page.data(), page.size());
  bitmap->close();
  BitmapData again = bitmap->open(OpenMode::READ);
  EXPECT_EQ(std::memcmp(address(again), page.data(), page.size()), 0);
  bitmap->close();
  EXPECT_EQ(server->status().memoryInUse, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryType, RoundTripTest,
                         ::testing::Values(BitmapType::RAW, BitmapType::ZSTD, BitmapType::LZ4),
                         [](const auto& param) {
                           // The type's name becomes the suffix of the test name. googletest needs
                           // these suffixes to be unique and made of letters, digits and
                           // underscores.
                           return kestrin::iface::quoni::ToString(param.param);
                         });

class EndToEndTest : public RealServerTest {
 protected:
  void SetUp() override { start(); }
};

// Here the client compresses the page itself and puts the frame into the storage file, so the page
// does not pass through a shared-memory window until it is read back.
TEST_F(EndToEndTest, AClientWritesABitmapThroughItsFileWithAThumbnail) {
  PageSpec pageSpec = smallPage(BitmapType::ZSTD, PageKind::HALFTONE);
  std::vector<unsigned char> page = render(pageSpec);
  int id = 0;
  std::shared_ptr<IBitmap> bitmap = create(A4PageInfo(pageSpec), &id);
  FileInfo file = bitmap->openFile(OpenMode::WRITE);
  // ZSTD_compressBound gives the worst-case length, so the compression cannot run out of room; the
  // resize then cuts the buffer to the bytes really produced, which is the length written and
  // compared below.
  std::vector<unsigned char> frame(ZSTD_compressBound(page.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), page.data(), page.size(), 3));
  // Opened without O_CREAT or O_TRUNC: openFile must have made the file already, and whatever it
  // put in front of the bitmap offset has to stay.
  int fd = ::open(file.getFileName().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << file.getFileName();
  ASSERT_EQ(::pwrite(fd, frame.data(), frame.size(), file.getBitmapOffset()),
            static_cast<ssize_t>(frame.size()));
  ::close(fd);

  ThumbnailInfo thumbnail;
  thumbnail.setNumber(bitmap->createThumbnail());
  thumbnail.setWidth(16);
  thumbnail.setHeight(8);
  thumbnail.setSeparations(1);
  thumbnail.setBitsPerSample(8);
  // 16 x 8 pixels with one separation of 8 bits make 128 bytes. The values run from 0 to 254 in
  // steps of 2, so none wraps and no two are equal.
  std::vector<std::uint8_t> pixels(128);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 2);
  thumbnail.setPixels(pixels);
  // The thumbnail has to be closed before the bitmap; closing the bitmap first would be reported
  // as misuse.
  bitmap->closeThumbnail(thumbnail);
  bitmap->close();
  // No call passed the frame's length on, yet the stored size must match it exactly.
  EXPECT_EQ(bitmap->getCompressedInfo().getSizeCompressed(), static_cast<int>(frame.size()));

  BitmapData read = bitmap->open(OpenMode::READ);
  EXPECT_EQ(std::memcmp(address(read), page.data(), page.size()), 0);
  bitmap->close();

  FileInfo reread = bitmap->openFile(OpenMode::READ);
  // Asserted rather than expected, because the next line takes the first element.
  ASSERT_EQ(reread.getThumbnails().size(), 1u);
  const auto& stored = reread.getThumbnails()[0];
  std::vector<unsigned char> bytes(static_cast<std::size_t>(stored.getStoredSize()));
  // The bitmap stays open for file reading until the last close, so the name and offset in the
  // record are used while that access is held.
  fd = ::open(reread.getFileName().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), stored.getOffset()),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // The thumbnail has a stream type of its own, independent of the bitmap's ZSTD, so it is decoded
  // by the type in its record.
  EXPECT_EQ(decodeStream(stored.getType(), bytes.data(), bytes.size(), pixels.size()),
            std::vector<unsigned char>(pixels.begin(), pixels.end()));
  bitmap->close();
}

// The inner block ends the lifetime of the handle. persist() has to come before that, as a bitmap
// that is not persistent goes away with its last handle.
TEST_F(EndToEndTest, APersistentBitmapIsAttachedAgainByIdAfterItsHandleWasDropped) {
  PageSpec pageSpec = smallPage(BitmapType::LZ4);
  std::vector<unsigned char> page = render(pageSpec);
  int id = 0;
  {
    std::shared_ptr<IBitmap> bitmap = create(A4PageInfo(pageSpec), &id);
    std::memcpy(address(bitmap->open(OpenMode::WRITE)), page.data(), page.size());
    bitmap->close();
    persist({id});
  }
  EXPECT_EQ(server->status().attachedCount, 0);
  std::shared_ptr<IBitmap> again = server->attach(id, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getInfo().getWidth(), A4PageInfo(pageSpec).getWidth());
  BitmapData read = again->open(OpenMode::READ);
  EXPECT_EQ(std::memcmp(address(read), page.data(), page.size()), 0);
  again->close();
}

// Every stored content carries its own version in its first 8 bytes and a pattern derived from
// it, so a reader can tell a torn or mixed read from a sound one.
void fillVersion(unsigned char* data, int size, std::uint64_t version) {
  std::memcpy(data, &version, sizeof version);
  // An xorshift generator stays at zero once its state is zero; the added 1 keeps version 0 from
  // starting there.
  std::uint64_t state = version * 0x9E3779B97F4A7C15ull + 1;
  // Bytes 0 to 7 hold the version, so the pattern starts at 8; size must be at least 8.
  for (int i = 8; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    data[i] = static_cast<unsigned char>(state);
  }
}
// Takes the version from the data, builds the full content that version should have and compares
// all of it, so bytes from two different writes do not match. The version is handed out even when
// the result is false.
bool holdsVersion(const unsigned char* data, int size, std::uint64_t* version) {
  std::memcpy(version, data, sizeof *version);
  std::vector<unsigned char> expected(static_cast<std::size_t>(size));
  fillVersion(expected.data(), size, *version);
  return std::memcmp(expected.data(), data, size) == 0;
}

// Checks two rules under load: content read is whole, belonging to one version, and it is no older
// than the version known to be complete before the read was opened. Threads count failures in an
// atomic, and the main thread judges them after the joins.
TEST_F(EndToEndTest, ManyThreadsOnManyBitmapsReadOnlyWhatWasCompletelyWritten) {
  constexpr int kBitmaps = 12, kThreads = 8, kRounds = 60, kSize = 200000;
  std::vector<int> ids(kBitmaps);
  std::vector<std::shared_ptr<IBitmap>> handles(kBitmaps);
  std::vector<std::atomic<std::uint64_t>> committed(kBitmaps);  // last completed version
  for (int b = 0; b < kBitmaps; ++b) {
    BitmapInfo info;
    info.setSize(kSize);
    info.setType(b % 3 == 0 ? BitmapType::LZ4 : BitmapType::ZSTD);
    handles[b] = create(info, &ids[b]);
    BitmapData data = handles[b]->open(OpenMode::WRITE);
    // The upper 32 bits are a counter and the lower 32 the bitmap's index: bitmap 5 starts with
    // 4294967296 + 5 = 4294967301. The counter 1 is used up here, which is why nextVersion starts
    // at 2.
    fillVersion(address(data), kSize, std::uint64_t{1} << 32 | b);
    handles[b]->close();
    committed[b] = std::uint64_t{1} << 32 | b;
  }
  // Persistent bitmaps outlive their handles, so the final count can still find all twelve after
  // handles is cleared.
  persist(ids);
  std::atomic<std::uint64_t> nextVersion{2};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index repeats each thread's sequence of random numbers from run
      // to run; how the threads interleave still varies.
      std::mt19937 random(t);
      for (int round = 0; round < kRounds; ++round) {
        int b = static_cast<int>(random() % kBitmaps);
        // Half of the clients attach by id, the others use a kept handle.
        std::shared_ptr<IBitmap> bitmap = (random() % 2) ? server->attach(ids[b], "") : handles[b];
        if (!bitmap) {
          ++failures;
          continue;
        }
        // Of four equally likely values, 0 updates, 1 reads compressed, and 2 and 3 both read
        // plainly.
        switch (random() % 4) {
          case 0: {  // update
            BitmapData data = bitmap->open(OpenMode::UPDATE);
            // Drawn after the UPDATE is open, so as long as updates of one bitmap exclude each
            // other, its versions rise in the order they are stored.
            std::uint64_t version = (nextVersion++ << 32) | static_cast<std::uint64_t>(b);
            fillVersion(address(data), kSize, version);
            bitmap->close();
            // Published after close() has returned, so readers are not held to a version that is
            // still being stored. A reader may meet a newer one, which the checks accept.
            committed[b] = version;
            break;
          }
          case 1: {  // compressed read
            // Must be read before the open: a version committed later could be newer than the
            // content this open delivers and would count as a false failure.
            std::uint64_t before = committed[b];
            BitmapData data = bitmap->open(OpenMode::READ_COMPRESSED);
            BitmapInfo info = bitmap->getInfo();
            std::vector<unsigned char> decoded =
                decodeStream(info.getType(), address(data), data.getSize(), kSize);
            // Closed after decoding, because the stream lies in the shared window until then.
            bitmap->close();
            std::uint64_t version = 0;
            if (!holdsVersion(decoded.data(), kSize, &version) || version < before) ++failures;
            break;
          }
          default: {  // read
            std::uint64_t before = committed[b];
            BitmapData data = bitmap->open(OpenMode::READ);
            std::uint64_t version = 0;
            bool sound = holdsVersion(address(data), kSize, &version);
            bitmap->close();
            // The low half must name this bitmap. Content that is whole but came from another one,
            // say index 3 read through bitmap 5, passes holdsVersion and is caught here.
            if (!sound || version < before || (version & 0xFFFFFFFF) != static_cast<unsigned>(b)) {
              ++failures;
            }
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Drops the kept handles so that the attached count below can reach zero.
  handles.clear();
  QuonAdmin::Status status = server->status();
  EXPECT_EQ(status.memoryInUse, 0);
  EXPECT_EQ(status.attachedCount, 0);
  EXPECT_EQ(status.bitmapCount, static_cast<std::size_t>(kBitmaps));
}

// A description is completed as the format completes it: the size from the geometry when there
// is one; one it cannot complete is refused, never made into a bitmap of the size it named.
TEST_F(EndToEndTest, ADescriptionIsCompletedFromItsGeometryOrRefused) {
  // In the second case, 100 x 10 x 4 samples of 1 bit would fit in 500 bytes if packed tightly;
  // the expected 520 are 10 rows of 52 bytes, so rows are padded, and the given size 5 is ignored.
  // In the fourth, 100000 x 100000 x 4 is 40,000,000,000 bytes, beyond an int.
  struct Case {
    const char* name;
    int width, height, separations, bits, size;
    int expected;  // the bitmap's size; -1: refused
  } cases[] = {
      {"geometry without a size", 100, 10, 1, 8, 0, 1000},
      {"a size that does not match the geometry", 100, 10, 4, 1, 5, 520},
      {"data without a geometry", 0, 0, 1, 8, 700, 700},
      {"a geometry beyond 2^31-1 bytes", 100000, 100000, 4, 8, 0, -1},
      {"no bits per sample", 100, 10, 1, 0, 0, -1},
      {"no separation", 100, 10, 0, 8, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapInfo info;
    info.setType(BitmapType::ZSTD);
    info.setWidth(c.width);
    info.setHeight(c.height);
    info.setSeparations(c.separations);
    info.setBitsPerSample(c.bits);
    info.setSize(c.size);
    if (c.expected < 0) {
      EXPECT_THROW(create(info), std::invalid_argument);
      continue;
    }
    std::shared_ptr<IBitmap> bitmap = create(info);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->getInfo().getSize(), c.expected);
    BitmapData written = bitmap->open(OpenMode::WRITE);
    ASSERT_EQ(written.getSize(), c.expected);
    std::memset(address(written), 0x5A, static_cast<std::size_t>(c.expected));
    bitmap->close();
    BitmapData read = bitmap->open(OpenMode::READ);
    ASSERT_EQ(read.getSize(), c.expected);
    // Looking at the last byte, index 519 for a size of 520, shows that the window was stored and
    // loaded over its full length.
    EXPECT_EQ(address(read)[c.expected - 1], 0x5A);
    bitmap->close();
  }
  EXPECT_EQ(server->status().memoryInUse, 0);
}

}  // namespace
}  // namespace quon_test
