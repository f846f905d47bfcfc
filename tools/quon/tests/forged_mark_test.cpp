// Forged job marks: whatever entry is put into a store under a job mark's name (any content,
// mode, links or kind, a copy or a replay of a real mark, a mark naming another job's pages), no
// start of a server on the store removes a page that a job committed, and the pages of a job that
// did not commit still go. ls and verify report every mark that does not prove itself, and
// verify exits 3 for it.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "command_fixture.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"
#include "storage/job_mark.h"
#include "text_match.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::BitmapFileName;
using kestrin::dovrel::quon::DirectoryBitmapStorage;
using kestrin::dovrel::quon::JobMark;
using kestrin::dovrel::quon::StorageOptions;
using quon_test::Contains;

// A name of the form a job's mark takes, for a nonce no job drew.
std::string MarkLikeName(char digit) { return ".job-" + std::string(32, digit); }

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ForgedMarkTest : public quon_test::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    // Bitmaps 1 to 5, committed by two jobs.
    ok({"run", "--pages", "3", "--resolution", "20"});
    ok({"run", "--pages", "2", "--resolution", "20"});
    for (int id = 1; id <= 5; ++id) committed_[id] = ReadBytes(page(id));
  }

  std::string page(int id) const { return store_ + "/" + BitmapFileName(id); }

  // A real mark's name and content, written by a job of a scratch store that names `ids`.
  std::pair<std::string, std::string> realMark(const std::vector<int>& ids) const {
    auto storage = DirectoryBitmapStorage::Open(dir_ + "/scratch", StorageOptions{false});
    auto mark = storage->beginJob();
    for (int id : ids) mark->add(id);
    return {mark->name(), ReadBytes(dir_ + "/scratch/" + mark->name())};
  }

  // A job of this store that stores pages `ids` and ends without its commit, as a killed job
  // leaves it; returns its mark's name. REQUIRES: no server runs on the store.
  std::string unfinishedJob(const std::vector<int>& ids, bool commit = false,
                            std::string* markBeforeCommit = nullptr) {
    auto storage = DirectoryBitmapStorage::Open(store_, StorageOptions{false});
    auto mark = storage->beginJob();
    for (int id : ids) {
      kestrin::iface::quoni::BitmapInfo info;
      info.setBitmapId(id);
      info.setSize(4096);
      storage->prepareBitmap(info);
      mark->add(id);
      auto file = storage->openBitmapFile(id, true, true);
      file->writeAt(0, "a page of a job", 15);
      file->closeFile();
      if (!commit) killed_.insert(id);
    }
    const std::string name = mark->name();
    if (markBeforeCommit != nullptr) *markBeforeCommit = ReadBytes(store_ + "/" + name);
    if (commit) mark->commit();
    return name;
  }

  // The pages of a real `quon run` killed with SIGKILL midway, once at least one is stored.
  void killedRun() {
    for (int seconds = 1; seconds <= 32 && killed_.empty(); seconds *= 2) {
      const auto run = kestrin::dovrel::quon::tool::RunChild(
          {QUON_BINARY, "run", "--pages", "5000", "--resolution", "20", "--store", store_},
          {{"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}},
          std::chrono::seconds(seconds));
      ASSERT_TRUE(run.timedOut) << "the run of 5000 pages ended within " << seconds << " s";
      for (const auto& entry : fs::directory_iterator(store_)) {
        const auto id =
            kestrin::dovrel::quon::ParseBitmapFileName(entry.path().filename().string());
        if (id && committed_.count(*id) == 0) killed_.insert(*id);
      }
    }
    ASSERT_FALSE(killed_.empty()) << "no run stored a page before its kill";
  }

  // Every committed page is there, byte for byte; no page of a killed job is.
  void expectCommittedKeptAndKilledGone(const std::string& when) const {
    for (const auto& [id, bytes] : committed_) {
      EXPECT_EQ(ReadBytes(page(id)), bytes) << "committed bitmap " << id << " " << when;
    }
    for (int id : killed_) {
      EXPECT_FALSE(fs::exists(page(id))) << "bitmap " << id << " of a killed job " << when;
    }
  }

  const std::string& store() const { return store_; }
  const std::string& dir() const { return dir_; }

 protected:
  std::map<int, std::string> committed_;  // id -> the file's bytes
  std::set<int> killed_;                  // pages of jobs that did not commit
};

// What a case puts into the store, and whether it plants a mark that does not prove itself.
struct ForgedCase {
  const char* name;
  std::function<void(ForgedMarkTest&)> plant;
  bool forged;
};
void PrintTo(const ForgedCase& forged, std::ostream* out) { *out << forged.name; }

class ForgedMarkCaseTest : public ForgedMarkTest,
                           public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedMarkCaseTest, EveryStartKeepsEveryCommittedPageAndRemovesOnlyAKilledJobs) {
  ASSERT_NO_FATAL_FAILURE(GetParam().plant(*this));
  const auto listed = quon({"ls"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(Contains(listed.out, " is not the mark of a job ("), GetParam().forged) << listed.out;
  for (int start = 1; start <= 2; ++start) {
    const auto run = quon({"run", "--pages", "1", "--resolution", "20"});
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_EQ(Contains(run.err, "a job's mark that does not prove itself was left alone"),
              GetParam().forged)
        << run.err;
    expectCommittedKeptAndKilledGone("after start " + std::to_string(start));
  }
  const auto verify = quon({"verify"});
  EXPECT_EQ(verify.exitCode, GetParam().forged ? 3 : 0) << verify.out;
  EXPECT_EQ(Contains(verify.out, "MARK     "), GetParam().forged) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(
    Marks, ForgedMarkCaseTest,
    ::testing::Values(
        ForgedCase{"AMarkOfTheEarlierFormNamingCommittedIds",
                   [](ForgedMarkTest& c) { WriteBytes(c.store() + "/.job-from-0000000003", ""); },
                   true},
        ForgedCase{"GarbageUnderAMarksName",
                   [](ForgedMarkTest& c) {
                     WriteBytes(c.store() + "/" + MarkLikeName('7'), std::string(100, '\x5a'));
                   },
                   true},
        ForgedCase{"ARealMarksContentNamingCommittedIds",
                   [](ForgedMarkTest& c) {
                     const auto [name, bytes] = c.realMark({2, 3, 4});
                     WriteBytes(c.store() + "/" + name, bytes);
                   },
                   true},
        ForgedCase{"ThatMarkWithModeZero",
                   [](ForgedMarkTest& c) {
                     const auto [name, bytes] = c.realMark({1, 5});
                     WriteBytes(c.store() + "/" + name, bytes);
                     ASSERT_EQ(::chmod((c.store() + "/" + name).c_str(), 0), 0);
                   },
                   true},
        ForgedCase{"ThatMarkHardLinkedUnderASecondName",
                   [](ForgedMarkTest& c) {
                     const auto [name, bytes] = c.realMark({3});
                     WriteBytes(c.store() + "/" + name, bytes);
                     fs::create_hard_link(c.store() + "/" + name,
                                          c.store() + "/" + MarkLikeName('1'));
                   },
                   true},
        ForgedCase{"ThatMarkDoubledUnderAnotherName",
                   [](ForgedMarkTest& c) {
                     const auto [name, bytes] = c.realMark({1, 2});
                     WriteBytes(c.store() + "/" + name, bytes);
                     WriteBytes(c.store() + "/" + MarkLikeName('2'), bytes);
                   },
                   true},
        ForgedCase{"ASymbolicLinkToAMark",
                   [](ForgedMarkTest& c) {
                     const auto [name, bytes] = c.realMark({2});
                     WriteBytes(c.dir() + "/elsewhere", bytes);
                     fs::create_symlink(c.dir() + "/elsewhere", c.store() + "/" + name);
                   },
                   true},
        ForgedCase{
            "ADirectory",
            [](ForgedMarkTest& c) { fs::create_directory(c.store() + "/" + MarkLikeName('3')); },
            true},
        ForgedCase{"AFifo",
                   [](ForgedMarkTest& c) {
                     ASSERT_EQ(::mkfifo((c.store() + "/" + MarkLikeName('4')).c_str(), 0600), 0);
                   },
                   true},
        ForgedCase{"AHardLinkToACommittedPage",
                   [](ForgedMarkTest& c) {
                     fs::create_hard_link(c.page(2), c.store() + "/" + MarkLikeName('5'));
                   },
                   true},
        ForgedCase{"AReplayOfACommittedJobsMark",
                   [](ForgedMarkTest& c) {
                     // Copied while the job ran, put back after its commit.
                     std::string before;
                     const std::string name = c.unfinishedJob({6}, true, &before);
                     WriteBytes(c.store() + "/" + name, before);
                   },
                   true},
        ForgedCase{"AMarkNamingAKilledJobsPageAndACommittedOne",
                   [](ForgedMarkTest& c) {
                     c.unfinishedJob({6});
                     const auto [name, bytes] = c.realMark({6, 2});
                     WriteBytes(c.store() + "/" + name, bytes);
                   },
                   true},
        ForgedCase{"AKilledJobsOwnMarkBesideTheCommittedPages",
                   [](ForgedMarkTest& c) {
                     c.unfinishedJob({6, 7});
                   },
                   false},
        ForgedCase{"ARealRunKilledMidway", [](ForgedMarkTest& c) { c.killedRun(); }, false}),
    [](const ::testing::TestParamInfo<ForgedCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
