// The store meets entries it did not write under the names it uses: a FIFO, a directory, a
// symbolic link, a socket, an unreadable file, at a bitmap's name and at a staging name. None
// may hang it, break it for good, or be replaced or removed by it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "format/i_bitmap_format.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"
#include "testing/deadlock_watchdog.h"
#include "testing/hostile_entry.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

namespace fs = std::filesystem;
using iface::quoni::BitmapType;
using test::HostileKind;
using testing::MakePage;
using testing::StorePage;
using testpage::PageKind;

class HostileEntryTest : public ::testing::TestWithParam<HostileKind> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-hostile-XXXXXX";
    root_ = ::mkdtemp(pattern);
    directory_ = root_ + "/store";
    fs::create_directory(directory_);
    // A sound bitmap file outside the store, for a link to point at.
    {
      auto outside = DirectoryBitmapStorage::Open(root_ + "/outside", StorageOptions{false});
      StorePage(*outside, MakePage(BitmapType::ZSTD, PageKind::CONTONE, 3));
    }
  }
  void TearDown() override {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_symlink()) ::chmod(entry.path().c_str(), 0700);
    }
    fs::remove_all(root_);
  }

  std::string path(const std::string& name) const { return directory_ + "/" + name; }
  void makeEntry(const std::string& name) {
    test::MakeHostileEntry(GetParam(), path(name), root_ + "/outside/" + BitmapFileName(3));
  }
  // An unreadable file is the store's own where the process reads it anyway (root).
  bool foreign(const std::string& name) const { return !test::ReadableRegularFile(path(name)); }

  std::string root_;
  std::string directory_;
};

TEST_P(HostileEntryTest, ABitmapNameTakenByAnotherEntryIsNeitherReplacedNorRemoved) {
  test::DeadlockWatchdog watchdog("a store meeting a hostile entry");
  const std::string name = BitmapFileName(3);
  makeEntry(name);
  const auto before = test::IdentityOf(path(name));
  auto storage = DirectoryBitmapStorage::Open(directory_, StorageOptions{false});
  EXPECT_EQ(storage->getHighestTakenBitmapId(), 3) << "id 3 would be handed out again";
  if (!foreign(name)) GTEST_SKIP() << "this process reads a file of mode 0000";

  EXPECT_THROW(storage->openBitmapFile(3, false, false), std::exception);
  EXPECT_THROW(storage->acquireFile(3, true), std::exception);
  // Told of it by a recovery, the store looks without opening: only a regular file counts.
  EXPECT_EQ(storage->addRecoveredFile(path(name), 3),
            fs::is_regular_file(fs::symlink_status(path(name))));
  try {
    StorePage(*storage, MakePage(BitmapType::ZSTD, PageKind::CONTONE, 3));
    ADD_FAILURE() << "a store replaced " << path(name);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(path(name)), std::string::npos) << e.what();
  }
  EXPECT_THROW(storage->removeBitmap(3), std::runtime_error);
  EXPECT_EQ(test::IdentityOf(path(name)), before);

  // The store goes on: another bitmap is stored, and the next open is not broken.
  StorePage(*storage, MakePage(BitmapType::ZSTD, PageKind::CONTONE, 4));
  storage.reset();
  auto again = DirectoryBitmapStorage::Open(directory_, StorageOptions{false});
  EXPECT_TRUE(testing::Verify(*again, 4));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory_))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{name, BitmapFileName(4), "LOCK"}));
  EXPECT_EQ(test::IdentityOf(path(name)), before);
}

TEST_P(HostileEntryTest, ALeftoverStagingNameThatIsNotAFileOfTheStoreIsLeftAndCounted) {
  test::DeadlockWatchdog watchdog("opening a store with a hostile leftover");
  const std::string name = ".stage-" + BitmapFileName(7) + "-0";
  makeEntry(name);
  const auto before = test::IdentityOf(path(name));
  const bool removable = !foreign(name);
  auto storage = DirectoryBitmapStorage::Open(directory_, StorageOptions{false});
  EXPECT_EQ(storage->getHighestTakenBitmapId(), 7);
  EXPECT_EQ(test::IdentityOf(path(name)), removable ? std::nullopt : before);
  StorePage(*storage, MakePage(BitmapType::ZSTD, PageKind::CONTONE, 8));
  EXPECT_TRUE(testing::Verify(*storage, 8));
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileEntryTest, ::testing::ValuesIn(test::AllHostileKinds()),
                         [](const auto& param) { return test::ToString(param.param); });

class ReadOnlyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-readonly-XXXXXX";
    directory_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(directory_); }
  std::string directory_;
};

TEST_F(ReadOnlyStoreTest, ReadsBesideTheOwnerAndChangesNothing) {
  auto owner = DirectoryBitmapStorage::Open(directory_, StorageOptions{false});
  StorePage(*owner, MakePage(BitmapType::ZSTD, PageKind::CONTONE, 5));
  std::ofstream(directory_ + "/.tmp-" + BitmapFileName(6) + "-0") << "a store in progress";

  auto reader = DirectoryBitmapStorage::Open(directory_, StorageOptions{false, true});
  EXPECT_TRUE(testing::Verify(*reader, 5));
  EXPECT_EQ(reader->getHighestTakenBitmapId(), 6);
  EXPECT_TRUE(fs::exists(directory_ + "/.tmp-" + BitmapFileName(6) + "-0"));
  EXPECT_THROW(reader->openBitmapFile(5, true, true), std::logic_error);
  EXPECT_THROW(reader->removeBitmap(5), std::logic_error);
  EXPECT_THROW(reader->acquireFile(5, false), std::logic_error);
  EXPECT_THROW(DirectoryBitmapStorage::Open(directory_ + "/missing", StorageOptions{false, true}),
               std::system_error);
  EXPECT_FALSE(fs::exists(directory_ + "/missing"));
}

}  // namespace
}  // namespace kestrin::dovrel::quon
