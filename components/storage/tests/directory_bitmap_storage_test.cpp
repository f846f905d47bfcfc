// The directory storage: private files, durable commits, one owner per store, leftovers.
#include "storage/directory_bitmap_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "storage/bitmap_file_name.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

namespace fs = std::filesystem;
using iface::filemanageri::RecoveredFile;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using testing::LoadInfo;
using testing::MakePage;
using testing::ReadPage;
using testing::StorePage;
using testing::Verify;
using testpage::PageKind;

// Runs a directory-backed bitmap store against real files and checks both what its calls return
// and what is left on disk. Each test gets its own temporary root; Open() then creates or reopens
// the store below it, StorePage, ReadPage and Verify move pages through the store's interface, and
// Bytes, Names and Mode look at the directory behind the store's back. A store can have one live
// owner, so a test that opens the directory again must first drop the storage it holds.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/quon-storage-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Neither "a" nor "store" exists at this point, so Open() has to create both levels unless a
    // test makes them first.
    directory_ = root_ + "/a/store";
  }
  // remove_all deletes a symbolic link itself and does not follow it. That matters here, because
  // one test puts a link to "/" under root_.
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<DirectoryBitmapStorage> Open() {
    return DirectoryBitmapStorage::Open(directory_, StorageOptions{false});
  }

  // Reads through stream buffer iterators, which keep whitespace bytes. A file that cannot be
  // opened gives an empty vector, not an error.
  static std::vector<std::uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The iteration order of a directory is unspecified, hence the sort. By byte value digits come
  // before "LOCK" and "LOCK" before "notes.txt", the order the expected lists use. Dot files are
  // listed too, so a forgotten staging file makes a comparison fail.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(directory_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string directory_;
};

mode_t Mode(const std::string& path) {
  // The struct keyword is needed because stat also names the function. The zeroed value makes a
  // failed call return mode 0, as EXPECT_EQ does not stop the test.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(StorageTest, CreatesAPrivateStoreWithPrivateFilesThatOutlivesTheProcess) {
  auto page = MakePage(BitmapType::ZSTD, PageKind::CONTONE, 17);
  {
    auto storage = Open();
    // The store reports its directory with symbolic links resolved, so the comparison must hold
    // even where /tmp is itself a link.
    EXPECT_EQ(storage->getDirectory(), fs::canonical(directory_).string());
    EXPECT_EQ(Mode(directory_), 0700u);
    StorePage(*storage, page);
    EXPECT_EQ(storage->getBitmapPath(17), storage->getDirectory() + "/0000000017.qbm");
    EXPECT_EQ(Mode(storage->getBitmapPath(17)), 0600u);
    EXPECT_EQ(Mode(directory_ + "/LOCK"), 0600u);
  }
  // The block above has ended and with it the first owner; opening while it was still alive would
  // throw.
  auto again = Open();  // as a new process on the same directory
  EXPECT_TRUE(Verify(*again, 17));
  EXPECT_EQ(ReadPage(*again, 17), page.data);
  EXPECT_EQ(Names(), (std::vector<std::string>{"0000000017.qbm", "LOCK"}));
}

TEST_F(StorageTest, DurableStoresSyncAndCommit) {
  auto storage = DirectoryBitmapStorage::Open(directory_, StorageOptions{true});
  auto page = MakePage(BitmapType::ZSTD, PageKind::CONTONE, 2);
  StorePage(*storage, page);
  EXPECT_TRUE(Verify(*storage, 2));
  EXPECT_TRUE(storage->removeBitmap(2));
  EXPECT_EQ(Names(), (std::vector<std::string>{"LOCK"}));
}

TEST_F(StorageTest, AStoreHasOneOwnerAndGetStorageHandsOutTheLiveOne) {
  auto storage = Open();
  try {
    Open();
    // Reached only if the second Open() succeeds. FAIL() also returns from the test, so the lines
    // below run only after the expected exception.
    FAIL() << "a second storage opened the same store";
  } catch (const std::runtime_error& e) {
    std::string message = e.what();
    EXPECT_NE(message.find(storage->getDirectory()), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(::getpid())), std::string::npos) << message;
  }
  // Gives up ownership, so that GetStorage() can open the same directory through the settings
  // installed below.
  storage.reset();
  Settings settings = Settings::Defaults();
  settings.storeDirectory = directory_;
  settings.syncWrites = false;
  ScopedSettings scoped(settings);
  auto first = IBitmapStorage::GetStorage(nullptr);
  // The variable first keeps the storage alive between the two calls, so this one has a live
  // storage to hand out.
  EXPECT_EQ(IBitmapStorage::GetStorage(nullptr), first);
}

TEST_F(StorageTest, LeftoversOfAnEarlierProcessAreRemovedAndForeignFilesKept) {
  fs::create_directories(directory_);
  for (const char* name : {".tmp-0000000001.qbm-0", ".stage-0000000002.qbm-7", "notes.txt"}) {
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the store opens.
    std::ofstream(directory_ + "/" + name) << "x";
  }
  auto storage = Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"LOCK", "notes.txt"}));
}

TEST_F(StorageTest, AWriterDroppedWithoutCloseLeavesTheStoredBitmap) {
  auto storage = Open();
  auto page = MakePage(BitmapType::LZ4, PageKind::CONTONE, 3);
  StorePage(*storage, page);
  auto before = Bytes(storage->getBitmapPath(3));
  {
    // Same id and type as the stored page but another page kind, so a commit by mistake would show
    // up as changed bytes.
    auto other = MakePage(BitmapType::LZ4, PageKind::HALFTONE, 3);
    // The last argument asks for write access. The handle goes out of scope at the end of this
    // block without closeFile(), which is the case under test: what was written must vanish with
    // it, staging file included.
    auto file = storage->openBitmapFile(3, true, true);
    BitmapInfo info = other.info;
    IBitmapFormat::GetFormat(BitmapType::LZ4)->writeBitmap(file, info, other.data.data());
  }
  EXPECT_EQ(Bytes(storage->getBitmapPath(3)), before);
  EXPECT_EQ(Names(), (std::vector<std::string>{"0000000003.qbm", "LOCK"}));
}

TEST_F(StorageTest, OperationsOnMissingBitmapsFailNamingThem) {
  auto storage = Open();
  // Removing or releasing something absent is an ordinary false, while the calls in the list below
  // need the bitmap to exist and throw.
  EXPECT_FALSE(storage->removeBitmap(9));
  EXPECT_FALSE(storage->releaseFile(9, true));
  EXPECT_FALSE(storage->releaseFile(9, false));
  for (auto call : std::vector<std::function<void()>>{
           [&] { storage->openBitmapFile(9, true, false); }, [&] { storage->acquireFile(9, true); },
           [&] { storage->acquireFile(9, false); }, [&] { storage->getBitmapType(9); },
           [&] { LoadInfo(*storage, 9); }}) {
    try {
      call();
      FAIL() << "no error for a missing bitmap";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("0000000009.qbm"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"LOCK"})) << "a failed call leaves no file";
}

TEST_F(StorageTest, RemovesBitmapsSinglyAndByList) {
  auto storage = Open();
  for (int id : {1, 2, 3}) StorePage(*storage, MakePage(BitmapType::RAW, PageKind::BLANK, id));
  EXPECT_TRUE(storage->removeBitmap(1));
  EXPECT_FALSE(storage->removeBitmap(1));
  // Bitmap 4 does not exist, so the result is false, yet 2 and 3 are still removed: the final
  // listing shows only the lock file. An empty list counts as success.
  EXPECT_FALSE(storage->removeBitmaps({2, 3, 4}));
  EXPECT_TRUE(storage->removeBitmaps({}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"LOCK"}));
}

TEST_F(StorageTest, DamagedHeadersStillAnswerTypeAndInfoForVerification) {
  auto storage = Open();
  // Writes straight to the bitmap's path, past the store. getBitmapPath() gives the path without
  // needing the file to exist.
  std::ofstream(storage->getBitmapPath(4)) << "not a bitmap";
  EXPECT_EQ(storage->getBitmapType(4), iface::quoni::kDefaultBitmapType);
  BitmapInfo info = LoadInfo(*storage, 4);
  EXPECT_EQ(info.getSize(), 0);
  EXPECT_FALSE(Verify(*storage, 4));
}

// A file opened for reading reads its header block from the disk once: the description, the
// verification and the load of one open share it. Reads beyond the block, or beyond the end of a
// file shorter than the block, still go to the file.
TEST_F(StorageTest, AReaderReadsItsHeaderBlockOnceAndTheRestFromTheFile) {
  auto storage = Open();
  auto page = MakePage(BitmapType::ZSTD, PageKind::CONTONE, 6);
  StorePage(*storage, page);
  const std::string path = storage->getBitmapPath(6);
  const std::vector<std::uint8_t> before = Bytes(path);
  auto file = storage->openBitmapFile(6, true, false);
  BitmapInfo info;
  info.setBitmapId(6);
  // This must come before the file is changed on disk: it is the call that brings the header block
  // into memory.
  storage->describeFile(*file, info);
  EXPECT_EQ(info.getSize(), page.info.getSize());
  EXPECT_EQ(info.getType(), BitmapType::ZSTD);

  // The same file changed in place now shows whether a read went to the disk (nothing in the
  // store does that: a store replaces the file by a rename).
  const std::vector<std::uint8_t> changed(8192, 0xA5);
  // Opened without O_TRUNC and written in place, so the handle opened earlier still refers to this
  // same file. A rename would have left it on the old content.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), 8192);
  ::close(fd);
  // The header block is the first 4096 bytes. Offset 4095 with length 1 ends exactly at 4096 and
  // comes from memory; offset 4000 with length 200 ends at 4200, so the whole read goes to the
  // file, including its first 96 bytes that lie inside the block.
  struct Read {
    std::int64_t offset;
    std::size_t length;
    bool fromHeader;
  } reads[] = {
      {0, 64, true}, {100, 3000, true}, {4095, 1, true}, {4000, 200, false}, {5000, 8, false}};
  for (const Read& read : reads) {
    std::vector<std::uint8_t> got(read.length);
    file->readAt(read.offset, got.data(), got.size());
    const std::vector<std::uint8_t>& source = read.fromHeader ? before : changed;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin() + read.offset))
        << read.offset << "+" << read.length;
  }
  EXPECT_EQ(file->getSize(), static_cast<std::int64_t>(before.size()));
  file->closeFile();

  std::ofstream(storage->getBitmapPath(7)) << "short";
  auto shortFile = storage->openBitmapFile(7, true, false);
  char bytes[8] = {};
  shortFile->readAt(0, bytes, 5);
  EXPECT_EQ(std::string(bytes, 5), "short");
  // The file has 5 bytes and 8 are asked for: readAt() fills the whole request or throws, and does
  // not report a partial count.
  EXPECT_THROW(shortFile->readAt(0, bytes, 8), std::system_error);
}

TEST_F(StorageTest, FileNameParseIsStrict) {
  auto storage = Open();
  const std::string dir = storage->getDirectory();
  const std::string clientDir = DirectoryBitmapStorage::ClientPath(dir);
  // A bare name, the store's own path and the client form are accepted. A negative id has its
  // minus sign before the ten digits.
  const std::pair<std::string, int> good[] = {
      {"0000000017.qbm", 17}, {dir + "/0000000017.qbm", 17}, {clientDir + "/-0000000002.qbm", -2}};
  for (const auto& [name, id] : good) EXPECT_EQ(storage->getBitmapIdFromFileName(name), id) << name;
  // Paths are compared as text, not resolved: the one through "/../store/" leads to the right
  // directory and is still refused, as is a doubled slash. The number must have its ten digits, so
  // "17.qbm" fails too.
  const std::string bad[] = {"17.qbm", "", dir + "/LOCK", dir + "/sub/0000000017.qbm",
                             dir + "/../store/0000000017.qbm", dir + "//0000000017.qbm",
                             root_ + "/0000000017.qbm", "/0000000017.qbm", "../0000000017.qbm",
                             dir + "/.tmp-0000000017.qbm-1",
                             // As long as a name of the store, but another directory.
                             "/.//." + dir.substr(1) + "/0000000017.qbm",
                             dir.substr(0, dir.size() - 1) + "X/0000000017.qbm",
                             clientDir.substr(0, clientDir.size() - 1) + "X/0000000017.qbm"};
  for (const auto& name : bad) {
    EXPECT_THROW(storage->getBitmapIdFromFileName(name), std::invalid_argument) << name;
    EXPECT_THROW(storage->addRecoveredFile(name, 1), std::invalid_argument) << name;
    // What a listing saw of a file never makes a foreign name one of the store.
    EXPECT_THROW(storage->addListedFile(RecoveredFile(1, name, 0.0, true)), std::invalid_argument)
        << name;
  }
  StorePage(*storage, MakePage(BitmapType::RAW, PageKind::BLANK, 17));
  // A malformed name throws, but a well-formed one only answers whether the bitmap is there: true
  // for 17, false for 18. The number passed along need not match the name, as 0 with bitmap 17
  // shows.
  EXPECT_TRUE(storage->addRecoveredFile(dir + "/0000000017.qbm", 0));
  EXPECT_FALSE(storage->addRecoveredFile(dir + "/0000000018.qbm", 1));
  EXPECT_TRUE(storage->addListedFile(RecoveredFile(0, dir + "/0000000017.qbm", 0.0, true)));
  // A record that no listing made is looked at as the name and id are.
  EXPECT_TRUE(storage->addListedFile(RecoveredFile(0, dir + "/0000000017.qbm", 0.0)));
  EXPECT_FALSE(storage->addListedFile(RecoveredFile(1, dir + "/0000000018.qbm", 0.0)));
}

// The remote path rule: a root followed by the client path without its first 5 bytes.
TEST_F(StorageTest, ClientPathsReachTheFileThroughEveryRootOfTheRule) {
  auto storage = Open();
  auto page = MakePage(BitmapType::ZSTD, PageKind::CONTONE, 21);
  StorePage(*storage, page);
  std::string path = storage->acquireFile(21, true);
  // An assertion that stops the test, because the code below cuts off exactly these 5 characters.
  // What remains is relative, such as "tmp/...", and each root ends in a slash to join it.
  ASSERT_EQ(path.substr(0, 5), "/././");
  fs::create_directory_symlink("/", root_ + "/unit2");  // stands for a mount of unit 2's files
  const std::string roots[] = {"/", "/././", root_ + "/unit2/"};
  auto expected = Bytes(storage->getBitmapPath(21));
  EXPECT_EQ(Bytes(path), expected);
  for (const auto& root : roots) EXPECT_EQ(Bytes(root + path.substr(5)), expected) << root;
  EXPECT_TRUE(storage->releaseFile(21, true));
  // One acquire allows one release; the second finds nothing left to release.
  EXPECT_FALSE(storage->releaseFile(21, true));
}

TEST_F(StorageTest, AnUpdateByTheClientReplacesTheBitmapOnlyWhenCommitted) {
  auto storage = Open();
  auto format = IBitmapFormat::GetFormat(BitmapType::RAW);
  auto page = MakePage(BitmapType::RAW, PageKind::CONTONE, 8);
  StorePage(*storage, page);
  auto stored = Bytes(storage->getBitmapPath(8));

  std::string staging = storage->acquireFile(8, false);
  EXPECT_EQ(storage->acquireFile(8, false), staging) << "a second acquire gives the same file";
  EXPECT_EQ(Bytes(staging), stored) << "an update starts from a copy";
  {
    // Opening with both in and out keeps the existing content, so only one byte changes. The block
    // closes the stream, which flushes the byte before the file is used again.
    std::fstream out(staging, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(format->getBitmapOffset() + 10);
    out.put(static_cast<char>(0x77));
  }
  auto view = storage->openBitmapFile(8, true, true);  // while acquired: the same staging file
  // Closing this view succeeds once and commits nothing, since the file is still acquired.
  EXPECT_TRUE(view->closeFile());
  EXPECT_FALSE(view->closeFile());
  EXPECT_EQ(Bytes(storage->getBitmapPath(8)), stored) << "nothing committed yet";

  EXPECT_TRUE(storage->releaseFile(8, false));
  // After the release, the update is finished through a new writable handle: the two format steps
  // run first and closeFile() last. The stored bitmap shows the changed byte only after this
  // sequence.
  auto file = storage->openBitmapFile(8, true, true);
  BitmapInfo info = LoadInfo(*storage, 8);
  format->afterFileWrite(file, info);
  format->finishFileWrite(file, info);
  file->closeFile();
  auto updated = page.data;
  // The client wrote at the bitmap offset plus 10, which for a RAW page is index 10 of the page
  // data.
  updated[10] = 0x77;
  EXPECT_TRUE(Verify(*storage, 8));
  EXPECT_EQ(ReadPage(*storage, 8), updated);
  EXPECT_EQ(Names(), (std::vector<std::string>{"0000000008.qbm", "LOCK"}));
}

TEST_F(StorageTest, ReadOnlyFilesRefuseWrites) {
  auto storage = Open();
  StorePage(*storage, MakePage(BitmapType::RAW, PageKind::BLANK, 1));
  auto file = storage->openBitmapFile(1, true, false);
  EXPECT_FALSE(file->isWritable());
  char byte = 0;
  EXPECT_THROW(file->writeAt(0, &byte, 1), std::system_error);
  // getSize() is the offset just past the last byte, so even a single byte read there is beyond
  // the end.
  EXPECT_THROW(file->readAt(file->getSize(), &byte, 1), std::system_error) << "short read";
}

TEST_F(StorageTest, ConcurrentStoresAndLoadsOfDifferentBitmaps) {
  auto storage = Open();
  constexpr int kThreads = 8;
  std::vector<testing::TestPage> pages;
  for (int t = 0; t < kThreads; ++t) {
    // Pages are built before any thread starts and are only read afterwards. The id equals the
    // thread's index, so no two threads touch the same bitmap; even ids use ZSTD and odd ones LZ4.
    pages.push_back(MakePage(t % 2 ? BitmapType::LZ4 : BitmapType::ZSTD, PageKind::CONTONE, t, 30));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads through the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        StorePage(*storage, pages[t]);
        // The second check is skipped when the first fails, so a round adds at most one failure,
        // giving 40 at most for 8 threads of 5 rounds.
        if (!Verify(*storage, t) || ReadPage(*storage, t) != pages[t].data) ++failures;
        storage->acquireFile(t, true);
        storage->releaseFile(t, true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrin::dovrel::quon
