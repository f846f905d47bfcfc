// The quon program as a user runs it: a temporary store, real files, real shared memory.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>

#include "command_fixture.h"
#include "format/file_layout.h"
#include "format/test_page.h"
#include "png/png_writer.h"
#include "raster/planar_page.h"
#include "raster/thumbnail.h"
#include "settings/settings.h"
#include "storage/directory_bitmap_storage.h"
#include "support/i_scoped_named_mutex.h"
#include "testing/test_process.h"
#include "text_match.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::image::ColorModel;
using kestrin::dovrel::quon::image::DecodedPage;
using kestrin::dovrel::quon::tool::PlanarPage;
using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::HasLine;
using quon_test::WithDir;
namespace testpage = kestrin::dovrel::quon::testpage;

// Runs the program twice on one store. The first run stores ids 1-3; the second finds them,
// reports them as recovered and numbers its own pages from 4, so ls must show five bitmaps, each
// with the codec of its own run.
TEST_F(CommandTest, ASecondRunRecoversTheFirstRunsJob) {
  const std::string first = ok({"run", "--pages", "3", "--resolution", "40", "--threads", "2"});
  EXPECT_TRUE(Contains(first, "nothing to recover")) << first;
  // Two reads are checked for each page, so 3 pages give 6; the five-page test below expects 10 in
  // the same way.
  EXPECT_TRUE(HasLine(first, {"reads checked", "6 of 6 matched"})) << first;
  EXPECT_TRUE(HasLine(first, {"thumbnails", "3 added through the file path"})) << first;
  EXPECT_TRUE(HasLine(first, {"bitmaps persisted", "3", "$"})) << first;
  EXPECT_TRUE(HasLine(first, {"server reports", "0", "$"})) << first;

  // The different codec shows that --type applies per bitmap: 1 must stay ZSTD, the codec used
  // when no --type is given, while 5 is LZ4.
  const std::string second = ok({"run", "--pages", "2", "--resolution", "40", "--type", "LZ4"});
  EXPECT_TRUE(Contains(second, "recovered 3 bitmaps of an earlier run (ids 1-3)")) << second;
  EXPECT_TRUE(HasLine(second, {"pages", "2 (ids 4-5)"})) << second;

  const std::string list = ok({"ls"});
  // A4 is 210 x 297 mm, which at 40 dpi is about 330.7 x 467.7 pixels, hence 331x468. The 4
  // separations and 8 bits are what run uses when no flag says otherwise.
  EXPECT_TRUE(HasLine(list, {"1", "ZSTD", "331x468", "4", "8", "40", "*", "1", "sound", "$"}))
      << list;
  EXPECT_TRUE(HasLine(list, {"5", "LZ4", "331x468", "*", "sound", "$"})) << list;
  EXPECT_TRUE(Contains(list, "5 bitmaps,")) << list;
  EXPECT_TRUE(Contains(list, "0 damaged")) << list;
  // A bitmap's file name is its id padded with zeros to ten digits, plus .qbm. One file of each
  // codec is looked at, since both must be stored in bands.
  EXPECT_TRUE(IsBanded(store_ + "/0000000001.qbm")) << "a band per separation";
  EXPECT_TRUE(IsBanded(store_ + "/0000000005.qbm"));
  EXPECT_TRUE(Contains(ok({"verify"}), "5 bitmap files, 0 damaged, 0 stray"));
}

// At 600 dpi three pages fill the server's memory limit; 15 writers and 15 readers still keep
// their windows within it, so the server has nothing to report.
TEST_F(CommandTest, ARunOfManyThreadsAtFullResolutionStaysWithinTheServersMemory) {
  // Calls quon() instead of ok() because the check needs the error stream as well as the output:
  // the memory complaint must appear in neither.
  const auto run = quon({"run", "--pages", "5", "--resolution", "600", "--threads", "15",
                         "--shm-size", "1G", "--trace-level", "0"});
  const std::string& out = run.out;
  EXPECT_EQ(run.exitCode, 0) << run.err << out;
  EXPECT_FALSE(Contains(run.err + out, "Too much memory in use")) << run.err;
  EXPECT_TRUE(HasLine(out, {"server reports", "0", "$"})) << out;
  EXPECT_TRUE(HasLine(out, {"reads checked", "10 of 10 matched"})) << out;
  // The allowance printed for the job is half of the 1G passed as --shm-size, so the two figures
  // have to change together.
  EXPECT_TRUE(HasLine(out, {"peak shared memory", "*", "(a job may use 512.0 MiB)"})) << out;
}

// Checks exported pixels against pages made in the test itself, without reading the store's files:
// a single separation, the composite and one separation of the thumbnail are exported from bitmap
// 2 in turn.
TEST_F(CommandTest, ExportWritesThePagePixelsAndItsThumbnail) {
  ok({"run", "--pages", "2", "--resolution", "30", "--separations", "3"});
  ASSERT_TRUE(IsBanded(store_ + "/0000000002.qbm")) << "a band per separation";
  const std::string page = dir_ + "/page.png";
  ok({"export", "2", "--out", page, "--separation", "1"});

  // The job seeds each page with its bitmap id, so the test renders the same page.
  testpage::PageSpec pageSpec;
  // These values must repeat the flags of the run above, and the seed must be the exported id. If
  // one of them differs, the rendering is of another page and the pixel comparisons below fail
  // although export works.
  pageSpec.resolution = 30;
  pageSpec.separations = 3;
  pageSpec.seed = 2;
  const auto info = testpage::A4PageInfo(pageSpec);
  std::vector<std::uint8_t> rendered(static_cast<std::size_t>(info.getSize()));
  testpage::RenderPage(pageSpec, rendered.data(), rendered.size());
  const PlanarPage expected = PlanarPage::Of(info, rendered.data());

  // The gray PNG shows ink dark: decoded back to ink, it is the separation.
  const DecodedPage exported = decodeOne(page);
  // The size checks are assertions because the comparison below takes its plane offset from info
  // and its length from the exported page; with differing sizes it could run past the end of the
  // rendered bytes.
  ASSERT_EQ(exported.header.width, info.getWidth());
  ASSERT_EQ(exported.header.height, info.getHeight());
  ASSERT_EQ(exported.header.model, ColorModel::GRAY);
  EXPECT_EQ(exported.header.resolution, 30);
  // The rendering holds its separations one after another, a byte per sample, so separation n
  // starts at n * width * height. Separation 1 is therefore the second plane, one plane's length
  // into the buffer.
  const std::size_t plane = static_cast<std::size_t>(info.getWidth()) * info.getHeight();
  EXPECT_TRUE(std::equal(exported.planes.begin(), exported.planes.end(),
                         rendered.begin() + static_cast<long>(plane)));

  const std::string composite = dir_ + "/composite.png";
  // With no --separation, the three separations are combined into one RGB image instead of a gray
  // one.
  ok({"export", "2", "--out", composite});
  EXPECT_EQ(decodeOne(composite).header.model, ColorModel::RGB);

  const std::string thumbnail = dir_ + "/thumbnail.png";
  // Separations count from 0 here too, so 2 is the last of the three and starts two thumbnail
  // planes into the pixels of the thumbnail made below.
  ok({"export", "2", "--thumbnail", "0", "--separation", "2", "--out", thumbnail});
  // The reference thumbnail comes from the page rendered in this test, so the stored one has to
  // match a thumbnail of the full page byte for byte.
  const auto made = kestrin::dovrel::quon::tool::MakeThumbnail(expected);
  const DecodedPage small = decodeOne(thumbnail);
  ASSERT_EQ(small.header.width, made.getWidth());
  ASSERT_EQ(small.header.height, made.getHeight());
  const std::size_t thumbnailPlane = static_cast<std::size_t>(made.getWidth()) * made.getHeight();
  EXPECT_TRUE(std::equal(small.planes.begin(), small.planes.end(),
                         made.getPixels().begin() + static_cast<long>(2 * thumbnailPlane)));
}

// Imports a gray PGM and an RGB PNG in one command, then reads both back through later commands,
// so what is compared has come out of the store and not out of the importer's memory.
TEST_F(CommandTest, ImportStoresImagesThatOutliveTheCommand) {
  const std::string pgm = dir_ + "/gray.pgm";
  {
    // The inner block closes the stream, so that the whole file is on disk before the import
    // command opens it.
    std::ofstream file(pgm, std::ios::binary);
    // The comment line inside the header is legal PGM and makes the reader prove that it skips it.
    // The 15 samples that follow run from 0 to 14 * 17 = 238 in steps of 17.
    file << "P5\n# a test image\n5 3\n255\n";
    for (int i = 0; i < 15; ++i) file.put(static_cast<char>(i * 17));
  }
  const std::string png = dir_ + "/color.png";
  // Eight RGB pixels, interleaved: two rows of four pixels, 12 bytes a row. The values differ
  // between channels, so swapped channels or rows would show up in the comparison below.
  const std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10,  20,  30,
                                         1,   2, 3, 4, 5,   6, 7, 8, 9,   250, 251, 252};
  // A raster 4 wide and 2 high with 3 channels of 8 bits, whose callback fills one row at a time:
  // row y starts at byte 12 * y. It captures rgb by reference, so rgb must outlive the WritePng
  // call.
  kestrin::dovrel::quon::tool::PngRaster raster{
      4, 2, 3, 8, [&rgb](int y, std::uint8_t* row) { std::copy_n(rgb.data() + 12 * y, 12, row); }};
  kestrin::dovrel::quon::tool::WritePng(png, raster, 0);

  // Ids follow the order of the arguments: the PGM becomes bitmap 1 and the PNG bitmap 2, which
  // the exports below rely on.
  const std::string out = ok({"import", pgm, png});
  EXPECT_TRUE(
      Contains(out, "imported " + pgm + " page 1 as bitmap 1 (5x3 gray, 1 separations x 8 bits"))
      << out;
  EXPECT_TRUE(
      Contains(out, "imported " + png + " page 1 as bitmap 2 (4x2 RGB, 3 separations x 8 bits"))
      << out;
  const std::string list = ok({"ls"});
  EXPECT_TRUE(HasLine(list, {"1", "ZSTD", "5x3", "1", "8", "*", "sound", "$"})) << list;
  EXPECT_TRUE(HasLine(list, {"2", "ZSTD", "4x2", "3", "8", "*", "sound", "$"})) << list;

  ok({"export", "1", "--out", dir_ + "/gray.png"});
  const DecodedPage gray = decodeOne(dir_ + "/gray.png");
  ASSERT_EQ(gray.header.model, ColorModel::GRAY);
  // The image files hold light and the decoded planes hold ink, so each sample is compared with
  // its complement: sample 1 was written as 17 and must come back as 238.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(gray.planes[i], 255 - i * 17) << i;
  ok({"export", "2", "--out", dir_ + "/color-back.png"});
  const DecodedPage color = decodeOne(dir_ + "/color-back.png");
  for (int i = 0; i < 24; ++i) {
    // The left index turns interleaved order into planar order: i % 3 picks the channel's plane of
    // 8 pixels and i / 3 the pixel in it. For i = 9 that is plane 0, pixel 3, where the red value
    // 10 must read as 245.
    EXPECT_EQ(color.planes[(i % 3) * 8 + i / 3], 255 - rgb[i]) << i;  // planar ink of R, G, B
  }

  // A later import continues the ids and keeps what is there.
  EXPECT_TRUE(Contains(ok({"import", pgm}), "as bitmap 3"));
  EXPECT_TRUE(Contains(ok({"ls"}), "3 bitmaps,"));
}

// The good image is named before the bad one, so an importer that stored each file as it went
// would leave bitmap 1 behind and fail the last check.
TEST_F(CommandTest, ImportIsAllOrNothing) {
  const std::string pgm = dir_ + "/gray.pgm";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the command runs. It holds a single pixel, the byte 'A'.
  std::ofstream(pgm, std::ios::binary) << "P5\n1 1\n255\nA";
  const std::string bad = dir_ + "/bad.png";
  // The file begins with the genuine eight-byte PNG signature, so it is recognised as a PNG and
  // fails while being decoded, as the "PNG:" in the message shows. Without the signature the error
  // would be the one for an unknown image format.
  std::ofstream(bad, std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
  const auto result = quon({"import", pgm, bad});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Contains(result.err, "cannot import " + bad + ", page 1: PNG:")) << result.err;
  EXPECT_TRUE(Contains(ok({"ls"}), "no bitmaps"));
}

TEST_F(CommandTest, RmRemovesBitmapsAllOrNothing) {
  ok({"run", "--pages", "3", "--resolution", "20"});
  // Bitmap 2 exists and comes first, so the ids must all be looked up before anything is deleted;
  // otherwise 2 would be gone by the time 99 turns out to be missing.
  const auto unknown = quon({"rm", "2", "99"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_TRUE(Contains(unknown.err, "holds no bitmap 99; nothing was removed")) << unknown.err;
  EXPECT_TRUE(Contains(ok({"ls"}), "3 bitmaps,"));

  // Compares the entire output, so one line per removed id, in argument order, is part of what rm
  // promises.
  EXPECT_EQ(ok({"rm", "1", "3"}), "removed bitmap 1\nremoved bitmap 3\n");
  const std::string list = ok({"ls"});
  EXPECT_TRUE(Contains(list, "1 bitmaps,")) << list;
  EXPECT_TRUE(HasLine(list, {"2", "ZSTD"})) << list;
  EXPECT_FALSE(fs::exists(store_ + "/0000000001.qbm"));
}

// Damages one stored byte of bitmap 2 and follows the effect through the commands: verify and
// export exit with 3, ls still succeeds but marks the row, and rm can clear the damage away.
TEST_F(CommandTest, NamesADamagedFileAndExportsNothingOfIt) {
  ok({"run", "--pages", "2", "--resolution", "20", "--bits", "1", "--type", "RAW"});
  {
    const int fd = ::open((store_ + "/0000000002.qbm").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t byte = 0;
    // The offset lies 100 bytes into the data area, past everything that precedes it in the file,
    // so the error reported is the checksum of the stored data.
    ASSERT_EQ(::pread(fd, &byte, 1, kestrin::dovrel::quon::layout::kDataOffset + 100), 1);
    // XOR with a nonzero mask changes the byte whatever it was; writing a fixed value could happen
    // to store the same byte and damage nothing.
    byte ^= 0x5a;
    ASSERT_EQ(::pwrite(fd, &byte, 1, kestrin::dovrel::quon::layout::kDataOffset + 100), 1);
    ::close(fd);
  }
  const auto verify = quon({"verify"});
  EXPECT_EQ(verify.exitCode, 3);
  EXPECT_TRUE(Contains(verify.out, "sound    0000000001.qbm")) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "DAMAGED  0000000002.qbm: the stored data fails its checksum"))
      << verify.out;
  const std::string list = ok({"ls"});
  EXPECT_TRUE(HasLine(list, {"2", "RAW", "*", "DAMAGED: the stored data fails its checksum", "$"}))
      << list;

  // Export gets a directory of its own that starts empty, so the check below catches a partial or
  // temporary file under any name, not just a missing page.png.
  const std::string exports = dir_ + "/exports";
  fs::create_directory(exports);
  const auto exported = quon({"export", "2", "--out", exports + "/page.png"});
  EXPECT_EQ(exported.exitCode, 3);
  EXPECT_TRUE(Contains(exported.err, "bitmap 2 (0000000002.qbm) is damaged")) << exported.err;
  EXPECT_TRUE(fs::is_empty(exports));

  // rm takes the damaged bitmap away, after which the store is sound again.
  ok({"rm", "2"});
  EXPECT_EQ(quon({"verify"}).exitCode, 0);
}

// Two separate locks are tested, one on the store and one on the runtime directory. The test
// process itself plays the other server, which is why the first message must carry this process's
// id.
TEST_F(CommandTest, RefusesAStoreOrRuntimeDirectoryHeldByAnotherProcess) {
  {
    // The store counts as held while this object lives. The enclosing block ends its life before
    // the second half, where the refusal has to come from the runtime directory and not from the
    // store.
    auto storage = kestrin::dovrel::quon::DirectoryBitmapStorage::Open(store_);
    // ls and verify only read, so they run beside the owner; the commands that write refuse.
    EXPECT_EQ(quon({"ls"}).exitCode, 0);
    EXPECT_EQ(quon({"verify"}).exitCode, 0);
    // The first list spells out its type because none can be deduced from nested braces alone. The
    // store has no bitmap 1, yet rm must exit with 4 and not 1: the lock is checked before the
    // ids.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--pages", "1"}, {"rm", "1"}}) {
      const auto result = quon(args);
      EXPECT_EQ(result.exitCode, 4) << args[0];
      EXPECT_TRUE(Contains(result.err, "is held by another running server: store " +
                                           storage->getDirectory() + " is in use by process " +
                                           std::to_string(::getpid())))
          << args[0] << ": " << result.err;
    }
  }
  auto settings = kestrin::dovrel::quon::Settings::Defaults();
  settings.runtimeDirectory = runtime_;
  // The mutex is created under the runtime directory of this process's settings, so they must
  // point at the directory the child uses before the next line runs; otherwise the two would not
  // meet on the same mutex.
  kestrin::dovrel::quon::ScopedSettings scoped(settings);
  auto held = kestrin::dovrel::quon::IScopedNamedMutex::CreateScopedNamedMutex("QUON_MUTEX");
  const auto result = quon({"run", "--pages", "1"});
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_TRUE(
      Contains(result.err, "another server is running with the runtime directory " + runtime_))
      << result.err;
  // Nothing was started: the store was not even created.
  EXPECT_FALSE(fs::exists(store_ + "/0000000001.qbm"));
}

// Counts bitmap files straight from the directory, without starting the program, so it is cheap
// enough to poll while a run is writing. Files with other extensions are ignored.
int BitmapFiles(const std::string& store) {
  int files = 0;
  std::error_code error;
  // With the error argument, a directory that cannot be opened yields an empty iteration and so a
  // count of 0, where the plain constructor would throw.
  for (const auto& entry : fs::directory_iterator(store, error)) {
    files += entry.path().extension() == ".qbm";
  }
  return files;
}

// A one-page run commits first, so that the interrupted job's pages can be told from pages that
// must survive: the count has to rise above 1 and then fall back to exactly 1.
TEST_F(CommandTest, InterruptingARunKeepsNothingOfTheJob) {
  ok({"run", "--pages", "1", "--resolution", "20"});
  const std::string log = dir_ + "/run.log";
  // Started as a process of its own, because it has to be signalled while it runs. The page count
  // is far beyond what the loop below waits for, so the job is still under way when the signal
  // arrives.
  kestrin::test::TestProcess run({QUON_BINARY, "run", "--pages", "10000", "--resolution", "20",
                                  "--store", store_, "--runtime-dir", runtime_},
                                 log);
  // Interrupt once the job has stored pages of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Five files are the earlier page plus at least four of this job. The deadline keeps a stalled
  // run from hanging the test.
  while (BitmapFiles(store_) < 5 && std::chrono::steady_clock::now() < deadline) {
    // A run that has already ended will add no more files, so the test fails at once with its
    // status instead of waiting out the deadline.
    if (const std::optional<int> status = run.ended()) {
      FAIL() << "the run ended early with status " << *status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop also ends when the deadline passes; this check tells the two apart, since
  // interrupting a job that had stored too little would prove nothing.
  ASSERT_GE(BitmapFiles(store_), 5);
  run.signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, the usual shell status for a command ended by an
  // interrupt.
  EXPECT_EQ(run.wait(std::chrono::seconds(120)), 130);
  EXPECT_EQ(BitmapFiles(store_), 1);  // the earlier run's page, and none of the interrupted job
  const auto output = kestrin::dovrel::quon::tool::ReadWholeFile(log, 1 << 20);
  EXPECT_TRUE(Contains(std::string(output.begin(), output.end()),
                       "quon run: interrupted; the job's pages were not kept"));
  EXPECT_TRUE(Contains(ok({"verify"}), "1 bitmap files, 0 damaged"));
}

// One failing command line. "$DIR" in args and message stands for the test's temporary directory,
// which does not exist yet when the table is built. The message need only be part of the error
// output, and name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct BadInput {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* message;
};

// CommandTest is already a test fixture, so only the parameter interface is added to it.
class BadInputTest : public CommandTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, FailsWithAClearMessageAndItsExitStatus) {
  fs::create_directories(dir_ + "/foreign");
  // A single unrelated file makes this directory something other than a store; the same file also
  // serves as an import that is no image.
  std::ofstream(dir_ + "/foreign/notes.txt") << "not a store";
  std::vector<std::string> args;
  for (std::string arg : GetParam().args) {
    args.push_back(WithDir(arg, dir_));
  }
  const auto result = quon(args);
  EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.err;
  // The expected message goes through the same substitution as the arguments, so the paths in both
  // agree.
  EXPECT_TRUE(Contains(result.err, WithDir(GetParam().message, dir_))) << result.err;
  // rfind with position 0 can match only at the very start, so this tests that the error output
  // begins with "quon".
  EXPECT_EQ(result.err.rfind("quon", 0), 0u) << result.err;  // one message, no stack trace
}

// In this table, status 2 marks a command line or option value that is refused, and 1 a
// well-formed command whose file, store or bitmap is unusable. The cases that add --help or -h
// check that an unknown name still wins over the help text. For the 600 dpi case, an A4 page is
// about 4961 x 7016 pixels, or some 139 million bytes in four 8-bit separations, well over 48 MiB.
INSTANTIATE_TEST_SUITE_P(
    Commands, BadInputTest,
    ::testing::Values(
        BadInput{"UnknownSubcommand", {"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
        BadInput{"UnknownSubcommandWithHelp",
                 {"frobnicate", "--help"},
                 2,
                 "unknown subcommand 'frobnicate'"},
        BadInput{"MistypedSubcommandWithHelp",
                 {"-h", "verfy"},
                 2,
                 "unknown subcommand 'verfy' (did you mean verify?)"},
        BadInput{"UnknownAdminCommandWithHelp",
                 {"admin", "lss", "--help"},
                 2,
                 "quon admin: unknown command lss (did you mean ls?)"},
        BadInput{"UnknownFlag", {"ls", "--colour"}, 2, "quon ls: unknown flag --colour"},
        BadInput{"PagesOutOfRange", {"run", "--pages", "0"}, 2, "--pages: 0 is not within 1"},
        BadInput{"UnitIdWithAPath",
                 {"run", "--unit", "../x"},
                 2,
                 "--unit: the RIP unit id '../x' may hold only letters, digits, '_', '-' and '.'"},
        BadInput{"UnitIdTooLong",
                 {"run", "--unit", std::string(65, 'u')},
                 2,
                 "--unit: the RIP unit id must be 1 to 64 bytes long, got 65"},
        BadInput{"UnknownType", {"run", "--type", "GZIP"}, 2, "--type: 'GZIP' is not RAW"},
        BadInput{"TraceLevelOutOfRange",
                 {"serve", "--trace-level", "99"},
                 2,
                 "quon serve: --trace-level: 99 is not within 0 to 3"},
        BadInput{"NoRoomPerHttpAddress",
                 {"serve", "--http-max-per-address", "0"},
                 2,
                 "quon serve: --http-max-per-address: 0 is not within 1 to 4096"},
        BadInput{"AdminPagesWithoutAHeadDeadline",
                 {"admin", "serve", "--http-header-timeout", "0"},
                 2,
                 "quon admin: --http-header-timeout: 0 is not within 1 to 3600"},
        BadInput{"ConfigurationDirectory",
                 {"serve", "--config", "$DIR/empty"},
                 1,
                 "cannot read the configuration file $DIR/empty: it is a directory, not a regular "
                 "file"},
        BadInput{"ConfigurationThatNeverEnds",
                 {"serve", "--config", "/dev/zero"},
                 1,
                 "cannot read the configuration file /dev/zero: it is a character device"},
        BadInput{"BadBits", {"run", "--bits", "3"}, 2, "--bits: 3 is not 1, 2, 4, 8 or 16"},
        BadInput{"PageBeyondTheSharedMemory",
                 {"run", "--resolution", "600"},
                 2,
                 "does not fit the 48.0 MiB of shared memory"},
        BadInput{"ExportWithoutOut",
                 {"export", "1", "--store", "$DIR/store"},
                 2,
                 "--out FILE is required"},
        BadInput{"MissingStore",
                 {"ls", "--store", "$DIR/nowhere"},
                 1,
                 "no store at $DIR/nowhere: no such directory"},
        BadInput{"ForeignStore",
                 {"verify", "--store", "$DIR/foreign"},
                 1,
                 "$DIR/foreign is not a quon store: it holds other files ('notes.txt')"},
        BadInput{
            "RunOnAForeignStore", {"run", "--store", "$DIR/foreign"}, 1, "is not a quon store"},
        BadInput{"RmOnAMissingStore", {"rm", "1", "--store", "$DIR/nowhere"}, 1, "no store at"},
        BadInput{"UnknownId",
                 {"export", "7", "--out", "$DIR/x.png", "--store", "$DIR/empty"},
                 1,
                 "holds no bitmap 7"},
        BadInput{"MissingImage",
                 {"import", "$DIR/none.pgm"},
                 1,
                 "cannot open $DIR/none.pgm: No such file or directory"},
        BadInput{"UnreadableImage",
                 {"import", "$DIR/foreign/notes.txt"},
                 1,
                 "cannot import $DIR/foreign/notes.txt, page 1: not a PNG, PBM, PGM, PPM, PAM "
                 "or TIFF image"},
        BadInput{"ImportOfADirectory",
                 {"import", "$DIR/empty"},
                 1,
                 "$DIR/empty is a directory, not a file or a stream"}),
    [](const auto& param) { return std::string(param.param.name); });

// Covers the commands named in the loop, so a new subcommand has to be added there by hand to be
// checked.
TEST_F(CommandTest, EverySubcommandHasHelp) {
  const std::string overview = ok({"--help"});
  for (const char* name : {"run", "ls", "verify", "export", "import", "print", "rm", "bench"}) {
    // The newline, indent and trailing space around the name match its own entry in the command
    // list; a bare "ls" or "rm" could also be found inside other words.
    EXPECT_TRUE(Contains(overview, std::string("\n  ") + name + " ")) << name;
    const std::string help = ok({name, "--help"});
    EXPECT_EQ(help.rfind(std::string("usage: quon ") + name, 0), 0u) << help;
    EXPECT_TRUE(Contains(help, "--store DIR")) << name;
    EXPECT_TRUE(Contains(help, "3    damaged store")) << name;
  }
  // Calling the program with no arguments is a usage error, unlike asking for --help, which
  // succeeds.
  EXPECT_EQ(quon({}).exitCode, 2);
}

// Puts a shell script in place of one benchmark program and leaves the others out, so the table's
// arithmetic and the notes on skipped rows can be checked without measuring anything.
TEST_F(CommandTest, BenchRunsTheProgramsAndPrintsOneTableOfRatios) {
  // A stand-in for the store benchmarks that answers only a JSON request.
  const std::string bench = dir_ + "/bench";
  fs::create_directories(bench + "/store");
  const std::string program = bench + "/store/store_bench";
  // The script starts right after the opening parenthesis because #! must be the file's first two
  // bytes. It exits with 9 or 8 if the output format or the filter it is given is not as expected,
  // so a wrong call gives no figures. The temporary stream closes here, before the script is run.
  std::ofstream(program) << R"(#!/bin/sh
[ "$1" = --benchmark_format=json ] || exit 9
case "$2" in --benchmark_filter=*BM_WriteBitmap*/page:0*/type:1*) ;; *) exit 8 ;; esac
cat <<'JSON'
{"benchmarks": [
 {"name": "BM_WriteBitmap/page:0/type:1/real_time", "run_type": "iteration", "real_time": 30, "time_unit": "ms"},
 {"name": "BM_CodecCompress/page:0/type:1/real_time", "run_type": "iteration", "real_time": 25, "time_unit": "ms"}
]}
JSON
)";
  // A file created through a stream has no execute permission, so it must be added before bench
  // can start the script.
  fs::permissions(program, fs::perms::owner_all);
  const std::string out = ok({"bench", "--bench-dir", bench, "--no-jobs"});
  // The ratio is the store's time over the bare codec's: 30 ms / 25 ms = 1.20.
  EXPECT_TRUE(
      HasLine(out, {"writeBitmap, ZSTD page", "30.00 ms", "bare zstd", "25.00 ms", "1.20x", "$"}))
      << out;
  // The script's answer has no LZ4 entries, and no support_bench was created. Both must be
  // reported as skipped or not built while the command as a whole still succeeds.
  EXPECT_TRUE(Contains(out, "skipped writeBitmap, LZ4 page vs bare LZ4: store/store_bench has no"))
      << out;
  EXPECT_TRUE(Contains(out, "support/support_bench is not built in " + bench)) << out;
  EXPECT_TRUE(Contains(out,
                       "skipped quon run --units 4 (600 dpi), per page vs --units 1: not run "
                       "(--no-jobs)"))
      << out;
}

}  // namespace
