// Access to a bitmap's storage file by the client, and thumbnails.

#include <gtest/gtest.h>

#include <future>

#include "quon_bitmap/quon_bitmap.h"
#include "server_fixture.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::QuonBitmap;
using kestrin::iface::quoni::FileInfo;
using State = QuonBitmap::AccessState;

// Runs on a fake store that writes its calls to log, so the tests can check the order of storage
// calls as well as the results.
class FileAccessTest : public ServerTest {
 protected:
  void SetUp() override { start(); }
  // The access state is read through QuonBitmap, the concrete class, hence the cast from the
  // interface.
  static State state(const std::shared_ptr<IBitmap>& bitmap) {
    return std::dynamic_pointer_cast<QuonBitmap>(bitmap)->getAccessState();
  }
  static ThumbnailInfo thumbnail(int number) {
    ThumbnailInfo info;
    info.setNumber(number);
    info.setWidth(4);
    info.setHeight(2);
    // 4 x 2 pixels at one byte each give the 8 values.
    info.setPixels(std::vector<std::uint8_t>(8, 0x80));
    return info;
  }
};

TEST_F(FileAccessTest, AClientWritesANewBitmapThroughItsFileWithThumbnails) {
  int id = 0;
  std::shared_ptr<IBitmap> bitmap = create(300, &id);
  log.clear();
  FileInfo file = bitmap->openFile(OpenMode::WRITE);
  // The second argument is 0 for a writer; the readers in the next test show 1.
  EXPECT_EQ(log.matching("acquireFile"), std::vector<std::string>{"acquireFile(1,0)"});
  EXPECT_EQ(file.getFileName(), "fake/1.staging");
  EXPECT_EQ(file.getBitmapOffset(), FakeFormat::kOffset);
  EXPECT_EQ(file.getBitmapSize(), 0);
  EXPECT_TRUE(file.getThumbnails().empty());
  EXPECT_EQ(state(bitmap), State::FILE_WRITING);
  EXPECT_TRUE(bitmap->available());

  for (int k = 0; k < 2; ++k) {
    int number = bitmap->createThumbnail();
    EXPECT_EQ(number, k);
    bitmap->closeThumbnail(thumbnail(number));
  }
  // The client's data has to be in the staging file before close(), which is the call that takes
  // it over.
  store->writeStaging(id, std::vector<unsigned char>(300, 0x42));
  log.clear();
  bitmap->close();
  // The exact order matters: the client's access is released first, then the file is opened again,
  // its description completed and the write finished, and the file is closed last.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"releaseFile(1,0)", "openBitmapFile(1,1,1)",
                                                   "completeInfo(1)", "afterFileWrite(1)",
                                                   "finishFileWrite(1)", "closeFile(1)"}));
  EXPECT_EQ(state(bitmap), State::CLOSED);
  // The fake store adds 4 bytes to the data: 300 become 304, and the 50 bytes used in other tests
  // become 54.
  EXPECT_EQ(bitmap->getCompressedInfo().getSizeCompressed(), 304);
  EXPECT_TRUE(sink.fatals().empty());

  FileInfo reread = bitmap->openFile(OpenMode::READ);
  EXPECT_EQ(reread.getBitmapSize(), 304);
  ASSERT_EQ(reread.getThumbnails().size(), 2u);
  EXPECT_EQ(reread.getThumbnails()[1].getNumber(), 1);
  bitmap->close();
}

TEST_F(FileAccessTest, FileReadersShareTheFileAndTheLastOneClosesIt) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  log.clear();
  bitmap->openFile(OpenMode::READ);
  // READ_COMPRESSED counts as a file reader just like READ. Each reader acquires and releases for
  // itself, and the state changes to CLOSED with the last one.
  bitmap->openFile(OpenMode::READ_COMPRESSED);
  EXPECT_EQ(log.count("acquireFile(1,1)"), 2);
  bitmap->close();
  EXPECT_EQ(state(bitmap), State::FILE_READING);
  bitmap->close();
  EXPECT_EQ(state(bitmap), State::CLOSED);
  EXPECT_EQ(log.count("releaseFile(1,1)"), 2);
}

TEST_F(FileAccessTest, FileReadersAndMemoryReadersWaitForEachOther) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  bitmap->open(OpenMode::READ);
  // std::launch::async is needed: a deferred call would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto fileReader =
      std::async(std::launch::async, [&] { return bitmap->openFile(OpenMode::READ); });
  EXPECT_EQ(fileReader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Ends the memory read, which lets the waiting file reader in. The second half repeats this with
  // the roles exchanged.
  bitmap->close();
  fileReader.get();
  auto memoryReader = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
  EXPECT_EQ(memoryReader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bitmap->close();
  memoryReader.get();
  bitmap->close();
}

TEST_F(FileAccessTest, AFileUpdateWaitsUntilNobodyHasTheBitmapOpen) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  bitmap->openFile(OpenMode::READ);
  auto updater = std::async(std::launch::async, [&] { return bitmap->openFile(OpenMode::UPDATE); });
  EXPECT_EQ(updater.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bitmap->close();
  // get() returns once the update has been granted, so the staging file is written with the bitmap
  // in the FILE_WRITING state.
  EXPECT_EQ(updater.get().getFileName(), "fake/1.staging");
  EXPECT_EQ(state(bitmap), State::FILE_WRITING);
  store->writeStaging(1, std::vector<unsigned char>(50, 0x11));
  bitmap->close();
  EXPECT_EQ(FakeStore::decode(store->stored(1).stream), std::vector<unsigned char>(50, 0x11));
}

// Misuse is reported as a fatal message, but the call still reaches the store, which the counts in
// log prove.
TEST_F(FileAccessTest, ThumbnailMisuseIsReportedAndTheOperationsGoOn) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  bitmap->createThumbnail();  // not open for file writing
  EXPECT_EQ(fatalCount("Bitmap must be opened for file writing"), 1);
  EXPECT_EQ(log.count("addThumbnail"), 1);

  std::shared_ptr<IBitmap> other = create(20);
  other->openFile(OpenMode::WRITE);
  // No thumbnail was created on this bitmap, so there is none to close.
  other->closeThumbnail(thumbnail(0));
  EXPECT_EQ(fatalCount("No newly created thumbnails to close"), 1);
  EXPECT_EQ(log.count("storeThumbnail"), 1);
  other->createThumbnail();
  // The first thumbnail is still open at this point, and one stays open until close(), which gives
  // the last report.
  other->createThumbnail();
  EXPECT_EQ(fatalCount("Only one thumbnail can be created at a single time, close the currently "
                       "open one first"),
            1);
  store->writeStaging(2, std::vector<unsigned char>(20, 1));
  other->close();
  EXPECT_EQ(fatalCount("Closing bitmap while thumbnail is still opened for writing!"), 1);
}

TEST_F(FileAccessTest, AnUnknownModeIsReportedAndTheRecordHasNoFileName) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  // The value 9 is no known mode. The record still carries the offset and the stored size of 54,
  // but no file is acquired for the caller, so no close() follows.
  FileInfo file = bitmap->openFile(static_cast<OpenMode>(9));
  EXPECT_EQ(fatalCount("Unknown OpenMode: OpenMode(9)"), 1);
  EXPECT_EQ(file.getFileName(), "");
  EXPECT_EQ(file.getBitmapOffset(), FakeFormat::kOffset);
  EXPECT_EQ(file.getBitmapSize(), 54);
  EXPECT_EQ(state(bitmap), State::CLOSED);
}

TEST_F(FileAccessTest, AWriteOfANewBitmapReportsAfterTheFirstStore) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  // WRITE is meant for the first store. On a stored bitmap it is reported and then carried out all
  // the same, so it still needs its close().
  bitmap->openFile(OpenMode::WRITE);
  EXPECT_EQ(fatalCount("To write a bitmap multiple times, use UPDATE"), 1);
  EXPECT_EQ(state(bitmap), State::FILE_WRITING);
  store->writeStaging(1, std::vector<unsigned char>(50, 2));
  bitmap->close();
}

TEST_F(FileAccessTest, AFileWriteThatCannotBeFinishedLeavesTheStoredVersion) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  bitmap->openFile(OpenMode::UPDATE);
  int number = bitmap->createThumbnail();
  bitmap->closeThumbnail(thumbnail(number));
  store->writeStaging(1, std::vector<unsigned char>(50, 7));
  // Set after the file was opened and the thumbnail closed, so the failure hits the very last step
  // of taking the new version over.
  store->failOn("finishFileWrite");
  EXPECT_THROW(bitmap->close(), std::runtime_error);
  // Although close() threw, the bitmap is closed and can be opened again at once.
  EXPECT_EQ(state(bitmap), State::CLOSED);
  FileInfo file = bitmap->openFile(OpenMode::READ);
  EXPECT_TRUE(file.getThumbnails().empty());  // the thumbnail went with the unfinished write
  EXPECT_EQ(file.getBitmapSize(), 54);
  bitmap->close();
  std::vector<unsigned char> original(50);
  // Rebuilds what createStored(50, 1) had stored: byte i is 1 + i, so 1 to 50.
  for (int i = 0; i < 50; ++i) original[i] = static_cast<unsigned char>(1 + i);
  EXPECT_EQ(FakeStore::decode(store->stored(1).stream), original);
}

TEST_F(FileAccessTest, AFailingFileAccessLeavesNoReaderCounted) {
  std::shared_ptr<IBitmap> bitmap = createStored(50, 1);
  store->failOn("acquireFile");
  EXPECT_THROW(bitmap->openFile(OpenMode::READ), std::runtime_error);
  EXPECT_EQ(state(bitmap), State::CLOSED);
  // The reader must not stay counted after the failed open, or a later writer would wait for a
  // close that nobody owes.
  EXPECT_EQ(std::dynamic_pointer_cast<QuonBitmap>(bitmap)->getReadCount(), 0);
  // This open succeeds, so the failure set above applied to one call and not to those after it.
  bitmap->openFile(OpenMode::READ);
  store->failOn("releaseFile");
  EXPECT_THROW(bitmap->close(), std::runtime_error);
  EXPECT_EQ(state(bitmap), State::CLOSED);
}

}  // namespace
}  // namespace quon_test
