// The commands on a store that holds entries they did not write, on a store that a running
// server holds, on a read-only mount, and a unit told to stop by SIGHUP. Every run has a short
// deadline, so a command that hangs fails its test instead of hanging CI.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "format/file_layout.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"
#include "store/store_reader.h"
#include "testing/hostile_entry.h"
#include "testing/test_process.h"
#include "text_match.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::BitmapFileName;
using kestrin::dovrel::quon::tool::ChildResult;
using kestrin::test::HostileKind;
using quon_test::Contains;
using quon_test::HasLine;

// Whether one line of text holds every part, in order.
bool LineWith(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t pos = 0;
    bool all = true;
    for (const std::string& part : parts) {
      pos = line.find(part, pos);
      if (pos == std::string::npos) {
        all = false;
        break;
      }
      pos += part.size();
    }
    if (all) return true;
  }
  return false;
}

class HostileStoreTest : public quon_test::CommandTest {
 protected:
  // quon with a deadline short enough that a hang fails the test.
  ChildResult bounded(std::vector<std::string> args) const {
    args.insert(args.begin(), QUON_BINARY);
    args.insert(args.end(), {"--store", store_});
    auto result = kestrin::dovrel::quon::tool::RunChild(
        args, {{"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}},
        std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut) << args[1] << " hung";
    return result;
  }

  // A store with sound bitmaps 1 and 2 and one hostile entry of every kind under the next
  // bitmap names (3 to 7), and a directory left under a staging name. Returns name -> the
  // cause the commands must give, empty for an entry this process reads (root reads mode 0000).
  std::map<std::string, std::string> hostileStore() {
    EXPECT_EQ(bounded({"run", "--pages", "2", "--resolution", "20"}).exitCode, 0);
    const std::map<HostileKind, std::string> kinds{{HostileKind::FIFO, "a FIFO"},
                                                   {HostileKind::DIRECTORY, "a directory"},
                                                   {HostileKind::SYMLINK, "a symbolic link"},
                                                   {HostileKind::SOCKET, "a socket"}};
    std::map<std::string, std::string> causes;
    int id = 3;
    for (HostileKind kind : kestrin::test::AllHostileKinds()) {
      const std::string name = BitmapFileName(id++);
      const std::string path = store_ + "/" + name;
      kestrin::test::MakeHostileEntry(kind, path, store_ + "/" + BitmapFileName(1));
      if (kind == HostileKind::UNREADABLE) {
        causes[name] = kestrin::test::ReadableRegularFile(path) ? "" : "not readable";
      } else {
        causes[name] = "not a regular file: " + kinds.at(kind);
      }
      identities_[name] = *kestrin::test::IdentityOf(path);
    }
    const std::string staging = ".stage-" + BitmapFileName(8) + "-0";
    kestrin::test::MakeHostileEntry(HostileKind::DIRECTORY, store_ + "/" + staging);
    identities_[staging] = *kestrin::test::IdentityOf(store_ + "/" + staging);
    return causes;
  }

  void expectLeftAsTheyAre() const {
    for (const auto& [name, identity] : identities_) {
      EXPECT_EQ(kestrin::test::IdentityOf(store_ + "/" + name), identity) << name;
    }
  }

  void TearDown() override {
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!entry.is_symlink()) ::chmod(entry.path().c_str(), 0700);
    }
    CommandTest::TearDown();
  }

  std::map<std::string, kestrin::test::EntryIdentity> identities_;
};

TEST_F(HostileStoreTest, ListingAndCheckingNameEachUnreadableEntryAndGoOn) {
  const auto causes = hostileStore();
  const auto list = bounded({"ls"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(HasLine(list.out, {"1", "ZSTD", "*", "sound", "$"})) << list.out;
  EXPECT_TRUE(HasLine(list.out, {"2", "ZSTD", "*", "sound", "$"})) << list.out;
  const auto verify = bounded({"verify"});
  EXPECT_EQ(verify.exitCode, 3) << verify.err;
  EXPECT_TRUE(Contains(verify.out, "sound    " + BitmapFileName(2))) << verify.out;
  for (const auto& [name, cause] : causes) {
    if (cause.empty()) {
      EXPECT_TRUE(Contains(verify.out, "DAMAGED  " + name)) << verify.out;
      continue;
    }
    EXPECT_TRUE(LineWith(verify.out, {"UNREADABLE " + name + ": ", cause})) << verify.out;
    EXPECT_TRUE(LineWith(
        list.out, {" " + std::to_string(std::stoi(name)) + " ", "UNREADABLE: ", name, cause}))
        << list.out;
  }
  for (int id : {3, 4, 5, 6}) {
    const auto exported = bounded(
        {"export", std::to_string(id), "--out", dir_ + "/page" + std::to_string(id) + ".png"});
    EXPECT_EQ(exported.exitCode, 3) << exported.err;
    EXPECT_FALSE(fs::exists(dir_ + "/page" + std::to_string(id) + ".png"));
  }
  expectLeftAsTheyAre();
}

TEST_F(HostileStoreTest, ARunSkipsTheEntriesLeavesThemAndTakesIdsAboveThem) {
  const auto causes = hostileStore();
  const auto run = bounded({"run", "--pages", "1", "--resolution", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  std::size_t skipped = 1;  // the staging directory
  EXPECT_TRUE(LineWith(run.out, {"    .stage-" + BitmapFileName(8) + "-0: ", "a directory"}));
  for (const auto& [name, cause] : causes) {
    if (cause.empty()) continue;
    ++skipped;
    EXPECT_TRUE(Contains(run.out, "    " + name + ": " + cause)) << run.out;
  }
  const std::size_t recovered = 2 + (causes.size() - (skipped - 1));
  EXPECT_TRUE(HasLine(run.out, {"bitmaps recovered", std::to_string(recovered),
                                "(" + std::to_string(skipped) + " entries skipped)"}))
      << run.out;
  // Above every taken name, the staging directory's id 8 included.
  EXPECT_TRUE(HasLine(run.out, {"pages", "1 (ids 9)"})) << run.out;
  expectLeftAsTheyAre();
}

// A page the way a job stores it: named by the job's mark first, then committed by the storage.
void StoreJobPage(kestrin::dovrel::quon::DirectoryBitmapStorage& storage,
                  kestrin::dovrel::quon::JobMark& mark, int bitmapId) {
  kestrin::iface::quoni::BitmapInfo info;
  info.setBitmapId(bitmapId);
  info.setSize(4096);
  storage.prepareBitmap(info);
  mark.add(bitmapId);
  auto file = storage.openBitmapFile(bitmapId, true, true);
  file->writeAt(0, "a page of a job", 15);
  file->closeFile();
}

// A job that did not end removes only the pages it stored (the files with the pending bit): an
// entry of another kind under a bitmap name that its mark names is left exactly as it is, and
// said so; the pages before the job stay.
TEST_F(HostileStoreTest, AKilledJobsMarkRemovesOnlyThePagesTheJobStored) {
  const auto causes = hostileStore();
  std::string markName;
  {
    auto storage = kestrin::dovrel::quon::DirectoryBitmapStorage::Open(
        store_, kestrin::dovrel::quon::StorageOptions{false});
    auto mark = storage->beginJob();
    for (int id : {3, 4, 5, 6}) mark->add(id);  // the FIFO, the directory, the link, the socket
    StoreJobPage(*storage, *mark, 9);
    markName = mark->name();
  }  // the job ends without its commit and a page of it is left: the mark stays for the start
  ASSERT_TRUE(fs::exists(store_ + "/" + markName));
  const auto run = bounded({"run", "--pages", "1", "--resolution", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_TRUE(Contains(run.err,
                       "quon run: note: the 1 page (bitmap 9) of a job that did not end "
                       "was removed"))
      << run.err;
  for (int id : {3, 4, 5, 6}) {
    const std::string name = BitmapFileName(id);
    EXPECT_TRUE(
        Contains(run.err, "left alone in a job that did not end: " + name + ": " + causes.at(name)))
        << run.err;
  }
  EXPECT_TRUE(fs::exists(store_ + "/" + BitmapFileName(1)));
  EXPECT_TRUE(fs::exists(store_ + "/" + BitmapFileName(2)));
  EXPECT_FALSE(fs::exists(store_ + "/" + BitmapFileName(9)));
  EXPECT_FALSE(fs::exists(store_ + "/" + markName));
  expectLeftAsTheyAre();
}

// Only a regular file that proves itself is a job's mark: a directory under a mark's name
// removes nothing, and the listing and the check report it.
TEST_F(HostileStoreTest, AnEntryUnderAMarksNameThatIsNoFileRemovesNothing) {
  ASSERT_EQ(bounded({"run", "--pages", "2", "--resolution", "20"}).exitCode, 0);
  kestrin::test::MakeHostileEntry(HostileKind::DIRECTORY, store_ + "/.job-from-0000000001");
  const auto run = bounded({"run", "--pages", "1", "--resolution", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_FALSE(Contains(run.err, "was removed")) << run.err;
  EXPECT_TRUE(fs::exists(store_ + "/" + BitmapFileName(1)));
  EXPECT_TRUE(fs::exists(store_ + "/" + BitmapFileName(2)));
  EXPECT_TRUE(fs::is_directory(store_ + "/.job-from-0000000001"));
  EXPECT_TRUE(Contains(bounded({"ls"}).out,
                       "note: .job-from-0000000001 is not the mark of a job (not a regular file: a "
                       "directory): no start removes anything for it"));
  const auto verify = bounded({"verify"});
  EXPECT_EQ(verify.exitCode, 3) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "MARK     .job-from-0000000001: not the mark of a job"))
      << verify.out;
}

TEST_F(HostileStoreTest, ListingAndCheckingWorkBesideARunningServerAndChangeNothing) {
  ASSERT_EQ(bounded({"run", "--pages", "1", "--resolution", "20"}).exitCode, 0);
  auto held = kestrin::dovrel::quon::DirectoryBitmapStorage::Open(
      store_, kestrin::dovrel::quon::StorageOptions{false});
  std::ofstream(store_ + "/.tmp-" + BitmapFileName(2) + "-0") << "a store in progress";
  const auto list = bounded({"ls"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(HasLine(list.out, {"1", "ZSTD", "*", "sound", "$"})) << list.out;
  const auto verify = bounded({"verify"});
  EXPECT_EQ(verify.exitCode, 0) << verify.err << verify.out;
  EXPECT_TRUE(fs::exists(store_ + "/.tmp-" + BitmapFileName(2) + "-0"));
  EXPECT_EQ(bounded({"rm", "1"}).exitCode, 4);  // rm still needs the store for itself
}

// A file removed between the listing and its reading (a running server removed the bitmap) is
// reported as gone, one cut short by another process is damaged, and the rest is read.
TEST_F(HostileStoreTest, FilesRemovedOrCutShortAfterTheListingAreReportedAndTheRestRead) {
  ASSERT_EQ(bounded({"run", "--pages", "3", "--resolution", "20"}).exitCode, 0);
  kestrin::dovrel::quon::tool::StoreReader store(store_);
  ASSERT_EQ(store.bitmapIds(), (std::vector<int>{1, 2, 3}));
  fs::remove(store_ + "/" + BitmapFileName(1));
  fs::resize_file(store_ + "/" + BitmapFileName(2), 100);
  const auto gone = store.inspect(1, true);
  EXPECT_TRUE(gone.unreadable);
  EXPECT_TRUE(Contains(gone.damage, "gone")) << gone.damage;
  const auto cut = store.inspect(2, true);
  EXPECT_FALSE(cut.sound);
  EXPECT_FALSE(cut.damage.empty());
  EXPECT_TRUE(store.inspect(3, true).sound);
}

// Rewrites the header of a stored file to state `extra` more bytes of data (and no geometry),
// with the checksums recomputed, so that only decoding the stream shows the lie.
void OverstateSize(const std::string& path, int extra) {
  namespace layout = kestrin::dovrel::quon::layout;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  layout::HeaderBlock block{};
  ASSERT_EQ(::pread(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  auto header = *layout::DecodeHeader(block.data(), block.size()).header;
  header.width = header.height = 0;
  header.size += extra;
  std::vector<std::uint8_t> stream(static_cast<std::size_t>(header.storedSize));
  ASSERT_EQ(::pread(fd, stream.data(), stream.size(), header.dataOffset),
            static_cast<ssize_t>(stream.size()));
  layout::StreamChecksum checksum(layout::StreamSeed(header.type, header.size));
  checksum.update(stream.data(), stream.size());
  header.dataChecksum = checksum.digest();
  block = layout::EncodeHeader(header);
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  ::close(fd);
}

// Rewrites the header of a stored file so that its first thumbnail claims one more column than
// its pixels have, with the header's checksum recomputed: the description alone is wrong.
void WidenFirstThumbnail(const std::string& path) {
  namespace layout = kestrin::dovrel::quon::layout;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  layout::HeaderBlock block{};
  ASSERT_EQ(::pread(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  auto header = *layout::DecodeHeader(block.data(), block.size()).header;
  ASSERT_FALSE(header.thumbnails.empty());
  header.thumbnails[0].setWidth(header.thumbnails[0].getWidth() + 1);
  block = layout::EncodeHeader(header);
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  ::close(fd);
}

// What quon export refuses to read of a thumbnail, verify calls damaged.
TEST_F(HostileStoreTest, VerifyChecksEveryThumbnailAsExportReadsIt) {
  ASSERT_EQ(bounded({"run", "--pages", "2", "--resolution", "20"}).exitCode, 0);
  WidenFirstThumbnail(store_ + "/" + BitmapFileName(1));
  const auto exported = bounded({"export", "1", "--thumbnail", "0", "--out", dir_ + "/t.png"});
  EXPECT_EQ(exported.exitCode, 3) << exported.err;
  EXPECT_TRUE(Contains(exported.err, "has an inconsistent description")) << exported.err;
  const auto verify = bounded({"verify"});
  EXPECT_EQ(verify.exitCode, 3) << verify.out;
  EXPECT_TRUE(LineWith(verify.out, {"DAMAGED  " + BitmapFileName(1) +
                                    ": thumbnail 0 of bitmap 1 "
                                    "has an inconsistent description"}))
      << verify.out;
  EXPECT_TRUE(Contains(verify.out, "sound    " + BitmapFileName(2))) << verify.out;
}

// Pages of one separation have a stream of one frame, which only decoding shows to lie; a page
// of four is stored in bands, whose index shows it.
TEST_F(HostileStoreTest, VerifyDecodesEveryStreamToItsStatedSize) {
  ASSERT_EQ(bounded({"run", "--pages", "1", "--resolution", "20", "--separations", "1"}).exitCode,
            0);
  ASSERT_EQ(
      bounded({"run", "--pages", "1", "--resolution", "20", "--separations", "1", "--type", "LZ4"})
          .exitCode,
      0);
  ASSERT_EQ(bounded({"run", "--pages", "1", "--resolution", "20"}).exitCode, 0);
  ASSERT_EQ(bounded({"verify"}).exitCode, 0);
  OverstateSize(store_ + "/" + BitmapFileName(1), 1000);
  OverstateSize(store_ + "/" + BitmapFileName(2), 1);
  OverstateSize(store_ + "/" + BitmapFileName(3), 1);
  const auto verify = bounded({"verify"});
  EXPECT_EQ(verify.exitCode, 3) << verify.out;
  for (const std::string& name : {BitmapFileName(1), BitmapFileName(2)}) {
    EXPECT_TRUE(LineWith(verify.out, {"DAMAGED  " + name + ": "})) << verify.out;
  }
  EXPECT_TRUE(Contains(verify.out, "does not decode to its size") ||
              Contains(verify.out, "bytes of content, its header states"))
      << verify.out;
  EXPECT_TRUE(LineWith(verify.out, {"DAMAGED  " + BitmapFileName(3) + ": ", "band index"}))
      << verify.out;
}

// A read-only bind mount of the store, undone whatever the test does.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::string& path) : path_(path) {
    mounted_ = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_ &&
        ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::strerror(errno);
      ::umount2(path.c_str(), MNT_DETACH);
      mounted_ = false;
    } else if (!mounted_) {
      error_ = std::strerror(errno);
    }
  }
  ~ReadOnlyMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(HostileStoreTest, ListingCheckingAndExportWorkOnAReadOnlyMount) {
  ASSERT_EQ(bounded({"run", "--pages", "1", "--resolution", "20"}).exitCode, 0);
  ReadOnlyMount mount(store_);
  if (!mount.mounted()) GTEST_SKIP() << "no read-only bind mount here: " << mount.error();
  ASSERT_NE(::open((store_ + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0)
      << "the mount is writable";
  const auto list = bounded({"ls"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(HasLine(list.out, {"1", "ZSTD", "*", "sound", "$"})) << list.out;
  const auto verify = bounded({"verify"});
  EXPECT_EQ(verify.exitCode, 0) << verify.err << verify.out;
  const auto exported = bounded({"export", "1", "--out", dir_ + "/page.png"});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
}

TEST_F(HostileStoreTest, SighupStopsAServingUnitInOrder) {
  const std::string log = dir_ + "/serve.log";
  std::vector<std::string> args = {QUON_BINARY, "run",     "--pages", "1",    "--resolution",
                                   "20",        "--serve", "--store", store_, "--runtime-dir",
                                   runtime_};
  kestrin::test::TestProcess unit(args, log);
  ASSERT_TRUE(unit.waitForOutput("serving the job")) << unit.output();
  ASSERT_TRUE(fs::exists(store_ + "/running"));
  unit.signal(SIGHUP);
  const std::optional<int> status = unit.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the unit did not stop on SIGHUP";
  const auto output = [&unit] { return unit.output(); };
  EXPECT_EQ(*status, 0) << output();
  EXPECT_TRUE(Contains(output(), "server shut down in order")) << output();
  EXPECT_FALSE(fs::exists(store_ + "/running"));
}

}  // namespace
