// The bitmap table: attach, create, release, verification and memory accounting.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quon_bitmap/quon_bitmap.h"
#include "server_fixture.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::bitmapMutex;
using kestrin::dovrel::quon::Locked;
using kestrin::dovrel::quon::RecursiveMutex;

TEST_F(ServerTest, CreatedBitmapsGetConsecutiveIdsAndAreAnnounced) {
  start();
  std::vector<std::shared_ptr<IBitmap>> bitmaps;
  for (int expected = 1; expected <= 3; ++expected) {
    BitmapInfo info;
    info.setSize(100);
    int id = 0;
    std::string unit = "untouched";
    // The vector keeps the handles alive; dropping one would release its bitmap and lower the
    // attached count checked at the end.
    bitmaps.push_back(server->createBitmap(info, id, unit));
    EXPECT_EQ(id, expected);
    // The unit is an output: the text passed in is replaced by this unit's id.
    EXPECT_EQ(unit, "rip1");
    EXPECT_EQ(bitmaps.back()->getInfo().getBitmapId(), expected);
  }
  EXPECT_EQ(log.matching("bitmapCreated"),
            (std::vector<std::string>{"bitmapCreated(1,rip1)", "bitmapCreated(2,rip1)",
                                      "bitmapCreated(3,rip1)"}));
  EXPECT_EQ(status().attachedCount, 3);
}

// A name the recovery skips (a file it cannot read, a FIFO, a directory) is still taken: new ids
// start above the highest taken one, not above the recovered ones.
TEST_F(ServerTest, NewIdsStartAboveEveryNameTakenInTheStore) {
  {
    // Set before start(), so that the server finds the taken name when it begins; the next id is
    // then 7 + 1 = 8.
    std::lock_guard<std::mutex> lock(store->mutex);
    store->highestTaken = 7;
  }
  start();
  int id = 0;
  std::string unit;
  BitmapInfo info;
  info.setSize(100);
  auto bitmap = server->createBitmap(info, id, unit);
  EXPECT_EQ(id, 8);
}

TEST_F(ServerTest, AttachOfALiveBitmapHandsOutTheSameHandleAndVerifiesOnce) {
  start();
  int id = 0;
  std::shared_ptr<IBitmap> created = createStored(100, 7, &id);
  // Persistent, so that dropping the handle on the next line keeps the stored file for the
  // attaches below.
  server->setBitmapPersistency(id, "rip1");
  created.reset();
  log.clear();

  // An empty unit and this unit's own id both mean a local bitmap and must behave alike.
  for (const std::string& unit : {std::string(), std::string("rip1")}) {
    std::shared_ptr<IBitmap> first = server->attach(id, unit);
    std::shared_ptr<IBitmap> second = server->attach(id, unit);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(log.count("verifyFile"), 1);
    // Handles are counted, not attaches: two attaches sharing one handle count as 1.
    EXPECT_EQ(status().attachedCount, 1);
    first.reset();
    second.reset();
    EXPECT_EQ(status().attachedCount, 0);
    log.clear();  // the next attach makes and verifies a new handle
  }
  EXPECT_TRUE(store->has(id));
}

TEST_F(ServerTest, VerificationReadsTheStoredBitmapInOrder) {
  start();
  store->addStored(5, 64);
  server->filesRecovered({{0, "fake/5", 1.0}}, false, false);
  // Cleared after the recovery, so the log holds the calls of the attach alone.
  log.clear();
  std::shared_ptr<IBitmap> bitmap = server->attach(5, "");
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"openBitmapFile(5,1,0)", "describeFile(5)",
                                                   "verifyFile(5)", "closeFile(5)"}));
}

TEST_F(ServerTest, ABitmapThatFailsVerificationIsRemovedAndGetsNoHandle) {
  start();
  store->addStored(5, 64);
  // The file exists but will not pass verification, unlike an unknown id, which is refused without
  // looking at a file.
  store->setValid(5, false);
  server->filesRecovered({{0, "fake/5", 1.0}}, false, false);

  EXPECT_EQ(server->attach(5, ""), nullptr);
  EXPECT_FALSE(store->has(5));
  EXPECT_FALSE(server->findEntry(5).has_value());
  EXPECT_EQ(status().attachedCount, 0);
  EXPECT_EQ(traceCount("Verify failed during attach - Removing invalid bitmap with id=5"), 1);
  EXPECT_EQ(fatalCount("Verify bitmap failed during attach! Bitmap (id=5) is removed to prevent "
                       "repeating failure."),
            1);
  // No handle was made, so no release follows and nothing lowers the count.
  EXPECT_EQ(log.count("removeBitmap"), 1);
  // The entry is gone, so a second attach fails as for an unknown id and verifies nothing.
  EXPECT_EQ(server->attach(5, ""), nullptr);
  EXPECT_EQ(fatalCount("No bitmap exists with id=5"), 1);
}

TEST_F(ServerTest, AttachOfAnUnknownIdReportsAndTouchesNothing) {
  start();
  EXPECT_EQ(server->attach(42, ""), nullptr);
  EXPECT_EQ(fatalCount("No bitmap exists with id=42"), 1);
  EXPECT_EQ(status().attachedCount, 0);
  EXPECT_EQ(status().bitmapCount, 0u);
}

TEST_F(ServerTest, AttachOfAnotherUnitsBitmapMakesARemoteHandleEachTime) {
  start();
  std::shared_ptr<IBitmap> first = server->attach(9, "rip2");
  std::shared_ptr<IBitmap> second = server->attach(9, "rip2");
  ASSERT_TRUE(first && second);
  // Unlike local handles, remote ones are not shared, and they enter neither the table nor the
  // attached count.
  EXPECT_NE(first, second);
  EXPECT_EQ(log.count("attachRemote(9,rip2)"), 2);
  EXPECT_EQ(first->getInfo().getRipUnitId(), "rip2");
  EXPECT_EQ(status().attachedCount, 0);
  EXPECT_EQ(status().bitmapCount, 0u);
  first.reset();
  // The second handle is still alive, so one release has been sent for two attaches.
  EXPECT_EQ(log.count("releaseRemote(9,rip2)"), 1);
}

// Covers three releases: stored but not persistent, stored and persistent, and persistent with
// nothing stored. The ids are 1, 2 and 3, which is why the report names id=3.
TEST_F(ServerTest, ReleaseForgetsAndDeletesANonPersistentBitmapButKeepsAPersistentOne) {
  start();
  int plain = 0, kept = 0, empty = 0;
  std::shared_ptr<IBitmap> a = createStored(50, 1, &plain);
  std::shared_ptr<IBitmap> b = createStored(50, 2, &kept);
  std::shared_ptr<IBitmap> c = create(50, &empty);
  server->setBitmapPersistency(kept, "rip1");
  server->setBitmapPersistency(empty, "rip1");

  a.reset();
  EXPECT_FALSE(server->findEntry(plain).has_value());
  EXPECT_FALSE(store->has(plain));
  b.reset();
  ASSERT_TRUE(server->findEntry(kept).has_value());
  EXPECT_TRUE(server->findEntry(kept)->persistent);
  EXPECT_TRUE(store->has(kept));
  c.reset();  // persistent, but nothing was ever stored through it
  EXPECT_EQ(fatalCount("Persistent bitmap without bitmap data [id=3]."), 1);
  EXPECT_TRUE(server->findEntry(empty).has_value());
  EXPECT_EQ(status().attachedCount, 0);

  // The kept entry can be attached again after its handle has gone.
  std::shared_ptr<IBitmap> again = server->attach(kept, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(status().attachedCount, 1);
  // The administration server hears of the removed bitmap, and only of that one.
  ASSERT_TRUE(tolmi->waitForDecrements(1));
  EXPECT_EQ(tolmi->decrements(), (std::vector<std::vector<BitmapIdData>>{{{plain, "rip1"}}}));
}

// Having no content is reported for a persistent bitmap alone; here the entry and the file name
// are given up quietly.
TEST_F(ServerTest, ANewBitmapReleasedWithoutContentIsRemovedWithoutReport) {
  start();
  int id = 0;
  std::shared_ptr<IBitmap> bitmap = create(10, &id);
  sink.clear();
  bitmap.reset();
  EXPECT_FALSE(server->findEntry(id).has_value());
  EXPECT_EQ(log.count("removeBitmap(" + std::to_string(id) + ")"), 1);
  EXPECT_TRUE(sink.fatals().empty());
}

// The removal of a released bitmap's file (unlink and directory sync) runs without the server's
// lock: new bitmaps are made meanwhile, a recovered listing of the file being removed does not
// bring it back, and a disconnect waits until the removal has finished.
TEST_F(ServerTest, TheRemovalOfAReleasedBitmapRunsWithoutTheServersLock) {
  start();
  int id = 0;
  std::shared_ptr<IBitmap> released = createStored(50, 1, &id);
  store->closeGate("removeBitmap");
  std::thread releaser([&] { released.reset(); });
  // Opens the gate and joins the thread even when an ASSERT leaves the test early, since
  // destroying a joinable thread ends the process. It is declared after the releaser and so
  // destroyed before it.
  struct LetGo {
    FakeStore& store;
    std::thread& releaser;
    ~LetGo() {
      store.openGate("removeBitmap");
      if (releaser.joinable()) releaser.join();
    }
  } letGo{*store, releaser};
  ASSERT_TRUE(store->waitEntered("removeBitmap"));

  // Runs in its own thread with a time limit, so a server lock held during the removal shows as a
  // failed check.
  auto made = std::async(std::launch::async, [&] { return create(10); });
  ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::shared_ptr<IBitmap> other = made.get();
  EXPECT_EQ(status().attachedCount, 2);  // the release counts until its removal is done
  // The file is still in the store at this point, so a listing may well name it.
  server->filesRecovered({{0, "fake/" + std::to_string(id), 1.0}}, false, false);
  EXPECT_FALSE(server->findEntry(id).has_value());

  // Persistent, so that its release removes no file. Otherwise the reset on the next line would
  // stop this thread at the closed gate.
  server->setBitmapPersistency(other->getInfo().getBitmapId(), "rip1");
  other.reset();
  std::promise<void> disconnected;
  server->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
  drain();
  auto done = disconnected.get_future();
  // A wait of zero just polls: the disconnect has been asked for, but the removal is still held at
  // the gate.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(status().storageConnected);

  store->openGate("removeBitmap");
  releaser.join();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(store->has(id));
  EXPECT_EQ(status().attachedCount, 0);
  server->unregisterServer();
  server.reset();
}

// A handle's last reference is dropped and, before its destructor has told the server, an
// attach makes a new handle. The late release must leave the new handle's entry and data alone.
// The destructor is held in that window by a sink that blocks on the report it writes for a
// handle dropped while still open.
TEST_F(ServerTest, ALateReleaseLeavesABitmapThatWasAttachedAgainMeanwhile) {
  start();
  int id = 0;
  std::shared_ptr<IBitmap> bitmap = createStored(40, 3, &id);
  // Left open on purpose: dropping the handle then writes the report that the sink below blocks
  // on.
  bitmap->open(OpenMode::READ);

  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool inWindow = false, proceed = false;
  std::uint64_t blocker = kestrin::wem::addSink([&](const kestrin::wem::Entry& entry) {
    // Other reports pass at once; the sink holds back just the thread that is destroying the
    // handle.
    if (entry.message != "Bitmap can't be released while it is still open.") return;
    std::unique_lock<std::mutex> lock(gateMutex);
    inWindow = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return proceed; });
  });
  std::thread releaser([&] { bitmap.reset(); });
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return inWindow; }));
  }
  // The old handle has no references left, so it cannot be handed out again and a new one is made
  // while the old destructor is still held.
  std::shared_ptr<IBitmap> again = server->attach(id, "");
  ASSERT_TRUE(again);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    proceed = true;
  }
  gateChanged.notify_all();
  releaser.join();
  // Removed after the join and before the test ends, because the sink refers to local variables of
  // this test.
  kestrin::wem::removeSink(blocker);

  EXPECT_TRUE(store->has(id));
  EXPECT_TRUE(server->findEntry(id).has_value());
  // The late release has taken its own handle off the count, and the new one remains.
  EXPECT_EQ(status().attachedCount, 1);
  // The content made with seed 3: byte i is 3 + i, so 3 up to 42.
  std::vector<unsigned char> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = static_cast<unsigned char>(3 + i);
  unsigned char* bytes = address(again->open(OpenMode::READ));
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 40), expected);
  again->close();
  again.reset();
  // The bitmap was not persistent, so the release of the new handle does delete the file; the late
  // one had left that to it.
  EXPECT_FALSE(store->has(id));
  EXPECT_EQ(status().attachedCount, 0);
}

TEST_F(ServerTest, MemoryAccountingReportsOutsideItsRangeAndNeverClamps) {
  start(false);
  const int limit = QuonAdmin::memoryLimit;
  // Steps build on each other, so their order matters. Being exactly at the limit is not reported;
  // while the total is above it, each step is, even with a diff of 0 or less. Going from 0 to
  // -1000 and back by 1000 must end at 0; a total clamped at 0 would end at 1000.
  struct Step {
    int diff;
    int inUse;
    const char* report;
  } steps[] = {
      {1000, 1000, nullptr},
      {-1000, 0, nullptr},
      {limit, limit, nullptr},
      {1, limit + 1, "Too much memory in use (536870913), limit = 536870912, diff = 1"},
      {0, limit + 1, "Too much memory in use (536870913), limit = 536870912, diff = 0"},
      {-1, limit, nullptr},
      {100, limit + 100, "Too much memory in use (536871012), limit = 536870912, diff = 100"},
      {-50, limit + 50, "Too much memory in use (536870962), limit = 536870912, diff = -50"},
      {-50, limit, nullptr},
      {-limit, 0, nullptr},
      {-1000, -1000, "Used memory is negative? In use = -1000, diff = -1000"},
      {1000, 0, nullptr},
  };
  for (const Step& step : steps) {
    // Cleared for every step, so a report is matched with the change that caused it.
    sink.clear();
    {
      // setMemoryUsage is called with bitmapMutex held, as bookMemory does.
      Locked lock(bitmapMutex);
      server->setMemoryUsage(step.diff);
    }
    EXPECT_EQ(status().memoryInUse, step.inUse) << "after " << step.diff;
    if (step.report) {
      EXPECT_EQ(sink.fatalMessages(), std::vector<std::string>{step.report});
    } else {
      // The streamed text is evaluated when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(sink.fatals().empty()) << sink.fatalMessages().front();
    }
  }
}

}  // namespace
}  // namespace quon_test
