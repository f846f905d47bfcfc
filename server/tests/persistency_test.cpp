// Persistency of bitmaps, set and cleared by the administration server.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server_fixture.h"

namespace quon_test {
namespace {

// Checks how bitmaps become persistent and lose that state again through the calls the
// administration server makes. A set or clear call changes the server's table before it returns,
// while the removal from storage is posted to the server's thread, so the tests call drain()
// before they look for it in the log or the store. Decrement records go out in batches of their
// own, which the tests wait for separately. What a clear does depends on whether a handle is still
// attached: without one the bitmap is removed, with one the last release does it.
class PersistencyTest : public ServerTest {
 protected:
  void SetUp() override { start(); }
  // A stored, persistent bitmap of this unit; its handle is kept when `held`.
  int persistentBitmap(std::shared_ptr<IBitmap>* held = nullptr) {
    int id = 0;
    std::shared_ptr<IBitmap> bitmap = createStored(16, 1, &id);
    // Must come before the local handle goes out of scope: the last release of a bitmap that is
    // not persistent removes it.
    server->setBitmapPersistency(id, "rip1");
    if (held) *held = bitmap;
    return id;
  }
};

TEST_F(PersistencyTest, MakingABitmapPersistentTwiceIsReported) {
  int id = persistentBitmap();
  server->setBitmapPersistency(id, "rip1");
  EXPECT_EQ(fatalCount("Bitmap with id=1 already persistent!"), 1);
  // The trace is written before the state is checked, so the refused second call counts as well.
  EXPECT_EQ(traceCount("Making bitmap with id=1 persistent"), 2);
  EXPECT_TRUE(server->findEntry(id)->persistent);
}

TEST_F(PersistencyTest, ClearingAnUnattachedBitmapRemovesItAndTellsTheAdministration) {
  int id = persistentBitmap();
  server->clearBitmapPersistency(id, "rip1");
  EXPECT_EQ(traceCount("Zad making bitmap with id=1 unpersistent"), 1);
  EXPECT_EQ(traceCount("Removing bitmap with id=1."), 1);
  // Checked without a drain(): the table entry is gone when the call returns, only the removal
  // from storage is posted.
  EXPECT_FALSE(server->findEntry(id).has_value());
  drain();
  EXPECT_EQ(log.count("removeBitmap(1)"), 1);
  EXPECT_FALSE(store->has(id));
  ASSERT_TRUE(tolmi->waitForDecrements(1));  // the limiter's timer sends the batch
  EXPECT_EQ(tolmi->decrements().front(), (std::vector<BitmapIdData>{{1, "rip1"}}));
}

TEST_F(PersistencyTest, ClearingAnAttachedBitmapLeavesItToItsLastRelease) {
  std::shared_ptr<IBitmap> held;
  int id = persistentBitmap(&held);
  server->clearBitmapPersistency(id, "rip1");
  drain();
  // With a handle attached, the clear only drops the persistent flag; neither the table entry nor
  // the stored data is touched.
  EXPECT_EQ(traceCount("Removing bitmap with id=1."), 0);
  EXPECT_EQ(log.count("removeBitmap"), 0);
  ASSERT_TRUE(server->findEntry(id).has_value());
  EXPECT_FALSE(server->findEntry(id)->persistent);
  held.reset();
  // No drain() is needed here, because the last release removes the bitmap from storage within the
  // reset itself.
  EXPECT_FALSE(store->has(id));
}

TEST_F(PersistencyTest, ClearingAListRemovesTheUnattachedOnesInOneCall) {
  std::shared_ptr<IBitmap> held;
  int unattached = persistentBitmap();
  int attached = persistentBitmap(&held);
  server->clearBitmapListPersistency({{unattached, "rip1"}, {attached, "rip1"}});
  drain();
  // The ids are 1 (unattached) and 2 (attached). The prefix matches both the single and the list
  // form, so this also shows that no removeBitmap call was made and that 2 was left out.
  EXPECT_EQ(log.matching("removeBitmap"), std::vector<std::string>{"removeBitmaps(1)"});
  EXPECT_FALSE(server->findEntry(attached)->persistent);
  ASSERT_TRUE(tolmi->waitForDecrements(1));
  EXPECT_EQ(tolmi->decrements().front(), (std::vector<BitmapIdData>{{1, "rip1"}}));

  server->clearBitmapListPersistency({});
  drain();
  EXPECT_EQ(log.count("removeBitmaps()"), 1);  // posted also for an empty list
}

TEST_F(PersistencyTest, AWrongRipUnitIsReportedAndTheOwnTableChangesAllTheSame) {
  int id = persistentBitmap();
  server->clearBitmapListPersistency({{id, "rip9"}});
  // The unit is only compared and reported; the entry is found by its id alone.
  EXPECT_EQ(fatalCount("Wrong RIP unit: rip9"), 1);
  EXPECT_FALSE(server->findEntry(id).has_value());
  ASSERT_TRUE(tolmi->waitForDecrements(1));
  // The record carries the unit of this server, not the "rip9" that was passed in.
  EXPECT_EQ(tolmi->decrements().front().front().getRipUnitId(), "rip1");
}

TEST_F(PersistencyTest, AnUnknownBitmapIsReportedAndNothingIsPosted) {
  server->setBitmapPersistency(77, "rip1");
  server->clearBitmapPersistency(77, "rip1");
  // One report from the set and one from the clear.
  EXPECT_EQ(fatalCount("No bitmap exists with id=77"), 2);
  EXPECT_EQ(status().bitmapCount, 0u);
  drain();
  EXPECT_EQ(log.count("removeBitmap"), 0);
}

TEST_F(PersistencyTest, ARemovalAfterTheAdministrationWasLeftStillRemovesFromStorage) {
  // This handle keeps the disconnect waiting, which leaves a period with storage but without the
  // administration server.
  std::shared_ptr<IBitmap> held = createStored(8, 1);
  int id = persistentBitmap();
  std::promise<void> done;
  server->disconnectFromStorageAndIpcServers([&done] { done.set_value(); });
  drain();  // waits for `held`; the storage is still connected
  // Drops the earlier calls, so that the counts below cover only what the clear causes.
  log.clear();
  server->clearBitmapPersistency(id, "rip1");
  drain();
  EXPECT_EQ(log.count("removeBitmap(" + std::to_string(id) + ")"), 1);
  EXPECT_EQ(log.count("sendDecrements"), 0);
  held.reset();
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server->unregisterServer();
  server.reset();
}

// Uses the base fixture, because the server has to run here without the administration connection
// that PersistencyTest sets up.
TEST_F(ServerTest, ARemovalTaskKeepsTheServerAliveUntilItHasRun) {
  start(false);
  int id = 0;
  createStored(16, 1, &id);
  // The handle from createStored was dropped at once, which removed the bitmap. Delivering it as a
  // recovered file enters it again, now persistent and unattached, so that clearing it posts a
  // removal.
  server->filesRecovered({{0, "fake/" + std::to_string(id), 1.0}}, false, false);
  std::function<void()> letGo = holdServerThread();
  server->clearBitmapPersistency(id, "");
  server->unregisterServer();
  std::weak_ptr<QuonAdmin> watcher = server;
  server.reset();  // only the queued task still holds the server
  EXPECT_FALSE(watcher.expired());
  letGo();
  ASSERT_TRUE(store->waitEntered("removeBitmap"));
  // The storage call has been entered but the task may not have ended, so its reference can go a
  // little later. Polls for up to 10 seconds (1000 times 10 ms).
  for (int i = 0; i < 1000 && !watcher.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watcher.expired());
}

TEST_F(PersistencyTest, ClearingTenThousandBitmapsIsOneTaskOneRemovalAndTenSends) {
  std::vector<kestrin::iface::filemanageri::RecoveredFile> files;
  std::vector<BitmapIdData> list;
  for (int id = 1; id <= 10000; ++id) {
    files.emplace_back(id, "fake/" + std::to_string(id), 1.0);
    list.emplace_back(id, "rip1");
  }
  // Fills the table without creating 10000 bitmaps. The batch is not marked as the last, so no
  // list is sent and no recovery callback is looked for.
  server->filesRecovered(files, false, false);
  server->clearBitmapListPersistency(list);
  drain();
  // The opening bracket keeps the list form and the single form apart: one call for the whole
  // list, none per bitmap.
  EXPECT_EQ(log.count("removeBitmaps("), 1);
  EXPECT_EQ(log.count("removeBitmap("), 0);
  EXPECT_EQ(tolmi->decrements().size(), 10u);  // each 1000th record sends at once
  EXPECT_EQ(status().bitmapCount, 0u);
}

}  // namespace
}  // namespace quon_test
