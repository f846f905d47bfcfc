// The pages of a job as quon print, import and run store them (StorePage: the close of the
// shared-memory write, then the thumbnail through the file path) reach the disk in one commit
// each, with their thumbnails, on a real server over the real storage.

#include "job/page_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "format/i_bitmap_format.h"
#include "format/test_page.h"
#include "quon/unit_owner.h"
#include "settings/settings.h"
#include "storage/directory_bitmap_storage.h"
#include "tolmi/embedded_admin_server.h"
#include "wem/wem.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::DirectoryBitmapStorage;
using kestrin::dovrel::quon::IBitmapFormat;
using kestrin::dovrel::quon::IBitmapStorage;
using kestrin::dovrel::quon::IsPendingPage;
using kestrin::dovrel::quon::JobMark;
using kestrin::dovrel::quon::ScopedSettings;
using kestrin::dovrel::quon::Settings;
using kestrin::dovrel::quon::StorageOptions;
using kestrin::dovrel::quon::UnitOwner;
using kestrin::dovrel::quon::tool::PageBuffers;
using kestrin::dovrel::quon::tool::PageSource;
using kestrin::dovrel::quon::tool::StoredPage;
using kestrin::dovrel::quon::tool::StorePage;
using kestrin::dovrel::quon::tool::WindowBudget;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::ThumbnailFileInfo;
namespace testpage = kestrin::dovrel::quon::testpage;

// Pages differ only by seed here, so a bitmap's raster can be made again later from nothing but
// the seed it was rendered with.
testpage::PageSpec Spec(int seed) {
  testpage::PageSpec spec;
  spec.resolution = 50;
  spec.seed = static_cast<std::uint64_t>(seed);
  return spec;
}

// The expected raster: all lines rendered in one call into a buffer of lines times bytes per line,
// whatever line ranges StorePage asks its source for.
std::vector<std::uint8_t> Render(int seed) {
  testpage::PageRender render(Spec(seed));
  std::vector<std::uint8_t> page(render.lines() * render.lineBytes());
  render.render(0, render.lines(), page.data());
  return page;
}

// The storage of the settings, as the server gets it, telling the test of every commit of a
// bitmap's file.
class CountedStorage {
 public:
  // The capture copies the factory in place before the override is installed, so the new factory
  // calls the former one and not itself.
  CountedStorage()
      : override_(IBitmapStorage::Provider(),
                  [this, real = IBitmapStorage::Provider().get()](auto fileManager) {
                    std::shared_ptr<IBitmapStorage> storage = real(fileManager);
                    auto directory = std::dynamic_pointer_cast<DirectoryBitmapStorage>(storage);
                    std::lock_guard<std::mutex> lock(mutex_);
                    // A storage handed out again is not observed a second time. Only the latest
                    // one is remembered, and weakly, so the counter does not keep it alive.
                    if (directory && directory != observed_.lock()) {
                      // Registration happens with mutex_ held and the callback locks the same
                      // non-recursive mutex, so a callback made from inside observeCommits would
                      // deadlock.
                      directory->observeCommits([this](int id) {
                        std::lock_guard<std::mutex> counted(mutex_);
                        ++commits_[id];
                      });
                      observed_ = directory;
                    }
                    return storage;
                  }) {}

  // An id that was never committed reads as 0, because the map's operator[] inserts a zero for it.
  int commitsOf(int bitmapId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_[bitmapId];
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<DirectoryBitmapStorage> observed_;
  std::map<int, int> commits_;
  // Declared last, so it is built after the mutex and map its factory uses and is destroyed before
  // them.
  kestrin::platform::ScopedOverride<IBitmapStorage::Factory> override_;
};

class PageStoreTest : public ::testing::Test {
 protected:
  PageStoreTest() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/quon-page-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    Settings settings = Settings::Defaults();
    settings.storeDirectory = root_ + "/store";
    settings.runtimeDirectory = root_ + "/run";
    // Sizes are in bytes: 64 << 20 is 67108864, or 64 MiB.
    settings.sharedMemorySize = std::int64_t{64} << 20;
    settings.sharedMemoryWarmBytes = std::int64_t{16} << 20;
    settings.syncWrites = true;
    settings.ripUnitId = "rip1";
    settings_.emplace(settings);
    // The admin server is one instance for the whole process, so what an earlier test left in it
    // is cleared.
    kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->reset();
    kestrin::wem::setStandardErrorSink(false);
  }
  ~PageStoreTest() override {
    kestrin::wem::setStandardErrorSink(true);
    // Reset by hand, since members are destroyed only after this body, when the directory the
    // settings name would already be gone.
    settings_.reset();
    fs::remove_all(root_);
  }

  std::string root_;
  std::optional<ScopedSettings> settings_;
};

TEST_F(PageStoreTest, AJobsPagesReachTheDiskInOneCommitEachWithTheirThumbnails) {
  constexpr int kPages = 3;
  // Declared before the owner, so the counting factory is in place when the unit starts and
  // outlives it.
  CountedStorage storage;
  std::vector<StoredPage> pages;
  {
    UnitOwner owner;
    std::unique_ptr<JobMark> mark = owner.beginJob();
    const BitmapInfo description = testpage::A4PageInfo(Spec(0));
    WindowBudget budget(std::int64_t{32} << 20);
    PageBuffers buffers(static_cast<std::size_t>(description.getSize()), 1);
    for (int i = 0; i < kPages; ++i) {
      pages.push_back(StorePage(
          owner.quon(), description,
          [](int bitmapId) {
            // The bitmap's id becomes the seed, which ties each raster to its id. The lambda
            // shares ownership of the render, which therefore lives as long as the source does.
            auto render = std::make_shared<testpage::PageRender>(Spec(bitmapId));
            return PageSource{render->lines(),
                              [render](std::size_t first, std::size_t count, std::uint8_t* page) {
                                render->render(first, count, page);
                              }};
          },
          owner.memory(), budget, buffers, *mark));
    }
    std::vector<int> ids;
    for (const StoredPage& page : pages) ids.push_back(page.bitmapId);
    kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->persist("rip1", ids);
    mark->commit();
    for (const StoredPage& page : pages) {
      // Exactly one: 0 would mean the page never reached the disk, 2 that the thumbnail, persist
      // or the mark's commit wrote the file again.
      EXPECT_EQ(storage.commitsOf(page.bitmapId), 1) << "bitmap " << page.bitmapId;
    }
    // The bitmaps are let go before the owner stops; the ids and thumbnail numbers stay for the
    // checks below.
    for (StoredPage& page : pages) page.bitmap.reset();
    owner.stop();
  }

  // A storage opened afresh after the unit has stopped, so the checks read what is on disk.
  auto reader = DirectoryBitmapStorage::Open(root_ + "/store", StorageOptions{false, true});
  for (const StoredPage& page : pages) {
    SCOPED_TRACE("bitmap " + std::to_string(page.bitmapId));
    struct stat status {};
    ASSERT_EQ(::stat(reader->getBitmapPath(page.bitmapId).c_str(), &status), 0);
    EXPECT_FALSE(IsPendingPage(status));
    BitmapInfo info;
    info.setBitmapId(page.bitmapId);
    reader->readBitmapInfo(info);
    auto format = IBitmapFormat::GetFormat(info.getType());
    auto file = reader->openBitmapFile(page.bitmapId, true, false);
    EXPECT_TRUE(format->verifyFile(file, info));
    std::vector<ThumbnailFileInfo> thumbnails;
    format->readFileInfo(file, info, thumbnails);
    ASSERT_EQ(thumbnails.size(), 1u);
    EXPECT_EQ(thumbnails[0].getNumber(), page.thumbnailNumber);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(info.getSize()));
    format->readBitmap(file, info, data.data());
    // The page is rendered again from its id, so pages stored under each other's ids would fail
    // here.
    EXPECT_EQ(data, Render(page.bitmapId));
  }
}

}  // namespace
