// A server restarted on the same store: recovery, validation and the administration's view.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "real_server.h"

namespace quon_test {
namespace {

// Keeps the handle of every stored bitmap until dropHandles(), so a test decides when its bitmaps
// lose their last user.
class RestartTest : public RealServerTest {
 protected:
  // Stores a bitmap whose byte i is (seed + i).
  int store(int size, unsigned char seed) {
    BitmapInfo info;
    info.setSize(size);
    int id = 0;
    std::shared_ptr<IBitmap> bitmap = create(info, &id);
    unsigned char* data = address(bitmap->open(OpenMode::WRITE));
    // The sum wraps at 256: with seed 5, byte 251 is 0 again.
    for (int i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(seed + i);
    bitmap->close();
    // Without this the handle would end with the function, and the bitmap would be gone before
    // persist() could name it.
    kept_.push_back(bitmap);
    return id;
  }
  void dropHandles() { kept_.clear(); }
  bool readsBack(int id, int size, unsigned char seed) {
    std::shared_ptr<IBitmap> bitmap = server->attach(id, "");
    if (!bitmap) return false;
    unsigned char* data = address(bitmap->open(OpenMode::READ));
    bool same = true;
    // A mismatch does not leave the loop, so close() is reached in either case.
    for (int i = 0; i < size; ++i) same = same && data[i] == static_cast<unsigned char>(seed + i);
    bitmap->close();
    return same;
  }

 private:
  std::vector<std::shared_ptr<IBitmap>> kept_;
};

TEST_F(RestartTest, PersistentBitmapsComeBackIntactAndNewIdsContinueAboveThem) {
  start();
  int first = store(5000, 1);
  int transient = store(5000, 2);
  int second = store(7000, 3);
  persist({first, second});
  dropHandles();
  // The transient bitmap loses its file as soon as its handle goes, while the server still runs;
  // it is not left for the restart to remove.
  EXPECT_FALSE(std::filesystem::exists(bitmapPath(transient)));
  stop();

  start();
  // The id of the transient bitmap leaves a gap between the two survivors, so this is the highest
  // id found and not a count.
  EXPECT_EQ(server->status().lastBitmapId, second);
  EXPECT_TRUE(server->findEntry(first)->persistent);
  EXPECT_TRUE(server->findEntry(second)->persistent);
  EXPECT_FALSE(server->findEntry(transient).has_value());
  EXPECT_TRUE(readsBack(first, 5000, 1));
  EXPECT_TRUE(readsBack(second, 7000, 3));
  int next = store(10, 9);
  EXPECT_GT(next, second);

  auto view = admin->unit("rip1");
  EXPECT_TRUE(view.bitmapListComplete);
  EXPECT_EQ(view.bitmapListBatches, 1);
  EXPECT_TRUE(view.bitmaps.count(first) && view.bitmaps.count(second));
}

TEST_F(RestartTest, AfterAnUnorderlyEndTheRecentFilesAreValidatedAndDamagedOnesRemoved) {
  start();
  int sound = store(20000, 4);
  int damaged = store(20000, 5);
  persist({sound, damaged});
  dropHandles();
  stop(/*orderly=*/false);

  // Damage the second file's stored stream behind the server's back.
  int fd = ::open(bitmapPath(damaged).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Picks the tenth byte from the end. The XOR with 0xFF changes all its bits, so the byte written
  // back is sure to differ from the one read.
  off_t end = ::lseek(fd, 0, SEEK_END);
  unsigned char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, end - 10), 1);
  byte ^= 0xFF;
  ASSERT_EQ(::pwrite(fd, &byte, 1, end - 10), 1);
  ::close(fd);

  start();
  EXPECT_TRUE(fileManager->validate());
  EXPECT_TRUE(server->findEntry(sound).has_value());
  // The damaged bitmap must be missing in three places: the server's table, the disk and the
  // administration's list. The sound one has to remain readable.
  EXPECT_FALSE(server->findEntry(damaged).has_value());
  EXPECT_FALSE(std::filesystem::exists(bitmapPath(damaged)));
  EXPECT_TRUE(readsBack(sound, 20000, 4));
  EXPECT_EQ(admin->unit("rip1").bitmaps.count(damaged), 0u);
}

TEST_F(RestartTest, ClearedBitmapsAreRemovedAndTheAdministrationIsTold) {
  start();
  std::vector<int> ids = {store(100, 1), store(100, 2), store(100, 3)};
  persist(ids);
  // Dropping the handles does not remove persistent bitmaps, as the count of 3 shows, so their
  // removal below is due to clear().
  dropHandles();
  EXPECT_EQ(admin->unit("rip1").bitmaps.size(), 3u);
  admin->clear("rip1", ids);
  stop();  // the disconnect flushes the batched decrements before it leaves
  // stop() empties server but not admin, so the administration's view can still be read.
  auto view = admin->unit("rip1");
  EXPECT_TRUE(view.bitmaps.empty());
  EXPECT_TRUE(view.persistent.empty());
  EXPECT_GE(view.decrementBatches, 1);
  for (int id : ids) EXPECT_FALSE(std::filesystem::exists(bitmapPath(id)));
}

}  // namespace
}  // namespace quon_test
