// A local bitmap handle: its description, access states, and the shared-memory opens and closes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quon_bitmap/quon_bitmap.h"
#include "server_fixture.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::QuonBitmap;
using State = QuonBitmap::AccessState;

// Starts the server before each test and adds helpers to look at a handle's state and at the bytes
// in its window.
class BitmapHandleTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // The access state is not part of IBitmap, so the handle is cast to the local class; a remote
  // handle would give null here.
  static State state(const std::shared_ptr<IBitmap>& bitmap) {
    return std::dynamic_pointer_cast<QuonBitmap>(bitmap)->getAccessState();
  }
  // Byte i is seed + i modulo 256: with seed 11, byte 244 is 255 and byte 245 is 0 again.
  static std::vector<unsigned char> pattern(int size, unsigned char seed) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
    return bytes;
  }
  std::vector<unsigned char> bytesAt(const kestrin::iface::quoni::BitmapData& data) {
    unsigned char* start = address(data);
    return std::vector<unsigned char>(start, start + data.getSize());
  }
  // A stored bitmap of this unit that is not attached, recovered as persistent.
  std::shared_ptr<IBitmap> attachStored(int id, int size, unsigned char seed) {
    store->addStored(id, size, seed);
    // The listing makes the server know the stored file, so that attach finds the id.
    server->filesRecovered({{0, "fake/" + std::to_string(id), 1.0}}, false, false);
    return server->attach(id, "");
  }
};

TEST_F(BitmapHandleTest, ANewBitmapIsNotAvailableAndItsDescriptionNeedsNoService) {
  BitmapInfo info;
  info.setWidth(10);
  info.setHeight(4);
  // A compressed size supplied by the client is not kept: the description reads 0 below.
  info.setSizeCompressed(99);
  int id = 0;
  std::string unit;
  std::shared_ptr<IBitmap> bitmap = server->createBitmap(info, id, unit);
  EXPECT_EQ(log.matching("completeInfo").size(), 1u);
  EXPECT_EQ(log.count("prepareBitmap(1)"), 1);
  log.clear();
  EXPECT_FALSE(bitmap->available());
  BitmapInfo described = bitmap->getInfo();
  EXPECT_EQ(described.getSize(), 40);           // completed from the geometry
  EXPECT_EQ(described.getSizeCompressed(), 0);  // nothing stored yet
  EXPECT_TRUE(log.calls().empty());
  // The bitmap was not opened, so its state has no case in close() and is reported.
  bitmap->close();
  EXPECT_EQ(fatalCount("Invalid or unknown access state"), 1);
}

TEST_F(BitmapHandleTest, ABitmapAttachedByIdIsDescribedFromStorageOnFirstUse) {
  std::shared_ptr<IBitmap> bitmap = attachStored(20, 64, 5);
  EXPECT_EQ(state(bitmap), State::UNLOADED);
  EXPECT_TRUE(bitmap->available());
  // Cleared after available(), so the calls checked below belong to getInfo() alone.
  log.clear();
  EXPECT_EQ(bitmap->getInfo().getSize(), 64);
  // One open of the file serves the description and the thumbnails.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"openBitmapFile(20,1,0)", "describeFile(20)",
                                                   "readFileInfo(20)", "closeFile(20)"}));
  EXPECT_EQ(state(bitmap), State::CLOSED);
  // The description is now held by the handle, so a second getInfo() calls no service.
  log.clear();
  bitmap->getInfo();
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(BitmapHandleTest, AWriteBooksItsWindowStoresOnCloseAndFillsInTheCompressedSize) {
  std::shared_ptr<IBitmap> bitmap = create(1000);
  log.clear();
  kestrin::iface::quoni::BitmapData data = bitmap->open(OpenMode::WRITE);
  EXPECT_EQ(data.getSize(), 1000);
  // The account holds the whole window, including the slack the format asks for, while the client
  // was told 1000.
  EXPECT_EQ(status().memoryInUse, 1000 + FakeFormat::kSlack);
  EXPECT_FALSE(bitmap->available());
  std::vector<unsigned char> content = pattern(1000, 9);
  std::copy(content.begin(), content.end(), address(data));
  bitmap->close();

  // The last 1 is the true that closeWrite passes; a load passes false there.
  EXPECT_EQ(log.matching("openBitmapFile"), std::vector<std::string>{"openBitmapFile(1,1,1)"});
  EXPECT_EQ(status().memoryInUse, 0);
  EXPECT_EQ(memory->inUse(), 0);
  EXPECT_EQ(state(bitmap), State::CLOSED);
  EXPECT_TRUE(bitmap->available());
  // The fake format's stream is 4 bytes longer than the data: 1000 gives 1004, as 500 gives 504
  // and 32 gives 36 in other tests.
  EXPECT_EQ(bitmap->getCompressedInfo().getSizeCompressed(), 1004);
  EXPECT_EQ(FakeStore::decode(store->stored(1).stream), content);
}

TEST_F(BitmapHandleTest, GetCompressedInfoWaitsForTheFirstStore) {
  std::shared_ptr<IBitmap> bitmap = create(100);
  bitmap->open(OpenMode::WRITE);
  auto waiter = std::async(std::launch::async, [&] { return bitmap->getCompressedInfo(); });
  // A timeout proves that the call is blocked: no compressed size exists until the close below has
  // stored the bitmap.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bitmap->close();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get().getSizeCompressed(), 104);
}

// Three opens need three closes, whatever their kind, since both kinds share one read count.
TEST_F(BitmapHandleTest, ReadersShareOneLoadedWindowPerKindAndTheLastClosesBoth) {
  std::shared_ptr<IBitmap> bitmap = attachStored(30, 500, 11);
  log.clear();
  kestrin::iface::quoni::BitmapData first = bitmap->open(OpenMode::READ);
  kestrin::iface::quoni::BitmapData second = bitmap->open(OpenMode::READ);
  kestrin::iface::quoni::BitmapData packed = bitmap->open(OpenMode::READ_COMPRESSED);
  EXPECT_EQ(log.count("readBitmap(30)"), 1);
  EXPECT_EQ(log.count("readCompressedBitmap(30)"), 1);
  EXPECT_EQ(first.getOffset(), second.getOffset());
  EXPECT_EQ(bytesAt(first), pattern(500, 11));
  EXPECT_EQ(bytesAt(packed), store->stored(30).stream);
  // The compressed window has no slack: it is opened with exactly the compressed size, 504.
  EXPECT_EQ(status().memoryInUse, 500 + FakeFormat::kSlack + 504);

  bitmap->close();
  bitmap->close();
  // One reader is left after two closes, so both windows stay open and booked, even if nobody uses
  // one of them.
  EXPECT_EQ(state(bitmap), State::READING);
  EXPECT_EQ(std::dynamic_pointer_cast<QuonBitmap>(bitmap)->getReadCount(), 1);
  EXPECT_EQ(status().memoryInUse, 500 + FakeFormat::kSlack + 504);
  bitmap->close();
  EXPECT_EQ(state(bitmap), State::CLOSED);
  EXPECT_EQ(status().memoryInUse, 0);
  EXPECT_EQ(memory->inUse(), 0);
}

TEST_F(BitmapHandleTest, ReadersArrivingDuringALoadWaitAndJoinWithoutASecondLoad) {
  std::shared_ptr<IBitmap> bitmap = attachStored(31, 300, 2);
  bitmap->getInfo();
  store->closeGate("readBitmap");
  auto loader = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
  // The loader is now held inside the transfer, which fixes the order: the second open below is
  // sure to meet a load in progress.
  ASSERT_TRUE(store->waitEntered("readBitmap"));
  EXPECT_EQ(state(bitmap), State::BUSY);
  EXPECT_TRUE(bitmap->available());  // operations that do not wait go on during the load
  auto joiner = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
  EXPECT_EQ(joiner.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The loader finishes and sets READING; the joiner then finds the window open and skips the
  // load.
  store->openGate("readBitmap");
  auto a = loader.get();
  auto b = joiner.get();
  EXPECT_EQ(a.getOffset(), b.getOffset());
  EXPECT_EQ(log.count("readBitmap(31)"), 1);
  EXPECT_EQ(bytesAt(b), pattern(300, 2));
  // Each of the two opens needs its own close.
  bitmap->close();
  bitmap->close();
}

// Every step of a load that works on the disk (the open, the transfer and the close of the file)
// leaves the process-wide lock free: operations of the handles that do not wait go on meanwhile.
TEST_F(BitmapHandleTest, ALoadHoldsNoLockWhileItWorksOnTheFile) {
  int id = 40;
  // These are the three calls loadWindow makes on the file without the lock. Every round uses a
  // new bitmap, with ids 40, 41 and 42.
  for (const char* step : {"openBitmapFile", "readBitmap", "closeFile"}) {
    SCOPED_TRACE(step);
    std::shared_ptr<IBitmap> bitmap = attachStored(id++, 200, 3);
    // Reads the description before the gate closes. Otherwise the open below would first stop at
    // the gate for the description instead of for the load.
    bitmap->getInfo();
    store->closeGate(step);
    auto loader = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
    ASSERT_TRUE(store->waitEntered(step));
    auto probe = std::async(std::launch::async, [&] { return bitmap->available(); });
    // The answer is noted while the gate is still closed, and the gate is opened before anything
    // is checked, so that both threads can finish even if the probe was stuck.
    const bool answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    store->openGate(step);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(probe.get());
    EXPECT_EQ(bytesAt(loader.get()), pattern(200, 3));
    bitmap->close();
  }
}

TEST_F(BitmapHandleTest, AnUpdateWaitsForTheReadersThenLoadsAndStoresLikeAWrite) {
  std::shared_ptr<IBitmap> bitmap = attachStored(32, 100, 0);
  bitmap->open(OpenMode::READ);
  // Waits because the bitmap is READING and an update accepts CLOSED alone.
  auto updater = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::UPDATE); });
  EXPECT_EQ(updater.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bitmap->close();
  kestrin::iface::quoni::BitmapData data = updater.get();
  EXPECT_EQ(state(bitmap), State::WRITING);
  EXPECT_EQ(bytesAt(data), pattern(100, 0));
  // Changes the window in place; the stored file gets the byte when the bitmap is closed.
  address(data)[0] = 0xEE;

  // A reader has to wait as well: WRITING is neither READING nor CLOSED.
  auto reader = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bitmap->close();  // the store; the waiting reader then loads the new content
  kestrin::iface::quoni::BitmapData read = reader.get();
  std::vector<unsigned char> expected = pattern(100, 0);
  expected[0] = 0xEE;
  EXPECT_EQ(bytesAt(read), expected);
  bitmap->close();
  EXPECT_EQ(status().memoryInUse, 0);
}

TEST_F(BitmapHandleTest, MisusedOpensAndClosesAreReported) {
  std::shared_ptr<IBitmap> bitmap = createStored(10, 1);
  // A value outside the enum reaches the default case. No window is opened and the state stays
  // CLOSED, so the close that follows is reported too.
  kestrin::iface::quoni::BitmapData unknown = bitmap->open(static_cast<OpenMode>(7));
  EXPECT_EQ(fatalCount("Unknown OpenMode: OpenMode(7)"), 1);
  EXPECT_EQ(unknown.getSize(), 0);
  bitmap->close();
  EXPECT_EQ(fatalCount("Invalid or unknown access state"), 1);
  EXPECT_EQ(state(bitmap), State::CLOSED);

  bitmap->open(OpenMode::WRITE);  // a second write of a stored bitmap
  // The report does not stop the open: the window is handed out and the state becomes WRITING, so
  // a close is still needed.
  EXPECT_EQ(fatalCount("To write a bitmap multiple times, use UPDATE"), 1);
  EXPECT_EQ(state(bitmap), State::WRITING);
  bitmap->close();
}

TEST_F(BitmapHandleTest, ReleasingAnOpenBitmapIsReportedAndStillTellsTheServer) {
  int id = 0;
  std::shared_ptr<IBitmap> bitmap = createStored(10, 1, &id);
  // Made persistent so that the release keeps the entry, which the last check looks for.
  server->setBitmapPersistency(id, "rip1");
  bitmap->open(OpenMode::READ);
  sink.clear();
  bitmap.reset();
  // The order matters. The handle's own report comes first; the last one comes from the window, a
  // member that is destroyed after the handle's destructor body has run.
  EXPECT_EQ(sink.fatalMessages(),
            (std::vector<std::string>{"Bitmap can't be released while it is still open.",
                                      "Internal error in the QUON", "Internal error in the QUON",
                                      "Shared memory not cleaned up correctly"}));
  EXPECT_EQ(status().attachedCount, 0);  // told with hasData true: the persistent entry stays
  EXPECT_TRUE(server->findEntry(id).has_value());
}

// A service that fails in the middle of an open or close leaves the bitmap as it was before,
// with nothing booked, and lets a waiting client go on.
TEST_F(BitmapHandleTest, AFailingServiceLeavesTheBitmapUsable) {
  // failsOnClose tells when the failure is armed: before the open, to hit the load, or between
  // open and close, to hit the store.
  struct Case {
    const char* failing;
    OpenMode mode;
    bool failsOnClose;
  } cases[] = {
      {"openBitmapFile", OpenMode::READ, false},
      {"readBitmap", OpenMode::READ, false},
      {"closeFile", OpenMode::READ, false},
      {"readCompressedBitmap", OpenMode::READ_COMPRESSED, false},
      {"readBitmap", OpenMode::UPDATE, false},
      {"openBitmapFile", OpenMode::UPDATE, true},
      {"writeBitmap", OpenMode::UPDATE, true},
      {"closeFile", OpenMode::UPDATE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " during " + kestrin::iface::quoni::ToString(c.mode) +
                 (c.failsOnClose ? " close" : " open"));
    std::shared_ptr<IBitmap> bitmap = createStored(64, 4);
    // With the description read beforehand, the armed failure hits the load or the store itself.
    bitmap->getInfo();
    if (c.failsOnClose) {
      bitmap->open(c.mode);
      store->failOn(c.failing);
      EXPECT_THROW(bitmap->close(), std::runtime_error);
    } else {
      store->failOn(c.failing);
      EXPECT_THROW(bitmap->open(c.mode), std::runtime_error);
    }
    // The bitmap had stored content before the failure, so CLOSED is the state to return to;
    // compare the failed first store, which returns to CREATED.
    EXPECT_EQ(state(bitmap), State::CLOSED);
    // A failed read gives its count back through leaveReaders; an update does not touch the count.
    EXPECT_EQ(std::dynamic_pointer_cast<QuonBitmap>(bitmap)->getReadCount(), 0);
    EXPECT_EQ(status().memoryInUse, 0);
    EXPECT_EQ(memory->inUse(), 0);
    // This open succeeds although readBitmap was made to fail in some cases: an armed failure is
    // used up by one call.
    kestrin::iface::quoni::BitmapData data = bitmap->open(OpenMode::READ);
    EXPECT_EQ(bytesAt(data), pattern(64, 4));  // the stored content is untouched
    bitmap->close();
  }
}

TEST_F(BitmapHandleTest, AFailedLoadWakesTheReadersThatWaitedForIt) {
  std::shared_ptr<IBitmap> bitmap = createStored(64, 8);
  // Gate and failure are set on the same call, so the loader is held long enough for a second
  // reader to queue up and fails when the gate opens.
  store->closeGate("readBitmap");
  store->failOn("readBitmap");
  auto loader = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
  ASSERT_TRUE(store->waitEntered("readBitmap"));
  auto waiter = std::async(std::launch::async, [&] { return bitmap->open(OpenMode::READ); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  store->openGate("readBitmap");
  // The loader was the one counted reader, so its failure brings the count to 0 and the state to
  // CLOSED, which lets the waiter in.
  EXPECT_THROW(loader.get(), std::runtime_error);
  kestrin::iface::quoni::BitmapData data = waiter.get();  // loads again, successfully
  EXPECT_EQ(bytesAt(data), pattern(64, 8));
  // One close is enough, as the failed open left no count behind.
  bitmap->close();
  EXPECT_EQ(status().memoryInUse, 0);
}

TEST_F(BitmapHandleTest, AFailedFirstStoreReturnsTheBitmapToNew) {
  std::shared_ptr<IBitmap> bitmap = create(32);
  bitmap->open(OpenMode::WRITE);
  store->failOn("writeBitmap");
  EXPECT_THROW(bitmap->close(), std::runtime_error);
  // Nothing is stored yet, so CLOSED would be wrong: it would let readers in and have the next
  // WRITE reported.
  EXPECT_EQ(state(bitmap), State::CREATED);
  EXPECT_EQ(status().memoryInUse, 0);
  EXPECT_FALSE(store->has(1));
  kestrin::iface::quoni::BitmapData data = bitmap->open(OpenMode::WRITE);  // a second try works
  std::fill(address(data), address(data) + 32, 0x33);
  bitmap->close();
  EXPECT_EQ(bitmap->getCompressedInfo().getSizeCompressed(), 36);
}

TEST_F(BitmapHandleTest, AFullSharedMemoryRefusesTheOpenInsteadOfHandingOutNothing) {
  std::shared_ptr<IBitmap> bitmap = create(1000);
  // The window needs at least 1000 bytes, so an allocation from 100 fails and openWindow throws
  // before it books anything or the state changes.
  memory->setCapacity(100);
  EXPECT_THROW(bitmap->open(OpenMode::WRITE), std::runtime_error);
  EXPECT_EQ(state(bitmap), State::CREATED);
  EXPECT_EQ(status().memoryInUse, 0);
  memory->setCapacity(1 << 20);
  // The refused open left nothing to close, so the same handle can be opened again once there is
  // room.
  bitmap->open(OpenMode::WRITE);
  bitmap->close();
}

TEST_F(BitmapHandleTest, AFailedDescriptionLeavesTheBitmapUnloaded) {
  std::shared_ptr<IBitmap> bitmap = attachStored(40, 16, 1);
  // Fails after the file was opened and described, so a half-finished description is what must not
  // be kept.
  store->failOn("readFileInfo");
  EXPECT_THROW(bitmap->getInfo(), std::runtime_error);
  EXPECT_EQ(state(bitmap), State::UNLOADED);
  // UNLOADED makes this call read the description again from the start.
  EXPECT_EQ(bitmap->getInfo().getSize(), 16);
}

}  // namespace
}  // namespace quon_test
