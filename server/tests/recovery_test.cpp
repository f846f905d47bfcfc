// File recovery: recovered files become persistent bitmaps, recent ones are validated, and the
// table goes to the administration server in batches.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quon_bitmap/quon_bitmap.h"
#include "server_fixture.h"

namespace quon_test {
namespace {

using kestrin::iface::filemanageri::IFileRecovery;
using kestrin::iface::filemanageri::IFilesRecoveredListener;
using kestrin::iface::filemanageri::RecoveredFile;

// Plays the file manager's part in a recovery and checks what the server makes of the files it is
// given. begin() starts the recovery and hands the server a FakeRecovery, which records the
// request for files; the tests then deliver the batches themselves through filesRecovered(files,
// validate, last). The batch marked as last sets off the validation, the sending of the table and
// finally the callback, so the tests wait for the future from begin() before they read the
// results. The request arrives on the server's thread, hence the mutex around the recorded state.
class FakeRecovery : public IFileRecovery {
 public:
  void requestRecoveredFiles(int from, std::shared_ptr<IFilesRecoveredListener> asking) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(from);
    thread = std::this_thread::get_id();
    // Shares ownership: the listener is the server itself, which this object keeps alive until it
    // is destroyed or asked again.
    listener = asking;
    requested.notify_all();
  }
  bool waitForRequest() {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is the recorded request, not the signal, so a request that came before the
    // wait is also seen. Returns false after 10 seconds.
    return requested.wait_for(lock, std::chrono::seconds(10), [&] { return !requests.empty(); });
  }
  std::mutex mutex;
  std::condition_variable requested;
  std::vector<int> requests;
  std::thread::id thread;
  std::shared_ptr<IFilesRecoveredListener> listener;
};

class RecoveryTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Starts a recovery as the file manager does, and returns the callback's thread when it runs.
  std::future<std::thread::id> begin() {
    // Held by a shared pointer because std::function needs a callable that can be copied, and a
    // promise cannot be.
    auto done = std::make_shared<std::promise<std::thread::id>>();
    server->startFileRecovery([done] { done->set_value(std::this_thread::get_id()); });
    // The listener has to be registered before recoveryStarted can be called on it below.
    EXPECT_TRUE(fileManager->waitForListener());
    recovery = std::make_shared<FakeRecovery>();
    fileManager->listener()->recoveryStarted(recovery);
    // Once this returns the request is recorded, so the tests can read the fields of `recovery`
    // without taking its mutex.
    EXPECT_TRUE(recovery->waitForRequest());
    return done->get_future();
  }
  static RecoveredFile file(int id, double time) {
    // The file id is ten times the bitmap id, so a mix-up of the two shows: bitmap 57 has file id
    // 570.
    return RecoveredFile(id * 10, "fake/" + std::to_string(id), time);
  }
  void addStored(std::initializer_list<int> ids) {
    // Puts the data into the store only; the server learns of these bitmaps when their files are
    // delivered.
    for (int id : ids) store->addStored(id, 16);
  }
  // The ids that the validation checked, in order.
  std::vector<std::string> verified() { return log.matching("verifyFile"); }

  std::shared_ptr<FakeRecovery> recovery;
};

TEST_F(RecoveryTest, TheRecoveryIsRequestedFromTheServersThreadFromTheStart) {
  begin();
  EXPECT_EQ(recovery->requests, std::vector<int>{0});
  EXPECT_NE(recovery->thread, std::this_thread::get_id());
  // The server registers itself as the listener, so the batches come back to the same object.
  EXPECT_EQ(recovery->listener, std::static_pointer_cast<IFilesRecoveredListener>(server));
}

// The window reaches 8.0 back from the newest file, its edge included. In the first case the
// newest is 100.0, so the limit is 92.0: 91.0 drops out and the rest are checked by time as 92.5,
// 95.0, 100.0. In the second, 110.0 moves the limit to 102.0 and only bitmap 5 is left. The last
// two cases have the same times in both delivery orders, which shows that the check follows the
// time, not the delivery.
TEST_F(RecoveryTest, OnlyFilesWithinTheWindowOfTheNewestAreValidatedOldestFirst) {
  struct Case {
    std::vector<std::pair<int, double>> files;  // bitmap id, file time, in delivery order
    std::vector<std::string> verified;
  } cases[] = {
      {{{1, 100.0}, {2, 95.0}, {3, 91.0}, {4, 92.5}},
       {"verifyFile(4)", "verifyFile(2)", "verifyFile(1)"}},
      {{{1, 100.0}, {2, 95.0}, {3, 91.0}, {4, 92.5}, {5, 110.0}}, {"verifyFile(5)"}},
      {{{1, 92.0}, {2, 100.0}}, {"verifyFile(1)", "verifyFile(2)"}},  // exactly 8.0 older
      {{{1, 100.0}, {2, 92.0}}, {"verifyFile(2)", "verifyFile(1)"}},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh server and log, since verified() reads the whole log and the trace
    // below must occur exactly once.
    restart();
    std::vector<RecoveredFile> files;
    for (auto [id, time] : c.files) {
      store->addStored(id, 16);
      files.push_back(file(id, time));
    }
    std::future<std::thread::id> done = begin();
    server->filesRecovered(files, true, true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(verified(), c.verified);
    EXPECT_EQ(traceCount("Validating bitmaps."), 1);
  }
}

TEST_F(RecoveryTest, WithoutValidationNothingIsCheckedOrRemoved) {
  addStored({1, 2});
  // Bitmap 2 is damaged, so it would be removed if the validation ran after all.
  store->setValid(2, false);
  std::future<std::thread::id> done = begin();
  server->filesRecovered({file(1, 5.0), file(2, 5.0)}, false, true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(verified().empty());
  EXPECT_EQ(traceCount("Skipping bitmap validation."), 1);
  EXPECT_TRUE(store->has(2));
}

TEST_F(RecoveryTest, AnInvalidRecentBitmapIsRemovedAndLeftOutOfTheList) {
  addStored({1, 2, 3});
  store->setValid(2, false);
  std::future<std::thread::id> done = begin();
  server->filesRecovered({file(1, 5.0), file(2, 5.0), file(3, 5.0)}, true, true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(traceCount("Removing invalid bitmap with id=2"), 1);
  EXPECT_EQ(log.count("removeBitmap(2)"), 1);
  EXPECT_FALSE(server->findEntry(2).has_value());
  ASSERT_TRUE(tolmi->waitForLastBitmapList());
  // The list is made after the validation, so the removed bitmap 2 is not announced.
  EXPECT_EQ(tolmi->bitmapLists().back().first,
            (std::vector<BitmapIdData>{{1, "rip1"}, {3, "rip1"}}));
}

// A damaged bitmap listed twice is checked and removed once; one that left the table before the
// last batch (an attach found it damaged) is not checked again.
TEST_F(RecoveryTest, ABitmapListedTwiceOrRemovedMeanwhileIsCheckedAndRemovedOnce) {
  addStored({1, 2, 4});
  store->setValid(2, false);
  store->setValid(4, false);
  std::future<std::thread::id> done = begin();
  // Not the last batch, so nothing is validated yet and the bitmaps are only entered in the table.
  server->filesRecovered({file(2, 5.0), file(4, 5.0), file(1, 5.0)}, true, false);
  // The attach checks bitmap 4 itself, finds it damaged and removes it. This accounts for the one
  // check and the one removal of 4 that are expected below.
  EXPECT_EQ(server->attach(4, ""), nullptr);
  // Lists bitmap 2 a second time, with a newer time. The limit is now 5.5 - 8.0 = -2.5, so the
  // window leaves nothing out, and 4 goes unchecked only because it is no longer in the table.
  server->filesRecovered({file(2, 5.5)}, true, true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int id : {2, 4}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(log.count("verifyFile(" + std::to_string(id) + ")"), 1);
    EXPECT_EQ(log.count("removeBitmap(" + std::to_string(id) + ")"), 1);
  }
  EXPECT_EQ(traceCount("Removing invalid bitmap with id=2"), 1);
  ASSERT_TRUE(tolmi->waitForLastBitmapList());
  EXPECT_EQ(tolmi->bitmapLists().back().first, (std::vector<BitmapIdData>{{1, "rip1"}}));
}

TEST_F(RecoveryTest, RecoveredBitmapsArePersistentAndNewIdsContinueAboveThem) {
  int attachedId = 0;
  std::shared_ptr<IBitmap> attached = createStored(8, 1, &attachedId);
  std::future<std::thread::id> done = begin();
  // The highest id comes first and a lower one in the last batch, so the id counter has to keep
  // the maximum and not the id seen last.
  server->filesRecovered({file(57, 1.0), file(attachedId, 1.0)}, false, false);
  server->filesRecovered({file(5, 1.0)}, false, true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(status().lastBitmapId, 57);
  EXPECT_TRUE(server->findEntry(57)->persistent);
  EXPECT_TRUE(server->findEntry(5)->persistent);
  // The entry holds a weak reference. Recovery must not replace an entry in use, or the attached
  // handle would lose its connection to the table.
  EXPECT_EQ(std::static_pointer_cast<IBitmap>(server->findEntry(attachedId)->bitmap.lock()),
            attached);  // only made persistent
  EXPECT_EQ(log.count("addRecoveredFile(fake/57,570)"), 1);
  int next = 0;
  create(4, &next);
  // 57 is the highest recovered id, so the next new bitmap gets 58 and cannot collide with a
  // recovered one.
  EXPECT_EQ(next, 58);
}

TEST_F(RecoveryTest, AForeignFileIsReportedAndSkipped) {
  std::future<std::thread::id> done = begin();
  server->filesRecovered({RecoveredFile(1, "elsewhere/notes.txt", 1.0), file(3, 1.0)}, false, true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One report for the foreign name; the rest of the batch is still processed, so bitmap 3 makes
  // the count 1.
  EXPECT_EQ(sink.fatals().size(), 1u);
  EXPECT_EQ(status().bitmapCount, 1u);
}

TEST_F(RecoveryTest, AnEmptyBatchWithoutTheLastMarkDoesNothing) {
  std::future<std::thread::id> done = begin();
  server->filesRecovered({}, true, false);
  // Lets the posted work finish first, so that the timeout below means the callback was not due
  // rather than late.
  drain();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The mark alone ends the recovery; the batch may be empty.
  server->filesRecovered({}, true, true);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// An empty table still sends one empty batch, because the last mark has to reach the receiver.
// Exactly 1000 bitmaps fit into one batch that carries the mark, with no empty one after it, while
// 1001 give 1000 and 1. 2500 give 1000, 1000 and 500.
TEST_F(RecoveryTest, TheTableGoesOutInBatchesOfAThousandAndTheCallbackRunsLast) {
  struct Case {
    int bitmaps;
    std::vector<std::pair<std::size_t, bool>> batches;
  } cases[] = {
      {0, {{0, true}}},
      {1000, {{1000, true}}},
      {1001, {{1000, false}, {1, true}}},
      {2500, {{1000, false}, {1000, false}, {500, true}}},
  };
  for (const Case& c : cases) {
    restart();
    std::vector<RecoveredFile> files;
    // The files need no data in the store, because the validation is switched off for this
    // delivery.
    for (int id = 1; id <= c.bitmaps; ++id) files.push_back(file(id, 1.0));
    std::future<std::thread::id> done = begin();
    server->filesRecovered(files, false, true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::vector<std::pair<std::size_t, bool>> batches;
    // Runs on across the batches: with 2500 bitmaps the second batch has to begin at 1001, so a
    // gap, a repeat or a wrong order shows.
    int expectedId = 1;
    for (const auto& [batch, last] : tolmi->bitmapLists()) {
      batches.emplace_back(batch.size(), last);
      for (const BitmapIdData& record : batch) {
        EXPECT_EQ(record.getBitmapId(), expectedId++);
        EXPECT_EQ(record.getRipUnitId(), "rip1");
      }
    }
    EXPECT_EQ(batches, c.batches) << c.bitmaps << " bitmaps";
    // The callback runs after the final batch was handed over, on the server's thread.
    std::vector<std::string> calls = log.calls();
    // The second argument is the last mark, logged as 1. For 1001 bitmaps the final entry is
    // sendBitmapList(1,1).
    EXPECT_EQ(calls.back(), "sendBitmapList(" + std::to_string(c.batches.back().first) + ",1)");
  }
}

}  // namespace
}  // namespace quon_test
