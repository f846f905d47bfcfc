// Remote access: this unit's bitmaps used by other units, and remote handles on theirs.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "quon_bitmap/quon_bitmap.h"
#include "server_fixture.h"
#include "tolmi/errors.h"

namespace quon_test {
namespace {

using kestrin::iface::quoni::FileInfo;

// Checks both directions of sharing bitmaps between units. Through face() the tests act as the
// administration server and attach, open, close and release bitmaps of this unit for others; all
// such requests for one bitmap share a single entry, which an attach creates, an open needs, a
// close leaves in place and a release ends. In the other direction, server->attach() with a
// foreign unit gives a remote handle that passes its work on to the connection `tolmi` and owns an
// attachment of its own. The tests prepare the answers of `tolmi` under its mutex.
class RemoteAccessTest : public ServerTest {
 protected:
  void SetUp() override { start(); }
  std::shared_ptr<ITolmiClient> face() { return server; }
};

TEST_F(RemoteAccessTest, AttachingForAnotherUnitKeepsOneLocalHandleUntilTheRelease) {
  int id = 0;
  std::shared_ptr<IBitmap> created = createStored(40, 1, &id);
  BitmapInfo described = face()->attachBitmap(id, "rip1");
  EXPECT_EQ(described.getSize(), 40);
  created.reset();  // the administration server still holds it
  EXPECT_TRUE(store->has(id));
  // A repeated attach finds the existing entry, so both counts stay at 1 and a single release is
  // enough to end it.
  face()->attachBitmap(id, "rip1");
  EXPECT_EQ(status().attachedCount, 1);
  EXPECT_EQ(status().remotelyAttachedCount, 1u);

  face()->openBitmap(id, "rip1", OpenMode::READ);
  face()->closeBitmap(id, "rip1");
  FileInfo again = face()->openBitmap(id, "rip1", OpenMode::READ);  // the entry stayed
  EXPECT_EQ(again.getFileName(), "fake/1");
  face()->closeBitmap(id, "rip1");

  face()->releaseBitmap(id, "rip1");  // the last reference: released inside the call
  EXPECT_FALSE(store->has(id));
  EXPECT_EQ(status().attachedCount, 0);
  // The entry is already gone although attach was called twice: attaches are not counted. The
  // surplus release is reported and does not throw.
  face()->releaseBitmap(id, "rip1");
  EXPECT_EQ(fatalCount("bitmap not found in remotelyAttachedBitmaps administration"), 1);
}

TEST_F(RemoteAccessTest, RequestsForMissingEntriesAreReported) {
  // An open has to return a file description and so must throw without an entry, whereas the close
  // below only reports.
  EXPECT_THROW(face()->openBitmap(3, "rip1", OpenMode::READ), std::runtime_error);
  EXPECT_EQ(fatalCount("cannot open bitmap without attach"), 1);
  face()->closeBitmap(3, "rip1");
  EXPECT_EQ(fatalCount("bitmap not found in remotelyAttachedBitmaps administration"), 1);
  EXPECT_THROW(face()->attachBitmap(3, "rip1"), kestrin::iface::tolmi::NoSuchBitmap);
  // The failed attach leaves no entry behind.
  EXPECT_EQ(status().remotelyAttachedCount, 0u);
}

// The request goes on to the unit it names, through a remote attachment kept in the same
// administration as the local ones. That is why the release afterwards finds it and ends it at
// rip7.
TEST_F(RemoteAccessTest, AnAttachRequestForAnotherUnitIsReportedAndCarriedOut) {
  BitmapInfo described = face()->attachBitmap(5, "rip7");
  EXPECT_EQ(fatalCount("incorrect tolmi attach request"), 1);
  EXPECT_EQ(log.count("attachRemote(5,rip7)"), 1);
  EXPECT_EQ(described.getRipUnitId(), "rip7");
  face()->releaseBitmap(5, "rip7");
  EXPECT_EQ(log.count("releaseRemote(5,rip7)"), 1);
}

// The first five characters, the length of "D:/bm", are cut off and "X:/unit2" is put in their
// place. The cut goes by length and does not compare the text: "/././var/quon/..." loses "/././"
// and becomes "X:/unit2var/quon/...". A name of exactly five characters leaves only the new root.
TEST_F(RemoteAccessTest, ARemoteFileNameIsRewrittenWithTheRootOfTheOwningUnit) {
  struct Case {
    std::string name;
    std::string rewritten;
  } cases[] = {
      {"D:/bm/jobs/17.bmp", "X:/unit2/jobs/17.bmp"},
      {"D:/bm", "X:/unit2"},
      {"/././var/quon/0000000017.qbm", "X:/unit2var/quon/0000000017.qbm"},
  };
  std::shared_ptr<IBitmap> remote = server->attach(17, "rip2");
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(tolmi->mutex);
      tolmi->remoteFile.setFileName(c.name);
      tolmi->remoteFile.setBitmapSize(123);
    }
    FileInfo file = remote->openFile(OpenMode::READ);
    EXPECT_EQ(file.getFileName(), c.rewritten);
    // Only the name is rewritten; the size passes through unchanged.
    EXPECT_EQ(file.getBitmapSize(), 123);
    EXPECT_EQ(traceCount("modified path for remoteBitmap: " + c.rewritten), 1);
    remote->close();
  }
  EXPECT_EQ(log.count("openRemote(17,rip2,READ)"), 3);
  EXPECT_EQ(log.count("closeRemote(17,rip2)"), 3);
}

// "D:/b" has four characters, so cutting at position 5 lies beyond its end and throws, whereas the
// five characters of "D:/bm" still leave an empty rest.
TEST_F(RemoteAccessTest, AFileNameShorterThanTheRootPrefixFailsAndClosesTheRemoteOpen) {
  std::shared_ptr<IBitmap> remote = server->attach(17, "rip2");
  {
    std::lock_guard<std::mutex> lock(tolmi->mutex);
    tolmi->remoteFile.setFileName("D:/b");
  }
  EXPECT_THROW(remote->openFile(OpenMode::READ), std::out_of_range);
  // The other unit had already opened the bitmap when the rewriting failed. The caller gets no
  // file to close, so the handle has to send the close itself.
  EXPECT_EQ(log.count("closeRemote(17,rip2)"), 1);
}

TEST_F(RemoteAccessTest, ARemoteHandleRefusesWhatOnlyTheOwningUnitCanDo) {
  std::shared_ptr<IBitmap> remote = server->attach(8, "rip2");
  EXPECT_EQ(remote->getInfo().getBitmapId(), 8);
  // From here on each refused call is reported and gives back an empty or zero value instead of
  // throwing.
  EXPECT_EQ(remote->getCompressedInfo(), BitmapInfo());
  EXPECT_FALSE(remote->available());
  EXPECT_EQ(remote->open(OpenMode::READ), kestrin::iface::quoni::BitmapData());
  EXPECT_EQ(remote->createThumbnail(), 0);
  remote->closeThumbnail(ThumbnailInfo());
  std::vector<std::string> operations;
  for (const auto& entry : sink.fatals()) {
    EXPECT_EQ(entry.message, "Cannot be called on a remote bitmap.");
    operations.push_back(entry.operation);
  }
  const std::string prefix = "kestrin::dovrel::quon::RemoteQuonBitmap::";
  // Compares the complete list of reports in calling order, which also shows that getInfo() above
  // was carried out without one.
  EXPECT_EQ(operations, (std::vector<std::string>{
                            prefix + "getCompressedInfo", prefix + "available", prefix + "open",
                            prefix + "createThumbnail", prefix + "closeThumbnail"}));
}

TEST_F(RemoteAccessTest, EachRemoteHandleEndsItsOwnAttachment) {
  std::shared_ptr<IBitmap> first = server->attach(8, "rip2");
  // Unlike requests through the client face, two attaches of the same remote bitmap are two
  // attachments, and each handle releases its own.
  std::shared_ptr<IBitmap> second = server->attach(8, "rip2");
  second->close();
  EXPECT_EQ(log.count("closeRemote(8,rip2)"), 1);
  first.reset();
  EXPECT_EQ(log.count("releaseRemote(8,rip2)"), 1);
  second.reset();
  EXPECT_EQ(log.count("releaseRemote(8,rip2)"), 2);
}

TEST_F(RemoteAccessTest, AnUnknownRemoteBitmapGivesAnEmptyHandleLikeALocalOne) {
  {
    std::lock_guard<std::mutex> lock(tolmi->mutex);
    tolmi->unknownRemoteBitmap = true;
  }
  // The refusal of the administration server reaches the caller as a null handle, not as an
  // exception.
  EXPECT_EQ(server->attach(8, "rip2"), nullptr);
}

TEST_F(RemoteAccessTest, ARemoteAttachDoesNotHoldTheServerWhileTheOtherUnitAnswers) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::promise<void> asked;
  {
    std::lock_guard<std::mutex> lock(tolmi->mutex);
    tolmi->onAttachRemote = [&] {
      asked.set_value();
      // Keeps the remote attach inside the connection until the test gives the answer.
      answered.wait();
    };
  }
  auto remote = std::async(std::launch::async, [&] { return server->attach(8, "rip2"); });
  // Without this wait, create() could run before the remote attach had reached the connection, and
  // the test would prove nothing.
  asked.get_future().wait();
  auto local = std::async(std::launch::async, [&] { return create(10); });
  // Not an ASSERT: the answer below has to be given even on failure, since the futures from
  // std::async wait for their threads when they are destroyed.
  EXPECT_EQ(local.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  answer.set_value();
  EXPECT_TRUE(remote.get());
  {
    std::lock_guard<std::mutex> lock(tolmi->mutex);
    // The hook refers to local variables of this test and must not outlive them.
    tolmi->onAttachRemote = nullptr;
  }
}

// The administration server calls the client face from many threads at once.
TEST_F(RemoteAccessTest, TheServingHalfStaysConsistentUnderConcurrentRequests) {
  std::vector<int> ids;
  std::vector<std::shared_ptr<IBitmap>> keep;
  for (int i = 0; i < 4; ++i) {
    int id = 0;
    keep.push_back(createStored(64, static_cast<unsigned char>(i), &id));
    // Persistent bitmaps stay in storage when their last handle goes, so the threads can attach
    // and release them again and again.
    server->setBitmapPersistency(id, "rip1");
    ids.push_back(id);
  }
  keep.clear();
  // Counted but not checked, because the number depends on how the threads interleave.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Eight threads share four ids, so threads t and t + 4 use the same bitmap in the same
        // round: with t = 1 and t = 5, round 0 gives index 1 for both.
        int id = ids[(t + round) % ids.size()];
        try {
          face()->attachBitmap(id, "rip1");
          face()->openBitmap(id, "rip1", OpenMode::READ);
          face()->closeBitmap(id, "rip1");
          face()->releaseBitmap(id, "rip1");
        } catch (const std::exception&) {
          ++failures;  // another thread released the shared entry in between
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int id : ids) {
    // An exception skips the release of its round, so whatever entries remain are released here,
    // stopping as soon as there are none.
    if (status().remotelyAttachedCount == 0) break;
    face()->releaseBitmap(id, "rip1");
  }
  EXPECT_EQ(status().remotelyAttachedCount, 0u);
  // Both counts must return to zero together: the first counts the shared entries, the second the
  // handles behind them.
  EXPECT_EQ(status().attachedCount, 0);
  for (int id : ids) EXPECT_TRUE(store->has(id));
}

}  // namespace
}  // namespace quon_test
