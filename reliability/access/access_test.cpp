// Access rules: the store directory and the runtime directory are private (0700), bitmap files,
// staging files, lock files and the shared-memory segment are 0600; and no path outside the
// store is ever opened, created or removed, whatever names the file manager, a client or a
// remote root give, and whatever symbolic links are placed in the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/inotify_watch.h"
#include "format/i_bitmap_format.h"
#include "quon_admin/quon_admin.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"
#include "support/live_server.h"
#include "support/page_content.h"
#include "support/shared_bitmap_memory.h"
#include "support/stream_codec.h"
#include "support/temp_directory.h"
#include "tolmi/embedded_admin_server.h"
#include "tolmi/errors.h"

namespace kestrin::reliability {
namespace {

using dovrel::quon::BitmapFileName;
using dovrel::quon::DirectoryBitmapStorage;
using dovrel::quon::IBitmapFormat;
using dovrel::quon::ScopedSettings;
using dovrel::quon::Settings;
using dovrel::quon::StorageOptions;
using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::FileInfo;
using iface::quoni::IBitmap;
using iface::quoni::OpenMode;

constexpr int kSize = 16 * 1024;

// The permission bits of a path (not following a final symbolic link); -1 when it is missing.
int Mode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Runs the test with umask 0, so that only the modes the code asks for show.
class NoUmask {
 public:
  NoUmask() : previous_(::umask(0)) {}
  ~NoUmask() { ::umask(previous_); }
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;

 private:
  mode_t previous_;
};

// A sound bitmap file of `id` holding generation 1, written by a store of its own in `directory`.
void WriteSoundFile(const std::string& directory, int id) {
  auto storage = DirectoryBitmapStorage::Open(directory, StorageOptions{false});
  BitmapInfo info;
  info.setBitmapId(id);
  info.setSize(kSize);
  std::vector<std::uint8_t> page = MakePage(kSize, id, 1);
  auto file = storage->openBitmapFile(id, true, true);
  IBitmapFormat::GetFormat(info.getType())->writeBitmap(file, info, page.data());
  file->closeFile();
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Access, StoreRuntimeDirectoryFilesAndSegmentArePrivate) {
  NoUmask noUmask;
  for (const bool storeExisted : {false, true}) {
    SCOPED_TRACE(storeExisted ? "store made 0755 beforehand" : "new store");
    TempDirectory root("quon-access");
    if (storeExisted) {
      ASSERT_EQ(::mkdir((root / "store").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((root / "run").c_str(), 0700), 0);
    }
    ScopedSettings settings(SystemTestSettings(root.path(), "rel-access"));
    LiveServer server;
    int id = 0;
    std::string unit;
    BitmapInfo info;
    info.setSize(kSize);
    std::shared_ptr<IBitmap> handle = server.quon().createBitmap(info, id, unit);
    FileInfo staging = handle->openFile(OpenMode::WRITE);
    const std::string stagingPath = staging.getFileName();
    EXPECT_EQ(Mode(stagingPath), 0600) << stagingPath;
    std::vector<std::uint8_t> page = MakePage(kSize, id, 1);
    std::vector<std::uint8_t> stream = EncodeStream(info.getType(), page.data(), page.size());
    {
      std::ofstream out(stagingPath, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(staging.getBitmapOffset());
      out.write(reinterpret_cast<const char*>(stream.data()),
                static_cast<std::streamsize>(stream.size()));
    }
    handle->close();

    const std::string segment = dovrel::quon::SharedBitmapMemory::segmentName();
    ASSERT_FALSE(segment.empty());
    const struct {
      std::string path;
      int mode;
    } expected[] = {{root / "store", 0700},      {root / ("store/" + BitmapFileName(id)), 0600},
                    {root / "store/LOCK", 0600}, {root / "store/running", 0600},
                    {root / "run", 0700},        {root / "run/QUON_MUTEX.lock", 0600},
                    {"/dev/shm" + segment, 0600}};
    for (const auto& e : expected) {
      EXPECT_EQ(Mode(e.path), e.mode) << e.path;
    }
    handle.reset();
  }
}

// A store with a sound bitmap file outside it, watched for every access.
class OutsideTheStore : public ::testing::Test {
 protected:
  OutsideTheStore() : settings_(SystemTestSettings(root_.path(), "rel-access")) {
    std::filesystem::create_directories(root_ / "outside");
    std::filesystem::create_directories(root_ / "store");
    WriteSoundFile(root_ / "elsewhere", 5);
    std::filesystem::copy_file(root_ / ("elsewhere/" + BitmapFileName(5)), outside(5));
    std::ofstream(root_ / "outside/victim") << "must stay as it is";
    original_ = Contents(outside(5));
  }

  std::string outside(int id) const { return root_ / ("outside/" + BitmapFileName(id)); }
  std::string store() const { return root_ / "store"; }

  // Nothing outside the store was touched, and its files are as they were.
  void expectUntouched(InotifyWatch& watch) {
    std::vector<std::string> events = watch.events();
    EXPECT_TRUE(events.empty()) << events.size()
                                << " accesses outside the store, the first: " << events.front();
    EXPECT_EQ(Contents(outside(5)), original_);
    EXPECT_EQ(Contents(root_ / "outside/victim"), "must stay as it is");
  }

  TempDirectory root_{"quon-access"};
  ScopedSettings settings_;
  std::string original_;
};

TEST_F(OutsideTheStore, HostileNamesAreRefusedWithoutTouchingAnything) {
  auto storage = DirectoryBitmapStorage::Open(store(), StorageOptions{false});
  const std::string outsidePath = outside(5);
  const std::string names[] = {"../outside/" + BitmapFileName(5),
                               outsidePath,
                               "/././" + outsidePath.substr(1),
                               store() + "/../outside/" + BitmapFileName(5),
                               store() + "//" + BitmapFileName(5),
                               BitmapFileName(5) + "/../../outside/victim",
                               "./" + BitmapFileName(5),
                               root_ / "outside/victim",
                               "",
                               "/",
                               ".."};
  InotifyWatch watch(root_ / "outside");
  for (const std::string& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    EXPECT_THROW(storage->getBitmapIdFromFileName(name), std::invalid_argument);
    EXPECT_THROW(storage->addRecoveredFile(name, 0), std::invalid_argument);
  }
  expectUntouched(watch);
}

TEST_F(OutsideTheStore, RecoveredFileNamesOutsideTheStoreDoNotEnterTheTable) {
  LiveServer server;
  InotifyWatch watch(root_ / "outside");
  const std::string outsidePath = outside(5);
  const std::string names[] = {outsidePath, "../outside/" + BitmapFileName(5),
                               store() + "/../outside/" + BitmapFileName(5)};
  for (const std::string& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    const iface::filemanageri::RecoveredFile file(0, name, 1.0);
    server.admin().filesRecovered({file}, true, false);  // reported and skipped
    EXPECT_FALSE(server.admin().findEntry(5));
    EXPECT_FALSE(server.quon().attach(5, ""));
  }
  expectUntouched(watch);
}

TEST_F(OutsideTheStore, SymbolicLinksInTheStoreAreNeverFollowed) {
  // Links at a bitmap's name, at a staging name, at the lock and at the running marker.
  std::filesystem::create_symlink(outside(5), root_ / ("store/" + BitmapFileName(5)));
  std::filesystem::create_symlink(root_ / "outside/victim",
                                  root_ / ("store/.stage-" + BitmapFileName(9) + "-0"));
  std::filesystem::create_symlink(outside(5), root_ / ("store/" + BitmapFileName(6)));
  InotifyWatch watch(root_ / "outside");
  {
    LiveServer server;  // recovers the store: the links are not regular files
    EXPECT_FALSE(server.admin().findEntry(5));
    EXPECT_FALSE(server.quon().attach(5, ""));
    auto storage = dovrel::quon::QuonAdmin::GetStorage();
    EXPECT_THROW(storage->openBitmapFile(5, true, false), std::exception);
    EXPECT_THROW(storage->readBitmapInfo(*std::make_unique<BitmapInfo>()), std::exception);

    // A store over a link, through shared memory or by a client, fails naming the link; once
    // the link is removed the store succeeds.
    const std::string link = root_ / ("store/" + BitmapFileName(6));
    const std::function<void()> stores[] = {[&] { storage->openBitmapFile(6, true, true); },
                                            [&] { storage->acquireFile(6, false); }};
    for (const auto& store : stores) {
      try {
        store();
        ADD_FAILURE() << "a store over the link " << link << " went on";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(link), std::string::npos) << e.what();
      }
    }
    // A link is not the store's to remove: the removal fails naming it and leaves it.
    for (int id : {5, 6}) {
      const std::string path = root_ / ("store/" + BitmapFileName(id));
      try {
        storage->removeBitmap(id);
        ADD_FAILURE() << "the link " << path << " was removed";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
      EXPECT_TRUE(std::filesystem::is_symlink(path));
    }
    std::filesystem::remove(link);  // the operator's part
    BitmapInfo info;
    info.setBitmapId(6);
    info.setSize(kSize);
    std::vector<std::uint8_t> page = MakePage(kSize, 6, 1);
    auto file = storage->openBitmapFile(6, true, true);
    IBitmapFormat::GetFormat(info.getType())->writeBitmap(file, info, page.data());
    file->closeFile();
    EXPECT_EQ(Mode(link), 0600) << "not a regular file";
  }
  // Reported and left as they are, the staging link of an earlier process included.
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / ("store/" + BitmapFileName(5))));
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / ("store/.stage-" + BitmapFileName(9) + "-0")));
  expectUntouched(watch);
}

TEST_F(OutsideTheStore, LockAndMarkerLinksAreRefused) {
  std::filesystem::create_symlink(root_ / "outside/victim", root_ / "store/LOCK");
  InotifyWatch watch(root_ / "outside");
  EXPECT_THROW(DirectoryBitmapStorage::Open(store(), StorageOptions{false}), std::exception);
  std::filesystem::remove(root_ / "store/LOCK");
  std::filesystem::create_symlink(root_ / "outside/victim", root_ / "store/running");
  EXPECT_THROW(iface::filemanageri::DirectoryFileManager::Create(store()), std::exception);
  expectUntouched(watch);
}

// Another unit whose bitmap files have the names its test case gives. Counts the closes it is
// asked for; one test thread.
class NamingUnit final : public iface::tolmi::ITolmiClient {
 public:
  explicit NamingUnit(std::string fileName) : fileName_(std::move(fileName)) {}
  NamingUnit(const NamingUnit&) = delete;
  NamingUnit& operator=(const NamingUnit&) = delete;
  void setBitmapPersistency(int, const std::string&) override {}
  void setBitmapListPersistency(const std::vector<iface::tolmi::BitmapIdData>&) override {}
  void clearBitmapPersistency(int, const std::string&) override {}
  void clearBitmapListPersistency(const std::vector<iface::tolmi::BitmapIdData>&) override {}
  BitmapInfo attachBitmap(int bitmapId, const std::string& ripUnitId) override {
    BitmapInfo info;
    info.setBitmapId(bitmapId);
    info.setRipUnitId(ripUnitId);
    info.setSize(kSize);
    return info;
  }
  FileInfo openBitmap(int, const std::string&, OpenMode) override {
    FileInfo file;
    file.setFileName(fileName_);
    return file;
  }
  void closeBitmap(int, const std::string&) override { ++closes; }
  void releaseBitmap(int, const std::string&) override {}
  int closes = 0;

 private:
  std::string fileName_;
};

TEST_F(OutsideTheStore, RemoteRootsAndNamesOnlyShapeWhatClientsAreGiven) {
  const std::string victim = root_ / "outside/victim";
  const struct {
    std::string root;
    std::string peerName;
  } cases[] = {{"/", "/././" + victim.substr(1)},
               {"../../", "/././" + victim.substr(1)},
               {root_ / "outside/", "/././../victim"},
               {"", "/./." + victim},
               {"/", "../../../../../../.." + victim}};
  for (const auto& c : cases) {
    SCOPED_TRACE("root '" + c.root + "', name '" + c.peerName + "'");
    Settings settings = SystemTestSettings(root_.path(), "rel-access");
    settings.remoteRoots["rel-peer"] = c.root;
    ScopedSettings installed(settings);
    LiveServer server;
    auto peer = std::make_shared<NamingUnit>(c.peerName);
    auto connection =
        iface::tolmi::EmbeddedAdminServer::Instance()->registerClient("rel-peer", peer);
    InotifyWatch watch(root_ / "outside");
    {
      std::shared_ptr<IBitmap> remote = server.quon().attach(3, "rel-peer");
      ASSERT_TRUE(remote);
      FileInfo file = remote->openFile(OpenMode::READ);
      EXPECT_EQ(file.getFileName(), c.root + c.peerName.substr(5));
      remote->close();
      EXPECT_EQ(peer->closes, 1);
    }
    expectUntouched(watch);
    connection->disconnect();
    server.stop();
  }
}

}  // namespace
}  // namespace kestrin::reliability
