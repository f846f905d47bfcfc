// A storage that fails (a full disk, read errors, a file removed behind the server's back): the
// operation fails with an exception naming the bitmap and the cause, the handle and the server
// stay consistent and usable, and nothing that was completely stored before is lost.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults/faulty_storage.h"
#include "quon_bitmap/quon_bitmap.h"
#include "storage/bitmap_file_name.h"
#include "support/live_server.h"
#include "support/page_content.h"
#include "support/stream_codec.h"
#include "support/temp_directory.h"
#include "tolmi/embedded_admin_server.h"
#include "wem/recording_sink.h"

namespace kestrin::reliability {
namespace {

using dovrel::quon::BitmapFileName;
using dovrel::quon::IBitmapStorage;
using dovrel::quon::QuonBitmap;
using dovrel::quon::ScopedSettings;
using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::FileInfo;
using iface::quoni::IBitmap;
using iface::quoni::OpenMode;
using AccessState = QuonBitmap::AccessState;

constexpr int kSize = 48 * 1024;

// True when the message names the bitmap (by id or by its file name) and contains `cause`.
::testing::AssertionResult NamesBitmapAndCause(const std::string& message, int bitmapId,
                                               const std::string& cause) {
  const bool named = message.find(BitmapFileName(bitmapId)) != std::string::npos ||
                     message.find("bitmap " + std::to_string(bitmapId)) != std::string::npos;
  if (named && message.find(cause) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << message << "' does not name bitmap " << bitmapId
                                       << " and the cause '" << cause << "'";
}

// The message of the exception that `operation` throws; nothing when it throws none.
std::optional<std::string> Failure(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void WriteStream(const FileInfo& file, BitmapType type, int bitmapId, std::uint32_t generation) {
  std::vector<std::uint8_t> page = MakePage(kSize, bitmapId, generation);
  std::vector<std::uint8_t> stream = EncodeStream(type, page.data(), page.size());
  const int fd = ::open(file.getFileName().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file.getFileName() << ": " << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, file.getBitmapOffset()), 0);
  ASSERT_EQ(::pwrite(fd, stream.data(), stream.size(), file.getBitmapOffset()),
            static_cast<ssize_t>(stream.size()));
  ::close(fd);
}

// Waits until the condition holds; false after a generous deadline.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A live server whose storage fails on command.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest()
      : settings_(SystemTestSettings(root_.path(), "rel-faults")),
        faults_(std::make_shared<FaultSwitch>()),
        storageOverride_(IBitmapStorage::Provider(), FaultyStorageFactory(faults_)),
        server_(std::make_unique<LiveServer>()) {}

  iface::quoni::IQuon& quon() { return server_->quon(); }
  std::string store() const { return root_ / "store"; }

  // A new persistent bitmap holding `generation`, stored through shared memory; no handle kept.
  int storeBitmap(std::uint32_t generation, BitmapType type = BitmapType::ZSTD) {
    int id = 0;
    std::string unit;
    BitmapInfo info;
    info.setType(type);
    info.setSize(kSize);
    std::shared_ptr<IBitmap> handle = quon().createBitmap(info, id, unit);
    BitmapData data = handle->open(OpenMode::WRITE);
    FillPage(server_->address(data), kSize, id, generation);
    handle->close();
    iface::tolmi::EmbeddedAdminServer::Instance()->persist(unit, {id});
    return id;
  }

  // The generation a reader gets from the bitmap; nothing when it cannot be read.
  std::optional<std::uint32_t> readBack(int bitmapId) {
    std::shared_ptr<IBitmap> handle = quon().attach(bitmapId, "");
    if (!handle) return std::nullopt;
    BitmapData data = handle->open(OpenMode::READ);
    std::optional<std::uint32_t> generation =
        PageGeneration(server_->address(data), static_cast<std::size_t>(data.getSize()), bitmapId);
    handle->close();
    return generation;
  }

  // Files of stores in progress left in the store (temporary and staging files).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store())) {
      std::string name = entry.path().filename().string();
      if (name.front() == '.') names.push_back(name);
    }
    return names;
  }

  // The handle is back in `state` with nothing open and no shared memory booked.
  void expectSettled(IBitmap& handle, AccessState state) {
    auto& local = dynamic_cast<QuonBitmap&>(handle);
    EXPECT_EQ(local.getAccessState(), state);
    EXPECT_EQ(local.getReadCount(), 0);
    EXPECT_EQ(MemoryInUse(server_->admin().status()), 0);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }

  TempDirectory root_{"quon-faults"};
  ScopedSettings settings_;
  std::shared_ptr<FaultSwitch> faults_;
  platform::ScopedOverride<IBitmapStorage::Factory> storageOverride_;
  wem::RecordingSink sink_;
  std::unique_ptr<LiveServer> server_;
};

enum class StorePath { UPDATE, FILE_UPDATE, FIRST_WRITE, FIRST_FILE_WRITE };

// A full disk fails the writes of a store, a failing disk its commit (the sync): either way the
// store fails naming the bitmap and the cause, and what was stored before stays.
TEST_F(FaultTest, AFailingDiskFailsTheStoreAndKeepsWhatWasStored) {
  const int keeper = storeBitmap(1);
  const struct {
    const char* name;
    StorePath path;
  } paths[] = {{"update through shared memory", StorePath::UPDATE},
               {"update of the file by the client", StorePath::FILE_UPDATE},
               {"first write through shared memory", StorePath::FIRST_WRITE},
               {"first write of the file by the client", StorePath::FIRST_FILE_WRITE}};
  const struct {
    StorageFault fault;
    int error;
  } faults[] = {{StorageFault::NO_SPACE, ENOSPC}, {StorageFault::COMMIT_ERROR, EIO}};
  for (const auto& f : faults) {
    for (const auto& c : paths) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::strerror(f.error));
      const bool update = c.path == StorePath::UPDATE || c.path == StorePath::FILE_UPDATE;
      int id = 0;
      std::shared_ptr<IBitmap> handle;
      if (update) {
        id = storeBitmap(1, BitmapType::LZ4);
        handle = quon().attach(id, "");
      } else {
        BitmapInfo info;
        info.setType(BitmapType::LZ4);
        info.setSize(kSize);
        std::string unit;
        handle = quon().createBitmap(info, id, unit);
      }
      const std::uint32_t generation = update ? 2 : 1;
      // Opens the bitmap and puts the new content in place; the close stores it.
      auto prepare = [&] {
        if (c.path == StorePath::UPDATE || c.path == StorePath::FIRST_WRITE) {
          BitmapData data = handle->open(update ? OpenMode::UPDATE : OpenMode::WRITE);
          FillPage(server_->address(data), kSize, id, generation);
        } else {
          FileInfo file = handle->openFile(update ? OpenMode::UPDATE : OpenMode::WRITE);
          WriteStream(file, BitmapType::LZ4, id, generation);
        }
      };

      prepare();
      faults_->inject(f.fault);
      std::optional<std::string> failure = Failure([&] { handle->close(); });
      faults_->inject(StorageFault::NONE);
      ASSERT_TRUE(failure) << "the store succeeded on a failing disk";
      EXPECT_TRUE(NamesBitmapAndCause(*failure, id, std::strerror(f.error)));
      expectSettled(*handle, update ? AccessState::CLOSED : AccessState::CREATED);
      if (update) {
        EXPECT_EQ(readBack(id), 1u) << "the failed store changed the stored bitmap";
      }

      // Once the disk has room, the same handle stores again.
      prepare();
      handle->close();
      expectSettled(*handle, AccessState::CLOSED);
      EXPECT_EQ(readBack(id), generation);
    }
  }
  EXPECT_EQ(readBack(keeper), 1u);
  EXPECT_EQ(server_->admin().status().attachedCount, 0);
}

// A job's page reaches the disk with its thumbnail in one commit: the close of its write leaves
// the page uncommitted for the thumbnail's file write. When that commit fails (a full disk, a
// failing sync), the close fails naming the bitmap and the cause, the page is as it was stored,
// without the thumbnail, and the same steps then add the thumbnail.
TEST_F(FaultTest, AJobsPageWhoseThumbnailFailsToCommitStaysAsItWasStored) {
  const StorageFault faults[] = {StorageFault::NO_SPACE, StorageFault::COMMIT_ERROR};
  for (StorageFault fault : faults) {
    const int error = fault == StorageFault::NO_SPACE ? ENOSPC : EIO;
    SCOPED_TRACE(std::strerror(error));
    std::unique_ptr<dovrel::quon::JobMark> mark = IBitmapStorage::GetStorage(nullptr)->beginJob();
    BitmapInfo info;
    info.setType(BitmapType::ZSTD);
    info.setSize(kSize);
    int id = 0;
    std::string unit;
    std::shared_ptr<IBitmap> handle = quon().createBitmap(info, id, unit);
    mark->add(id);
    BitmapData data = handle->open(OpenMode::WRITE);
    FillPage(server_->address(data), kSize, id, 1);
    handle->close();
    const std::vector<std::string> held = leftovers();  // the job's mark and the held page
    EXPECT_EQ(std::count_if(held.begin(), held.end(),
                            [](const std::string& name) { return name.rfind(".tmp-", 0) == 0; }),
              1)
        << "the page is not held for its thumbnail";

    iface::quoni::ThumbnailInfo thumbnail;
    thumbnail.setWidth(4);
    thumbnail.setHeight(4);
    thumbnail.setPixels(std::vector<std::uint8_t>(16, 7));
    auto addThumbnail = [&] {
      handle->openFile(OpenMode::UPDATE);
      thumbnail.setNumber(handle->createThumbnail());
      handle->closeThumbnail(thumbnail);
    };
    addThumbnail();
    faults_->inject(fault);  // a full disk fails the finish's write of the header, EIO the sync
    std::optional<std::string> failure = Failure([&] { handle->close(); });
    faults_->inject(StorageFault::NONE);
    ASSERT_TRUE(failure) << "the thumbnail's commit succeeded on a failing disk";
    EXPECT_TRUE(NamesBitmapAndCause(*failure, id, std::strerror(error)));
    EXPECT_EQ(dynamic_cast<QuonBitmap&>(*handle).getAccessState(), AccessState::CLOSED);
    EXPECT_EQ(readBack(id), 1u) << "the failed thumbnail changed the stored page";
    FileInfo file = handle->openFile(OpenMode::READ);
    EXPECT_TRUE(file.getThumbnails().empty());
    handle->close();

    addThumbnail();
    handle->close();
    iface::tolmi::EmbeddedAdminServer::Instance()->persist(unit, {id});
    mark->commit();
    expectSettled(*handle, AccessState::CLOSED);
    EXPECT_EQ(readBack(id), 1u);
    EXPECT_EQ(handle->openFile(OpenMode::READ).getThumbnails().size(), 1u);
    handle->close();
  }
}

// The commit of a store (and for a file the client wrote, the check of its stream before it)
// runs without the handles' lock: while one bitmap's commit waits for the disk, other bitmaps
// store and load, and the committing bitmap's own readers wait for it and then read the new
// content.
TEST_F(FaultTest, ACommitWaitingForTheDiskHoldsUpOnlyItsOwnBitmap) {
  const int other = storeBitmap(1);
  for (StorePath path : {StorePath::FIRST_WRITE, StorePath::FIRST_FILE_WRITE, StorePath::UPDATE,
                         StorePath::FILE_UPDATE}) {
    const bool update = path == StorePath::UPDATE || path == StorePath::FILE_UPDATE;
    const bool throughFile = path == StorePath::FIRST_FILE_WRITE || path == StorePath::FILE_UPDATE;
    SCOPED_TRACE(std::string(update ? "update" : "first write") +
                 (throughFile ? " of the file by the client" : " through shared memory"));
    int id = 0;
    std::shared_ptr<IBitmap> handle;
    if (update) {
      id = storeBitmap(1);
      handle = quon().attach(id, "");
    } else {
      BitmapInfo info;
      info.setType(BitmapType::ZSTD);
      info.setSize(kSize);
      std::string unit;
      handle = quon().createBitmap(info, id, unit);
    }
    const std::uint32_t generation = update ? 2 : 1;
    if (throughFile) {
      WriteStream(handle->openFile(update ? OpenMode::UPDATE : OpenMode::WRITE), BitmapType::ZSTD,
                  id, generation);
    } else {
      BitmapData data = handle->open(update ? OpenMode::UPDATE : OpenMode::WRITE);
      FillPage(server_->address(data), kSize, id, generation);
    }

    faults_->holdCommits(id);
    std::thread closer([&] { handle->close(); });
    ASSERT_TRUE(faults_->waitForHeldCommit()) << "the close did not reach its commit";
    std::atomic<bool> compressedInfoReturned{false};
    std::optional<std::uint32_t> readByWaiter;
    std::thread waiter([&] {
      EXPECT_GT(handle->getCompressedInfo().getSizeCompressed(), 0);
      compressedInfoReturned = true;
      readByWaiter = readBack(id);
    });

    // Other bitmaps go on meanwhile: a new one is stored and read back, a stored one read.
    std::atomic<bool> othersDone{false};
    std::thread others([&] {
      const int fresh = storeBitmap(7);
      EXPECT_EQ(readBack(fresh), 7u);
      EXPECT_EQ(readBack(other), 1u);
      othersDone = true;
    });
    const bool wentOn = WaitUntil([&] { return othersDone.load(); });
    EXPECT_TRUE(wentOn) << "other bitmaps waited for the commit of bitmap " << id;
    if (wentOn) {  // else the lock is held by the commit: the checks below would wait for it too
      EXPECT_EQ(dynamic_cast<QuonBitmap&>(*handle).getAccessState(), AccessState::BUSY);
      if (!update) {
        EXPECT_FALSE(compressedInfoReturned) << "the compressed size came before the commit";
      }
    }

    faults_->releaseCommits();
    closer.join();
    waiter.join();
    others.join();
    EXPECT_EQ(readByWaiter, generation) << "the waiting reader missed the committed content";
    expectSettled(*handle, AccessState::CLOSED);
  }
}

TEST_F(FaultTest, ReadErrorFailsTheOpenAndTheHandleStaysUsable) {
  for (OpenMode mode : {OpenMode::READ, OpenMode::READ_COMPRESSED, OpenMode::UPDATE}) {
    SCOPED_TRACE(iface::quoni::ToString(mode));
    const int id = storeBitmap(1);
    std::shared_ptr<IBitmap> handle = quon().attach(id, "");
    ASSERT_EQ(handle->getInfo().getSize(), kSize);  // described before the disk fails

    faults_->inject(StorageFault::READ_ERROR);
    std::optional<std::string> failure = Failure([&] { handle->open(mode); });
    faults_->inject(StorageFault::NONE);
    ASSERT_TRUE(failure) << "the open succeeded although every read failed";
    EXPECT_TRUE(NamesBitmapAndCause(*failure, id, std::strerror(EIO)));
    expectSettled(*handle, AccessState::CLOSED);

    BitmapData data = handle->open(mode);
    EXPECT_GT(data.getSize(), 0);
    handle->close();
    expectSettled(*handle, AccessState::CLOSED);
    EXPECT_EQ(readBack(id), 1u);
  }
}

// A read error while a bitmap without a live handle is attached again must not make its check
// fail: a failing read says nothing about the file, and the completely stored bitmap stays.
TEST_F(FaultTest, ReadErrorWhileCheckingAStoredBitmapDoesNotRemoveIt) {
  const int id = storeBitmap(1);
  faults_->inject(StorageFault::READ_ERROR);
  std::optional<std::string> failure = Failure([&] { quon().attach(id, ""); });
  faults_->inject(StorageFault::NONE);
  ASSERT_TRUE(failure) << "the attach succeeded although every read failed";
  EXPECT_TRUE(NamesBitmapAndCause(*failure, id, std::strerror(EIO)));
  EXPECT_TRUE(std::filesystem::exists(root_ / ("store/" + BitmapFileName(id))))
      << "a read error removed a completely stored bitmap";
  EXPECT_EQ(readBack(id), 1u);
}

// The recovery after a crash validates the recent files; a disk that fails to read them then
// must not make it remove them.
TEST_F(FaultTest, ReadErrorWhileValidatingRecoveredBitmapsKeepsThem) {
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(storeBitmap(1));
  server_->stop();
  server_.reset();
  std::ofstream(root_ / "store/running");  // the marker a crashed run leaves

  faults_->inject(StorageFault::READ_ERROR);
  server_ = std::make_unique<LiveServer>();
  faults_->inject(StorageFault::NONE);
  ASSERT_TRUE(server_->recoveredWithValidation());
  EXPECT_GT(faults_->raisedCount(), 0) << "the recovery read no file";
  for (int id : ids) {
    EXPECT_EQ(readBack(id), 1u) << "bitmap " << id;
  }
}

TEST_F(FaultTest, FileRemovedBehindTheServersBackFailsItsOpens) {
  const int keeper = storeBitmap(1);
  const int id = storeBitmap(1);
  std::shared_ptr<IBitmap> handle = quon().attach(id, "");
  ASSERT_EQ(handle->getInfo().getSize(), kSize);
  std::filesystem::remove(root_ / ("store/" + BitmapFileName(id)));

  const struct {
    const char* name;
    std::function<void()> open;
  } cases[] = {{"open READ", [&] { handle->open(OpenMode::READ); }},
               {"open READ_COMPRESSED", [&] { handle->open(OpenMode::READ_COMPRESSED); }},
               {"open UPDATE", [&] { handle->open(OpenMode::UPDATE); }},
               {"openFile READ", [&] { handle->openFile(OpenMode::READ); }},
               {"openFile UPDATE", [&] { handle->openFile(OpenMode::UPDATE); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> failure = Failure(c.open);
    ASSERT_TRUE(failure) << "the open of a removed file succeeded";
    EXPECT_TRUE(NamesBitmapAndCause(*failure, id, "")) << *failure;
    expectSettled(*handle, AccessState::CLOSED);
  }

  // The rest of the server goes on.
  EXPECT_EQ(readBack(keeper), 1u);
  const int fresh = storeBitmap(7);
  EXPECT_EQ(readBack(fresh), 7u);

  // Attached again, the bitmap fails its check: no handle, and the server forgets it.
  handle.reset();
  EXPECT_FALSE(quon().attach(id, ""));
  EXPECT_FALSE(server_->admin().findEntry(id));
  EXPECT_EQ(sink_.count("Verify bitmap failed during attach! Bitmap (id=" + std::to_string(id) +
                        ") is removed to prevent repeating failure."),
            1);
  dovrel::quon::QuonAdmin::Status status = server_->admin().status();
  EXPECT_EQ(status.attachedCount, 0);
  EXPECT_EQ(MemoryInUse(status), 0);
}

// A tmpfs of a few MiB mounted for the test's lifetime; needs the right to mount (root).
class TinyFileSystem {
 public:
  TinyFileSystem(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    error_ = errno;
  }
  ~TinyFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(RealFullDisk, StoresFailCleanlyWhenTheFileSystemIsFull) {
  TempDirectory root("quon-full-disk");
  TinyFileSystem disk(root / "disk", "6m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
  }
  ScopedSettings settings(SystemTestSettings(root / "disk", "rel-full-disk"));
  wem::RecordingSink sink;
  LiveServer server;
  constexpr int kPage = 1 << 20;
  std::vector<int> stored;
  std::optional<std::string> failure;
  std::shared_ptr<IBitmap> failed;
  int failedId = 0;
  // RAW pages of 1 MiB until the disk is full.
  for (int i = 0; i < 16 && !failure; ++i) {
    BitmapInfo info;
    info.setType(BitmapType::RAW);
    info.setSize(kPage);
    std::string unit;
    int id = 0;
    std::shared_ptr<IBitmap> handle = server.quon().createBitmap(info, id, unit);
    BitmapData data = handle->open(OpenMode::WRITE);
    FillPage(server.address(data), kPage, id, 1);
    failure = Failure([&] { handle->close(); });
    if (failure) {
      failed = handle;
      failedId = id;
    } else {
      iface::tolmi::EmbeddedAdminServer::Instance()->persist(unit, {id});
      stored.push_back(id);
    }
  }
  ASSERT_TRUE(failure) << "16 MiB fitted on a 6 MiB file system";
  EXPECT_TRUE(NamesBitmapAndCause(*failure, failedId, std::strerror(ENOSPC)));
  EXPECT_EQ(dynamic_cast<QuonBitmap&>(*failed).getAccessState(), AccessState::CREATED);
  EXPECT_EQ(MemoryInUse(server.admin().status()), 0);
  ASSERT_FALSE(stored.empty());

  // An update needs room for the new file before it replaces the old one: it fails too, and the
  // stored content stays.
  {
    std::shared_ptr<IBitmap> handle = server.quon().attach(stored.front(), "");
    BitmapData data = handle->open(OpenMode::UPDATE);
    FillPage(server.address(data), kPage, stored.front(), 2);
    std::optional<std::string> updateFailure = Failure([&] { handle->close(); });
    ASSERT_TRUE(updateFailure) << "an update fitted on the full disk";
    EXPECT_TRUE(NamesBitmapAndCause(*updateFailure, stored.front(), std::strerror(ENOSPC)));
  }
  for (int id : stored) {
    std::shared_ptr<IBitmap> handle = server.quon().attach(id, "");
    BitmapData data = handle->open(OpenMode::READ);
    EXPECT_EQ(PageGeneration(server.address(data), kPage, id), 1u) << "bitmap " << id;
    handle->close();
  }

  // Room made by clearing one bitmap's persistency lets the failed handle store.
  iface::tolmi::EmbeddedAdminServer::Instance()->clear(server.quon().getRipUnitId(),
                                                       {stored.back()});
  const std::string removed = root / ("disk/store/" + BitmapFileName(stored.back()));
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(removed); }))
      << removed << " was not removed";
  // The kernel may hand the removed file's blocks back a little later than the name goes.
  const std::uintmax_t needed = static_cast<std::uintmax_t>(kPage) + 64 * 1024;
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::space(root / "disk").available >= needed; }))
      << "the removed bitmap's blocks were not given back: "
      << std::filesystem::space(root / "disk").available << " bytes available";
  BitmapData data = failed->open(OpenMode::WRITE);
  FillPage(server.address(data), kPage, failedId, 1);
  failed->close();
  EXPECT_EQ(dynamic_cast<QuonBitmap&>(*failed).getAccessState(), AccessState::CLOSED);
  failed.reset();
  EXPECT_EQ(server.admin().status().attachedCount, 0);
}

}  // namespace
}  // namespace kestrin::reliability
