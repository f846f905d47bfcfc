// The held store of a job's page: its first store waits uncommitted until the client's write of
// its file (the thumbnail) is finished in the same file, so the page reaches the disk in one
// commit; every other use of the page commits it first; a client's write that fails returns to
// it; and a process killed between any two steps of a job's pages leaves a sound store.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/directory_bitmap_storage.h"
#include "storage/job_mark.h"
#include "storage/store_listing.h"
#include "testing/test_store.h"
#include "wem/recording_sink.h"

namespace kestrin::dovrel::quon {
namespace {

namespace fs = std::filesystem;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;
using iface::quoni::ThumbnailInfo;
using testing::TestPage;

TestPage Page(int id) {
  return testing::MakePage(BitmapType::ZSTD, testpage::PageKind::CONTONE, id);
}

ThumbnailInfo Thumbnail(int id) {
  ThumbnailInfo thumbnail;
  thumbnail.setNumber(0);
  thumbnail.setWidth(8);
  thumbnail.setHeight(8);
  thumbnail.setSeparations(1);
  thumbnail.setBitsPerSample(8);
  std::vector<std::uint8_t> pixels(64);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(id + i);
  thumbnail.setPixels(pixels);
  return thumbnail;
}

// The commits of each bitmap's file, as the storage reports them. Thread-safe.
class CommitCounter {
 public:
  void operator()(int bitmapId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++commits_[bitmapId];
  }
  int of(int bitmapId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_[bitmapId];
  }

 private:
  std::mutex mutex_;
  std::map<int, int> commits_;
};

// The server's steps for a new page: the handle's construction announces it, the close of its
// shared-memory write stores it.
BitmapInfo StorePage(DirectoryBitmapStorage& storage, const TestPage& page) {
  storage.prepareBitmap(page.info);
  return testing::StorePage(storage, page);
}

// The server's steps for a thumbnail added through the file: openFile(UPDATE), createThumbnail,
// closeThumbnail, close. The path handed to the client.
std::string AddThumbnail(DirectoryBitmapStorage& storage, BitmapInfo& info) {
  const int id = info.getBitmapId();
  auto format = IBitmapFormat::GetFormat(info.getType());
  std::vector<ThumbnailFileInfo> thumbnails;
  const std::string path = storage.acquireFile(id, false);
  auto view = storage.openBitmapFile(id, true, true);
  format->storeThumbnail(view, Thumbnail(id), info, thumbnails);
  view->closeFile();
  storage.releaseFile(id, false);
  auto file = storage.openBitmapFile(id, true, true);
  format->completeInfo(info);
  format->afterFileWrite(file, info);
  format->finishFileWrite(file, info);
  file->closeFile();
  return path;
}

class HeldStoreTest : public ::testing::Test {
 protected:
  HeldStoreTest() {
    char pattern[] = "/tmp/quon-held-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    directory_ = root_ + "/store";
  }
  ~HeldStoreTest() override { fs::remove_all(root_); }

  std::shared_ptr<DirectoryBitmapStorage> open(bool sync = false) {
    auto storage = DirectoryBitmapStorage::Open(directory_, StorageOptions{sync});
    storage->observeCommits([this](int id) { commits_(id); });
    return storage;
  }
  // A reader beside the storage: it takes no lock and changes nothing.
  std::shared_ptr<DirectoryBitmapStorage> reader() const {
    return DirectoryBitmapStorage::Open(directory_, StorageOptions{false, true});
  }

  std::optional<struct stat> status(int id) const {
    struct stat st {};
    if (::lstat((directory_ + "/" + BitmapFileName(id)).c_str(), &st) != 0) return std::nullopt;
    return st;
  }
  bool pending(int id) const {
    auto st = status(id);
    return st && IsPendingPage(*st);
  }
  // The bare names of the store's temporary and staging files.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const StoreEntryName& entry : ListStoreEntries(directory_)) {
      if (entry.what.kind == StoreEntryKind::TEMPORARY ||
          entry.what.kind == StoreEntryKind::STAGING) {
        names.push_back(entry.name);
      }
    }
    return names;
  }
  // The file at the bitmap's name is sound and holds the page and `thumbnails` thumbnails.
  ::testing::AssertionResult holds(int id, const TestPage& page, std::size_t thumbnails) const {
    auto storage = reader();
    if (!testing::Verify(*storage, id)) return ::testing::AssertionFailure() << "not sound";
    if (testing::ReadPage(*storage, id) != page.data) {
      return ::testing::AssertionFailure() << "another page";
    }
    BitmapInfo info = testing::LoadInfo(*storage, id);
    std::vector<ThumbnailFileInfo> found;
    auto file = storage->openBitmapFile(id, true, false);
    IBitmapFormat::GetFormat(info.getType())->readFileInfo(file, info, found);
    if (found.size() != thumbnails) {
      return ::testing::AssertionFailure() << found.size() << " thumbnails";
    }
    return ::testing::AssertionSuccess();
  }

  std::string root_;
  std::string directory_;
  CommitCounter commits_;
};

TEST_F(HeldStoreTest, AJobsPageAndItsThumbnailReachTheDiskInOneCommit) {
  auto storage = open(true);
  auto mark = storage->beginJob();
  const TestPage loose = Page(4);  // a bitmap of no job
  const TestPage page = Page(5);
  mark->add(5);
  BitmapInfo looseInfo = StorePage(*storage, loose);
  BitmapInfo info = StorePage(*storage, page);
  EXPECT_EQ(commits_.of(4), 1);
  EXPECT_EQ(commits_.of(5), 0) << "the job's page was committed before its thumbnail";
  EXPECT_FALSE(status(5));
  const std::vector<std::string> held = temporaries();
  ASSERT_EQ(held.size(), 1u);

  const std::string handedOut = AddThumbnail(*storage, info);
  EXPECT_EQ(handedOut, DirectoryBitmapStorage::ClientPath(storage->getDirectory() + "/" + held[0]))
      << "the client was not handed the held file itself";
  EXPECT_EQ(commits_.of(5), 1);
  EXPECT_TRUE(pending(5)) << "the one commit lacks the pending bit";
  EXPECT_TRUE(holds(5, page, 1));
  EXPECT_TRUE(temporaries().empty());

  AddThumbnail(*storage, looseInfo);
  EXPECT_EQ(commits_.of(4), 2) << "a bitmap of no job commits each store";
  EXPECT_TRUE(holds(4, loose, 1));

  mark->commit();
  EXPECT_EQ(commits_.of(5), 1);
  EXPECT_FALSE(pending(5));
  EXPECT_TRUE(holds(5, page, 1));
}

// Whatever uses a held page's file, other than its client's write, finds it committed: the page
// is the bitmap's stored version for every operation, and it reaches the disk with its pending
// bit before anything can depend on it. Its removal drops it without a commit.
TEST_F(HeldStoreTest, EveryOtherUseOfAHeldPageCommitsItFirst) {
  struct Case {
    const char* name;
    std::function<void(DirectoryBitmapStorage&, JobMark&, int)> use;
    bool onDisk;
    bool pendingAfter;
    int commits;  // as the storage reports them (its close commits without telling)
  };
  const Case cases[] = {
      {"a reader", [](auto& s, auto&, int id) { s.openBitmapFile(id, true, false)->closeFile(); },
       true, true, 1},
      {"a client reader",
       [](auto& s, auto&, int id) {
         s.acquireFile(id, true);
         s.releaseFile(id, true);
       },
       true, true, 1},
      {"its description", [](auto& s, auto&, int id) { testing::LoadInfo(s, id); }, true, true, 1},
      {"its type", [](auto& s, auto&, int id) { s.getBitmapType(id); }, true, true, 1},
      {"a store of new content", [](auto& s, auto&, int id) { testing::StorePage(s, Page(id)); },
       true, true, 1},
      {"its job's commit", [](auto&, auto& mark, int) { mark.commit(); }, true, false, 1},
      {"its job's end", [](auto&, auto& mark, int) { mark.end(); }, true, true, 1},
      {"its removal", [](auto& s, auto&, int id) { EXPECT_TRUE(s.removeBitmap(id)); }, false, false,
       0},
  };
  auto storage = open();
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto mark = storage->beginJob();
    mark->add(id);
    const TestPage page = Page(id);
    StorePage(*storage, page);
    ASSERT_FALSE(status(id));
    c.use(*storage, *mark, id);
    EXPECT_EQ(commits_.of(id), c.commits);
    EXPECT_EQ(status(id).has_value(), c.onDisk);
    EXPECT_EQ(pending(id), c.pendingAfter);
    if (c.onDisk) {
      EXPECT_TRUE(holds(id, page, 0));
    }
    if (std::string(c.name) == "a store of new content") {
      EXPECT_EQ(temporaries().size(), 1u) << "the new content is held in its turn";
      storage->removeBitmap(id);
    }
    EXPECT_TRUE(temporaries().empty()) << temporaries().front();
  }

  // The storage's close commits what it holds, as the stores' closes would have.
  ++id;
  auto mark = storage->beginJob();
  mark->add(id);
  const TestPage page = Page(id);
  StorePage(*storage, page);
  storage.reset();
  mark.reset();  // ends the job: the page it leaves keeps the mark
  EXPECT_TRUE(pending(id));
  EXPECT_TRUE(holds(id, page, 0));
  EXPECT_TRUE(temporaries().empty());
}

// The client's write of a held page that fails (its check or its commit) leaves the page as it
// was stored, when the write left the stored stream as it was: only the thumbnail is lost. A
// write that changed the stream loses the page, which belongs to a job that has not committed,
// and that job cannot commit.
TEST_F(HeldStoreTest, AFailedClientWriteOfAHeldPageReturnsToItOrLosesItsJobsCommit) {
  auto storage = open();
  for (const bool changesTheStream : {false, true}) {
    SCOPED_TRACE(changesTheStream ? "the client rewrote the stream" : "a thumbnail was added");
    const int id = changesTheStream ? 21 : 20;
    auto mark = storage->beginJob();
    mark->add(id);
    const TestPage page = Page(id);
    BitmapInfo info = StorePage(*storage, page);
    auto format = IBitmapFormat::GetFormat(info.getType());
    std::vector<ThumbnailFileInfo> thumbnails;
    const std::string path = storage->acquireFile(id, false);
    auto view = storage->openBitmapFile(id, true, true);
    format->storeThumbnail(view, Thumbnail(id), info, thumbnails);
    if (changesTheStream) {
      const std::vector<std::uint8_t> junk(4096, 0x5a);
      view->writeAt(format->getBitmapOffset() + 100, junk.data(), junk.size());
    }
    view->closeFile();
    storage->releaseFile(id, false);
    wem::RecordingSink sink;
    {
      // The finish throws for a stream that does not decode; for the other case the file is
      // dropped unfinished, as a failing disk under the finish drops it.
      auto file = storage->openBitmapFile(id, true, true);
      if (changesTheStream) {
        EXPECT_ANY_THROW(format->finishFileWrite(file, info));
      }
    }
    EXPECT_EQ(commits_.of(id), 0);
    if (!changesTheStream) {
      EXPECT_TRUE(sink.fatals().empty());
      EXPECT_EQ(temporaries(), std::vector<std::string>{fs::path(path).filename().string()})
          << "the page is not held again";
      storage->openBitmapFile(id, true, false)->closeFile();
      EXPECT_TRUE(holds(id, page, 0)) << "the page is not as it was stored";
      mark->commit();
      EXPECT_EQ(commits_.of(id), 1);
      EXPECT_FALSE(pending(id));
      continue;
    }
    ASSERT_EQ(sink.fatals().size(), 1u);
    EXPECT_NE(sink.fatalMessages()[0].find("bitmap 21 of a job in progress is lost"),
              std::string::npos)
        << sink.fatalMessages()[0];
    EXPECT_TRUE(temporaries().empty());
    EXPECT_THROW(storage->openBitmapFile(id, true, false), std::runtime_error);
    try {
      mark->commit();
      ADD_FAILURE() << "a job committed a page that is not stored";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("bitmap 21 of the job is not stored"), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(mark->name().empty());
    mark->end();
    EXPECT_TRUE(ReadJobMarks(directory_).empty()) << "the mark of a job that left nothing stays";
  }
}

// The steps of the child's job, in order: pages 31 and 32, each stored, handed to the client,
// given its thumbnail and committed; page 33 stored without a thumbnail (held until the job's
// commit); then the job's commit.
const std::vector<std::string> kSteps = {
    "named 31",      "stored 31",     "handed out 31", "thumbnail 31", "committed 31", "named 32",
    "stored 32",     "handed out 32", "thumbnail 32",  "committed 32", "named 33",     "stored 33",
    "commit record", "page bits 31",  "page bits 32",  "page bits 33", "mark removed"};

// The job of the child, killed with SIGKILL when it reaches the step `killAt` ("never": it runs
// to its end). Never returns.
[[noreturn]] void RunJobUntil(const std::string& directory, const std::string& killAt) {
  auto storage = DirectoryBitmapStorage::Open(directory, StorageOptions{true});
  std::size_t next = 0;
  auto reached = [&](const std::string& step) {
    if (next >= kSteps.size() || kSteps[next++] != step) ::_exit(4);  // the list is out of date
    if (step == killAt) ::raise(SIGKILL);
  };
  auto mark = storage->beginJob();
  mark->observeSteps([&](JobMark::Step step, int id) {
    if (step == JobMark::Step::COMMIT_RECORDED) reached("commit record");
    if (step == JobMark::Step::PAGE_COMMITTED) reached("page bits " + std::to_string(id));
    if (step == JobMark::Step::REMOVED) reached("mark removed");
  });
  for (int id : {31, 32}) {
    const std::string page = std::to_string(id);
    mark->add(id);
    reached("named " + page);
    BitmapInfo info = StorePage(*storage, Page(id));
    reached("stored " + page);
    auto format = IBitmapFormat::GetFormat(info.getType());
    std::vector<ThumbnailFileInfo> thumbnails;
    storage->acquireFile(id, false);
    reached("handed out " + page);
    auto view = storage->openBitmapFile(id, true, true);
    format->storeThumbnail(view, Thumbnail(id), info, thumbnails);
    view->closeFile();
    reached("thumbnail " + page);
    storage->releaseFile(id, false);
    auto file = storage->openBitmapFile(id, true, true);
    format->afterFileWrite(file, info);
    format->finishFileWrite(file, info);
    file->closeFile();
    reached("committed " + page);
  }
  mark->add(33);
  reached("named 33");
  StorePage(*storage, Page(33));
  reached("stored 33");
  mark->commit();
  ::_exit(next == kSteps.size() ? 0 : 4);
}

// A kill between any two steps leaves a sound store: every file under a bitmap's name is sound
// (a torn or unfinished page never takes the name), no temporary file or mark survives the next
// start, the pages of the job are there with their thumbnails once its commit record is, and
// none of them before; the bitmaps stored before the job stay as they were.
TEST_F(HeldStoreTest, AKillBetweenAnyTwoStepsOfAJobsPagesLeavesASoundStore) {
  const TestPage earlier = Page(30);
  {
    auto storage = open();
    BitmapInfo info = StorePage(*storage, earlier);
    AddThumbnail(*storage, info);
  }
  std::vector<std::string> rounds = kSteps;
  rounds.push_back("never");
  for (const std::string& step : rounds) {
    SCOPED_TRACE("killed at " + step);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunJobUntil(directory_, step);
    int ended = 0;
    ASSERT_EQ(::waitpid(child, &ended, 0), child);
    if (step == "never") {
      ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
    } else {
      ASSERT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << ended;
    }
    const bool committed = step == "commit record" || step.rfind("page bits", 0) == 0 ||
                           step == "mark removed" || step == "never";

    auto storage = open(true);
    const UnfinishedJobs jobs = storage->finishUnfinishedJobs();
    EXPECT_TRUE(jobs.unprovenMarks.empty() && jobs.leftAlone.empty()) << DescribeRemovedJobs(jobs);
    std::vector<std::string> left;
    for (const StoreEntryName& entry : ListStoreEntries(directory_)) {
      if (entry.what.kind != StoreEntryKind::BITMAP && entry.what.kind != StoreEntryKind::LOCK) {
        left.push_back(entry.name);
      }
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(holds(30, earlier, 1));
    for (int id : {31, 32, 33}) {
      if (committed) {
        EXPECT_TRUE(holds(id, Page(id), id == 33 ? 0 : 1)) << id;
        EXPECT_FALSE(pending(id)) << id;
        storage->removeBitmap(id);  // the next round's job makes them anew
      } else {
        EXPECT_FALSE(status(id)) << "bitmap " << id << " of a job that did not commit is left";
      }
    }
  }
}

}  // namespace
}  // namespace kestrin::dovrel::quon
