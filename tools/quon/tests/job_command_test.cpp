// Print jobs into the store as a user brings them: multi-page streams and files through quon
// import (files, pipes, FIFOs, TIFF), real documents through quon print and Ghostscript, out again
// through quon export; bad input, pages too large and interruptions keeping nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "command_fixture.h"
#include "documents.h"
#include "support/shared_bitmap_memory.h"
#include "testing/test_process.h"
#include "text_match.h"
#include "tiff_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::image::DecodedPage;
using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::HasLine;

// A PAM image of 8-bit samples, pixels interleaved.
std::string Pam(int width, int height, const char* tupleType, int depth,
                const std::vector<std::uint8_t>& samples) {
  // The sample count is not checked against the header. An empty vector therefore gives a header
  // with no raster behind it, which the test of pages too large relies on.
  return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
         std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + tupleType + "\nENDHDR\n" +
         std::string(samples.begin(), samples.end());
}

// The bytes depend only on index and seed, so a failure repeats exactly. Since 29 is odd, 256
// samples in a row take all 256 byte values before they repeat, and a shifted or swapped row shows
// up in a comparison. With bilevel set, bit 2 of the value chooses the sample: seed 2 starts with
// 14, which gives 255, then 43, which gives 0.
std::vector<std::uint8_t> Samples(std::size_t count, int seed, bool bilevel = false) {
  std::vector<std::uint8_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint8_t>(i * 29 + static_cast<std::size_t>(seed) * 7);
    samples[i] = bilevel ? (value & 4 ? 255 : 0) : value;
  }
  return samples;
}

// Three pages as a RIP writes a job: contone CMYK, halftoned CMYK (samples 0 and 255), gray.
std::string JobStream() {
  // Each count is width x height x depth: 4 x 3 x 4 = 48, 9 x 2 x 4 = 72 and 2 x 2 x 1 = 4. A
  // count that is off would move the start of the next header, because the pages follow each other
  // with nothing between them.
  return Pam(4, 3, "CMYK", 4, Samples(48, 1)) + Pam(9, 2, "CMYK", 4, Samples(72, 2, true)) +
         Pam(2, 2, "GRAYSCALE", 1, Samples(4, 3));
}

// Counts files on disk without asking quon, so a test can look while another quon process is
// running or after it was killed. A store directory that does not exist yet counts as 0, because
// the iterator reports that through error and starts at its end.
int BitmapFiles(const std::string& store) {
  int files = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(store, error)) {
    files += entry.path().extension() == ".qbm";
  }
  return files;
}

void ExpectSamePages(const std::vector<DecodedPage>& actual,
                     const std::vector<DecodedPage>& expected) {
  // The sizes must agree before the loop indexes both vectors. A fatal failure here returns from
  // this helper only; the calling test goes on with its next line.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].header.width, expected[i].header.width) << "page " << i + 1;
    EXPECT_EQ(actual[i].header.height, expected[i].header.height) << "page " << i + 1;
    EXPECT_EQ(actual[i].header.separations, expected[i].header.separations) << "page " << i + 1;
    // Compared inside EXPECT_TRUE so that a mismatch prints the page number and not every sample
    // of both pages.
    EXPECT_TRUE(actual[i].planes == expected[i].planes) << "page " << i + 1 << " differs";
  }
}

TEST_F(CommandTest, ImportsEveryPageOfAStreamAsOneJob) {
  const std::string job = write("job.pam", JobStream());
  const std::string out = ok({"import", job});
  // The halftoned page is stored at 8 bits, as the rest of its job.
  EXPECT_TRUE(
      Contains(out, "imported " + job + " page 2 as bitmap 2 (9x2 CMYK, 4 separations x 8 bits"))
      << out;
  EXPECT_TRUE(Contains(out, "imported 3 pages as one job (ids 1-3)")) << out;
  const std::string list = ok({"ls"});
  EXPECT_TRUE(HasLine(list, {"1", "ZSTD", "4x3", "4", "8"})) << list;
  EXPECT_TRUE(HasLine(list, {"2", "ZSTD", "9x2", "4", "8"})) << list;
  EXPECT_TRUE(HasLine(list, {"3", "ZSTD", "2x2", "1", "8"})) << list;

  // The job comes out as the stream it came in: the halftoned page as samples 0 and 255.
  ok({"export", "1-3", "--out", dir_ + "/back.pam"});
  ExpectSamePages(decodeFile(dir_ + "/back.pam"), decodeFile(job));

  // --bits 8 keeps the depth given.
  EXPECT_TRUE(Contains(ok({"import", job, "--bits", "8", "--threads", "1"}),
                       "page 2 as bitmap 5 (9x2 CMYK, 4 separations x 8 bits"));
  const auto bilevelOnly = quon({"import", job, "--bits", "1"});
  EXPECT_EQ(bilevelOnly.exitCode, 1);
  EXPECT_TRUE(Contains(bilevelOnly.err,
                       "page 1: separation 1 holds in row 1 a sample other than 0 "
                       "and 255, which 1 bit per sample cannot store"))
      << bilevelOnly.err;
  EXPECT_TRUE(Contains(ok({"ls"}), "6 bitmaps,"));
}

// Several inputs are read on several threads at once; the job and its bitmap ids keep the order
// of the inputs and of the pages in each, whether an input ends with its first page or holds
// more. (JobDepthTest has bilevel pages, whose bitmaps are made only at their end.)
TEST_F(CommandTest, InputsReadAtOnceKeepTheJobsOrder) {
  const std::vector<std::string> inputs = {
      write("a.pam", Pam(40, 30, "CMYK", 4, Samples(4800, 5))),
      write("b.pam", JobStream()),
      write("c.pam", Pam(24, 20, "CMYK", 4, Samples(1920, 6, true))),
      write("d.pam", Pam(3, 70, "GRAYSCALE", 1, Samples(210, 7)) + "\n"),
      write("e.pam", Pam(16, 16, "CMYK", 4, Samples(1024, 8, true))),
  };
  const char* expected[] = {"a.pam page 1 as bitmap 1 (40x30 CMYK, 4 separations x 8 bits",
                            "b.pam page 1 as bitmap 2 (4x3 CMYK, 4 separations x 8 bits",
                            "b.pam page 2 as bitmap 3 (9x2 CMYK, 4 separations x 8 bits",
                            "b.pam page 3 as bitmap 4 (2x2 gray, 1 separations x 8 bits",
                            "c.pam page 1 as bitmap 5 (24x20 CMYK, 4 separations x 8 bits",
                            "d.pam page 1 as bitmap 6 (3x70 gray, 1 separations x 8 bits",
                            "e.pam page 1 as bitmap 7 (16x16 CMYK, 4 separations x 8 bits"};
  std::vector<std::string> args = {"import"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--threads", "4"});
  const std::string out = ok(args);
  for (const char* line : expected) EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
  EXPECT_TRUE(Contains(out, "imported 7 pages as one job (ids 1-7)")) << out;
  std::vector<DecodedPage> given;
  for (const std::string& input : inputs) {
    for (DecodedPage& page : decodeFile(input)) given.push_back(std::move(page));
  }
  ok({"export", "1-7", "--out", dir_ + "/all.pam"});
  ExpectSamePages(decodeFile(dir_ + "/all.pam"), given);

  // One bad input among them: none of the job is kept, and the cause names it.
  const std::string bad = write("bad.pam", JobStream().substr(0, 70));
  std::vector<std::string> withBad = {"import", inputs[0], inputs[1], bad, inputs[2], inputs[3]};
  const auto failed = quon(withBad);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(Contains(failed.err, "quon import: cannot import " + bad +
                                       ", page 1: PAM: raster "
                                       "truncated"))
      << failed.err;
  EXPECT_EQ(BitmapFiles(store_), 7);
}

// Pages that look bilevel at first and are not: the lines read so far are widened into an 8-bit
// page, row by row (PAM) and separation by separation (planar TIFF).
TEST_F(CommandTest, APageBilevelAtFirstIsStoredAsGivenWhenASampleShowsItIsNot) {
  std::vector<std::uint8_t> samples = Samples(4 * 6 * 5, 4, true);
  // A row is 6 x 4 = 24 interleaved samples, so index 98 is past four full rows (96) and is the
  // third sample of the first pixel in row 5. Four rows have passed as bilevel by then and have to
  // be widened.
  samples[4 * 6 * 4 + 2] = 77;  // row 5 of 5, separation 3
  const std::string pam = write("late.pam", Pam(6, 5, "CMYK", 4, samples));
  quon_test::TiffPageSpec planar;
  planar.width = 13;
  planar.height = 4;
  planar.planar = true;
  planar.data = Samples(13 * 4 * 4, 9, true);
  // In planar data a separation is 13 x 4 = 52 bytes. Index 104 starts the third one, 13 more
  // reach its second row, and 5 more its sixth pixel. Two whole separations and one row have
  // passed as bilevel before this sample.
  planar.data[13 * 4 * 2 + 13 + 5] = 200;  // separation 3, row 2
  const std::string tif = dir_ + "/late.tif";
  quon_test::WriteTiff(tif, {planar});
  const std::string out = ok({"import", pam, tif});
  EXPECT_TRUE(Contains(out, "as bitmap 1 (6x5 CMYK, 4 separations x 8 bits")) << out;
  EXPECT_TRUE(Contains(out, "as bitmap 2 (13x4 CMYK, 4 separations x 8 bits")) << out;
  ok({"export", "1", "--out", dir_ + "/late-back.pam"});
  ExpectSamePages(decodeFile(dir_ + "/late-back.pam"), decodeFile(pam));
  ok({"export", "2", "--out", dir_ + "/late-back.tif"});
  ExpectSamePages(decodeFile(dir_ + "/late-back.tif"), decodeFile(tif));
}

TEST_F(CommandTest, ImportReadsStandardInputAndAFifoAsStreams) {
  const std::string job = write("job.pam", JobStream());
  const auto piped = shell("cat job.pam | \"$QUON\" import - --store \"$STORE\"");
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_TRUE(Contains(piped.out, "imported standard input page 3 as bitmap 3")) << piped.out;

  // A FIFO has no size and cannot be rewound, so the import has to take its pages in a single
  // pass, as it does with standard input.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer comes after the import opened the FIFO (its open waits for a reader).
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << JobStream(); });
  // The writer must already be running on its own thread, since opening a FIFO blocks each side
  // until the other opens it too. The temporary stream closes at the end of its statement, and
  // that close is the end of input the import waits for.
  const std::string out = ok({"import", fifo});
  writer.join();
  EXPECT_TRUE(Contains(out, "imported 3 pages as one job (ids 4-6)")) << out;
  // Both jobs came from the same bytes, one through the pipe and one through the FIFO, so both
  // must export to the pages of job.pam.
  for (const char* ids : {"1-3", "4-6"}) {
    const std::string back = dir_ + "/back-" + ids + ".pam";
    ok({"export", ids, "--out", back});
    ExpectSamePages(decodeFile(back), decodeFile(job));
  }

  // Standard input can be read once: a second "-" is a usage error before anything is read.
  const auto twice = shell("cat job.pam | \"$QUON\" import - - --store \"$STORE\"");
  // Exit code 2 stands for a wrong command line, 1 for a job that failed. The count of 6 below
  // shows that the refused command stored nothing, although a full job was waiting in the pipe.
  EXPECT_EQ(twice.exitCode, 2) << twice.err;
  EXPECT_TRUE(Contains(twice.err, "standard input (-) can be given once")) << twice.err;
  EXPECT_TRUE(Contains(ok({"ls"}), "6 bitmaps,"));
}

struct BadJob {
  const char* name;
  std::string file;  // written as $DIR/bad
  // Begins with the page number, because the test puts ", page " directly in front of it. The
  // number counts pages within the bad file, not within the whole job.
  const char* message;
};

class BadJobTest : public CommandTest, public ::testing::WithParamInterface<BadJob> {};

TEST_P(BadJobTest, NamesTheInputThePageAndTheCauseAndKeepsNothing) {
  // The good file comes first on the command line and holds three complete pages, so the count of
  // 0 at the end proves that the pages of a sound input are dropped along with the bad one.
  const std::string good = write("good.pam", JobStream());
  const std::string bad = write("bad", GetParam().file);
  const auto result = quon({"import", good, bad});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Contains(result.err, "quon import: cannot import " + bad + ", page " +
                                       GetParam().message + "; nothing was imported"))
      << result.err;
  EXPECT_EQ(BitmapFiles(store_), 0);
}

// Cutting 2 bytes leaves 2 of the 4 samples of the last 2x2 gray page: row 1 is complete and the
// input ends in row 2. The next two cases append to a whole job of three pages, so the fault is
// found on page 4. The last argument turns each case's name into the test's name, which may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Import, BadJobTest,
    ::testing::Values(BadJob{"StreamCutInTheThirdPage",
                             JobStream().substr(0, JobStream().size() - 2),
                             "3: PAM: raster truncated: the input ends in row 2 of 2"},
                      BadJob{"HeaderCutShort", JobStream() + "P7\nWIDTH 4\nHEIGHT 3\nDEP",
                             "4: PAM: header truncated"},
                      BadJob{"GarbageAfterTheJob", JobStream() + "%PDF-1.4",
                             "4: not a PNG, PBM, PGM, PPM, PAM or TIFF image (unknown signature)"},
                      BadJob{"Empty", "", "1: empty input"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CommandTest, RefusesAPageThatDoesNotFitBeforeReadingIt) {
  // Headers alone: the refusal comes before any sample is read.
  const std::string large = write("large.pam", Pam(20000, 20000, "CMYK", 4, {}));
  // Without --bits the check takes the smallest depth the page could end up with. 20000 x 20000 /
  // 8 x 4 is 200,000,000 bytes, or 190.7 MiB. Three quarters of the shared memory must hold that,
  // so at least 254.3 MiB is needed, rounded up to 255M.
  const auto shared = quon({"import", large});
  EXPECT_EQ(shared.exitCode, 1);
  EXPECT_TRUE(
      Contains(shared.err,
               "page 1: a page of 20000 x 20000 pixels, 4 separations x 1 bit needs "
               "190.7 MiB of shared memory, more than the 48.0 MiB that a job may use of the "
               "64.0 MiB of shared memory (three quarters of --shm-size); give --shm-size "
               "255M or more"))
      << shared.err;

  // 1200 dpi CMYK contone of A4 needs more than the server's fixed limit, whatever
  // --shm-size says.
  const std::string contone = write("contone.pam", Pam(9921, 14031, "CMYK", 4, {}));
  // Three quarters of 2047M would be about 1535 MiB, so --shm-size is not what stops this page.
  // 9921 x 14031 x 4 bytes are 531.0 MiB against the fixed 512. Size grows with the square of the
  // resolution, so what fits is 1200 x sqrt(512 / 531.0), about 1178 dpi.
  const auto fixed =
      quon({"import", contone, "--bits", "8", "--resolution", "1200", "--shm-size", "2047M"});
  EXPECT_EQ(fixed.exitCode, 1);
  EXPECT_TRUE(Contains(fixed.err,
                       "a page of 9921 x 14031 pixels, 4 separations x 8 bits needs 531.0 MiB of "
                       "shared memory, more than the 512.0 MiB that the server lends to a unit's "
                       "pages (a fixed limit, whatever --shm-size says); what would fit: 1 bit per "
                       "sample (66.4 MiB), or at most 1178 dpi at 8 bits"))
      << fixed.err;
  EXPECT_EQ(BitmapFiles(store_), 0);
}

TEST_F(CommandTest, TiffJobsRoundTripThroughImportAndExport) {
  quon_test::TiffPageSpec cmyk;
  cmyk.width = 23;
  cmyk.height = 7;
  cmyk.compression = COMPRESSION_LZW;
  cmyk.resolution = 600;
  cmyk.data = Samples(23 * 7 * 4, 5);
  quon_test::TiffPageSpec plate;
  plate.width = 40;
  plate.height = 9;
  plate.samples = 1;
  plate.bits = 1;
  plate.photometric = PHOTOMETRIC_MINISWHITE;
  plate.compression = COMPRESSION_CCITTFAX4;
  plate.data = Samples(5 * 9, 6);
  quon_test::TiffPageSpec gray;
  gray.width = 3;
  gray.height = 2;
  gray.samples = 1;
  gray.bits = 16;
  gray.photometric = PHOTOMETRIC_MINISBLACK;
  gray.data = Samples(12, 7);
  const std::string job = dir_ + "/job.tif";
  quon_test::WriteTiff(job, {cmyk, plate, gray});

  // --bits 8: each page at the depth its file gives (--bits auto would store the job at 8).
  const std::string out = ok({"import", job, "--bits", "8"});
  EXPECT_TRUE(Contains(out, "imported 3 pages as one job (ids 1-3)")) << out;
  const std::string list = ok({"ls"});
  EXPECT_TRUE(HasLine(list, {"1", "ZSTD", "23x7", "4", "8", "600"})) << list;
  EXPECT_TRUE(HasLine(list, {"2", "ZSTD", "40x9", "1", "1"})) << list;
  EXPECT_TRUE(HasLine(list, {"3", "ZSTD", "3x2", "1", "16"})) << list;

  const std::string back = dir_ + "/back.tif";
  EXPECT_TRUE(Contains(ok({"export", "1-3", "--out", back}), "(3 pages, TIFF"));
  const std::vector<DecodedPage> pages = decodeFile(back);
  ExpectSamePages(pages, decodeFile(job));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].header.resolution, 600);

  for (const char* compression : {"none", "deflate", "packbits"}) {
    ok({"export", "1", "--out", dir_ + "/page.tif", "--compression", compression});
    ExpectSamePages(decodeFile(dir_ + "/page.tif"), {decodeFile(job)[0]});
  }
  ok({"export", "1", "--separation", "3", "--out", dir_ + "/black.tif"});
  const DecodedPage black = decodeOne(dir_ + "/black.tif");
  EXPECT_EQ(black.header.separations, 1);
  const std::vector<DecodedPage> original = decodeFile(job);
  EXPECT_TRUE(std::equal(black.planes.begin(), black.planes.end(),
                         original[0].planes.begin() + 3 * 23 * 7));

  const auto g4 = quon({"export", "1", "--out", dir_ + "/x.tif", "--compression", "g4"});
  EXPECT_EQ(g4.exitCode, 2);
  EXPECT_TRUE(Contains(g4.err, "G4 compresses pages of 1 bit per sample, not 8")) << g4.err;
  EXPECT_FALSE(fs::exists(dir_ + "/x.tif"));

  quon_test::TiffPageSpec palette = gray;
  palette.bits = 8;
  palette.photometric = PHOTOMETRIC_PALETTE;
  palette.colormap.assign(3 * 256, 0);
  palette.data = Samples(6, 8);
  const std::string bad = dir_ + "/palette.tif";
  quon_test::WriteTiff(bad, {cmyk, palette});
  const auto refused = quon({"import", bad});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "cannot import " + bad +
                                        ", page 2: TIFF: photometric interpretation palette is "
                                        "not supported"))
      << refused.err;
  EXPECT_TRUE(Contains(ok({"ls"}), "3 bitmaps,"));
}

// An import that has stored the pages of its first input and waits on its second, a FIFO that
// no one writes. The fixture kills it at the end if the test did not reap it.
class StalledImportTest : public CommandTest {
 protected:
  void TearDown() override {
    process_.reset();
    CommandTest::TearDown();
  }

  // Starts quon (output into logPath()) without waiting for it.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    process_.emplace(
        argv, logPath(),
        std::map<std::string, std::string>{
            {"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}});
  }

  // Starts it (output into logPath()) and returns once the job's first three pages are stored.
  void startImport() {
    const std::string job = write("job.pam", JobStream());
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start({"import", job, fifo, "--store", store_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (BitmapFiles(store_) < before_ + 3 && std::chrono::steady_clock::now() < deadline) {
      if (const std::optional<int> status = process_->ended()) {
        FAIL() << "the import ended early with status " << *status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(BitmapFiles(store_), before_ + 3);
  }

  // Sends the signal to the command the test started and returns its exit status (128 + the
  // signal that ended it).
  int signalChild(int signal) {
    process_->signal(signal);
    const std::optional<int> status = process_->wait(std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << "the command did not end on signal " << signal;
    return status.value_or(-1);
  }

  std::string log() const {
    const auto output = kestrin::dovrel::quon::tool::ReadWholeFile(logPath(), 1 << 20);
    return std::string(output.begin(), output.end());
  }

  std::string logPath() const { return dir_ + "/import.log"; }

  int before_ = 0;  // bitmap files in the store before the import
  std::optional<kestrin::test::TestProcess> process_;
};

class InterruptTest : public StalledImportTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, AnInterruptedImportKeepsNothingAndLeavesNoSharedMemory) {
  ASSERT_NO_FATAL_FAILURE(startImport());
  const std::string name =
      kestrin::dovrel::quon::SharedBitmapMemory::segmentNameFor(runtime_, "rip1");
  ASSERT_FALSE(name.empty());
  const std::string segment = "/dev/shm" + name;
  EXPECT_TRUE(fs::exists(segment)) << segment;
  EXPECT_EQ(signalChild(GetParam()), 130);
  EXPECT_EQ(BitmapFiles(store_), 0);
  EXPECT_FALSE(fs::exists(segment));
  EXPECT_TRUE(Contains(log(), "quon import: interrupted; none of the job's pages were kept"));
  EXPECT_TRUE(Contains(ok({"verify"}), "0 bitmap files, 0 damaged"));
}

// A kill, which no process can answer, leaves the stored pages of the job on disk: listed as
// pages of a job that has not ended, and removed by the next start, which keeps every page of the
// jobs before.
TEST_F(StalledImportTest, TheNextStartRemovesWhatAKilledImportStored) {
  ok({"import", write("earlier.pam", Pam(2, 2, "GRAYSCALE", 1, Samples(4, 5)))});
  before_ = 1;
  ASSERT_NO_FATAL_FAILURE(startImport());
  ASSERT_EQ(signalChild(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(BitmapFiles(store_), 4);
  EXPECT_TRUE(
      HasLine(ok({"ls"}), {"note: bitmaps 2-4 are pages of a job that has not ended: its command "
                           "still runs, or was killed, and then the next start of a server on the "
                           "store removes them"}));

  const auto next = quon({"import", write("next.pam", Pam(3, 1, "GRAYSCALE", 1, Samples(3, 6)))});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_TRUE(HasLine(next.err, {"quon import: note: the 3 pages (bitmaps 2 to 4) of a job that "
                                 "did not end were removed"}))
      << next.err;
  const std::string listing = ok({"ls"});
  EXPECT_TRUE(Contains(listing, "2 bitmaps,")) << listing;
  EXPECT_FALSE(Contains(listing, "note:")) << listing;
  EXPECT_TRUE(fs::exists(store_ + "/0000000001.qbm"));
  EXPECT_FALSE(fs::exists(store_ + "/0000000002.qbm"));
  EXPECT_TRUE(Contains(ok({"verify"}), "2 bitmap files, 0 damaged, 0 stray"));
}

// The main job marks itself the same way: its pages, stored on several threads, go too.
TEST_F(StalledImportTest, TheNextStartRemovesWhatAKilledRunStored) {
  start({"run", "--pages", "5000", "--resolution", "20", "--store", store_});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (BitmapFiles(store_) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(signalChild(SIGKILL), 128 + SIGKILL) << "the run ended before the kill: " << log();
  ASSERT_GE(BitmapFiles(store_), 3);
  EXPECT_TRUE(Contains(ok({"ls"}), "note: bitmaps 1-")) << ok({"ls"});

  const auto next = quon({"run", "--pages", "1", "--resolution", "20"});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_TRUE(Contains(next.err, "quon run: note: the ")) << next.err;
  EXPECT_TRUE(Contains(next.err, " of a job that did not end were removed")) << next.err;
  EXPECT_EQ(BitmapFiles(store_), 1);
  EXPECT_TRUE(Contains(ok({"verify"}), "1 bitmap files, 0 damaged, 0 stray"));
}

// Both signals must lead to the same result. The names keep the signal numbers out of the test
// names.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param) { return param.param == SIGINT ? "Int" : "Term"; });

// quon print and a pipe from Ghostscript, against Ghostscript's own output. Skipped where
// Ghostscript is not installed (CI installs it).
class PrintTest : public CommandTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the possible skip, because TearDown runs for a skipped
    // test too.
    CommandTest::SetUp();
    if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  }
  // Ghostscript's rendering of a document into a file of the test's directory.
  std::vector<DecodedPage> rendered(const std::string& document, const char* device,
                                    const std::string& extra = "") {
    const std::string out = dir_ + "/reference.pam";
    // Rendered at 72 dpi, so one point is one pixel. The tests must print at 72 dpi as well, or
    // the pages would differ in size.
    const auto gs = kestrin::dovrel::quon::tool::RunChild(
        {"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", std::string("-sDEVICE=") + device,
         "-r72", "-sOutputFile=" + out, document},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(gs.exitCode, 0) << gs.err;
    (void)extra;
    // The pages are decoded into memory before returning, so a later call may overwrite
    // reference.pam without touching an earlier result.
    return decodeFile(out);
  }
};

TEST_F(PrintTest, PrintStoresEveryPageAsGhostscriptRendersIt) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(3));
  const std::string out = ok({"print", pdf, "--resolution", "72"});
  EXPECT_TRUE(Contains(out, "printed page 3 as bitmap 3 (144x72 CMYK at 72 dpi, 8 bits")) << out;
  EXPECT_TRUE(Contains(out, "printed " + pdf + ": 3 pages as one job (ids 1-3)")) << out;
  EXPECT_TRUE(Contains(out, "pages/s")) << out;
  ok({"export", "1-3", "--out", dir_ + "/back.pam"});
  const std::vector<DecodedPage> reference = rendered(pdf, "pamcmyk32");
  ExpectSamePages(decodeFile(dir_ + "/back.pam"), reference);
  // The pages are not blank: each holds ink of its own.
  ASSERT_EQ(reference.size(), 3u);
  // If two pages were alike, a job that stored one of them twice or in the wrong order would still
  // pass the comparison above.
  EXPECT_NE(reference[0].planes, reference[1].planes);

  // Halftoned: 1 bit per sample in the store, Ghostscript's samples 0 and 255 coming out.
  const std::string halftoned =
      ok({"print", pdf, "--resolution", "72", "--bits", "1", "--pages", "2-3", "--threads", "1"});
  // The page number counts within the job, not the document: pages 2 and 3 of the document become
  // job pages 1 and 2, stored as bitmaps 4 and 5. Hence the comparison with screened[1] and
  // screened[2] below.
  EXPECT_TRUE(Contains(halftoned, "printed page 2 as bitmap 5 (144x72 CMYK at 72 dpi, 1 bits"))
      << halftoned;
  ok({"export", "4-5", "--out", dir_ + "/halftoned.pam"});
  const std::vector<DecodedPage> screened = rendered(pdf, "pamcmyk4");
  ExpectSamePages(decodeFile(dir_ + "/halftoned.pam"), {screened[1], screened[2]});
  EXPECT_TRUE(HasLine(ok({"ls"}), {"5", "ZSTD", "144x72", "4", "1", "72"}));
}

TEST_F(PrintTest, AJobPipedFromGhostscriptIsStoredWhole) {
  const std::string ps = write("doc.ps", quon_test::MakePostScript(4));
  const auto piped = shell(
      "gs -q -dSAFER -sDEVICE=pamcmyk32 -r72 -o - doc.ps | \"$QUON\" import - "
      "--store \"$STORE\"");
  // The exit status of a pipeline is that of its last command, so this checks quon; a Ghostscript
  // that stopped early would show in the page count instead.
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_TRUE(Contains(piped.out, "imported 4 pages as one job (ids 1-4)")) << piped.out;
  ok({"export", "1-4", "--out", dir_ + "/back.pam"});
  ExpectSamePages(decodeFile(dir_ + "/back.pam"), rendered(ps, "pamcmyk32"));
}

TEST_F(PrintTest, AFailingRipKeepsNothingAndSaysWhy) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(2));
  const std::string broken = write("broken.ps",
                                   "%!PS\n<< /PageSize [144 72] >> setpagedevice\n"
                                   "showpage\n/nosuchoperator 1 2 nosuch\n");
  // The document completes one page with showpage before the undefined operator stops it. A raster
  // page may thus already have arrived when Ghostscript fails, and it must not stay in the store.
  const auto failed = quon({"print", broken, "--resolution", "72"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(Contains(failed.err, "quon print: Ghostscript failed on " + broken +
                                       " (exit status 1)\nGhostscript said: Error: /undefined"))
      << failed.err;
  EXPECT_TRUE(Contains(failed.err, "nothing was stored")) << failed.err;

  // A gs that writes garbage after a good page.
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  // The script writes a complete 1x1 CMYK page, whose raster is the four bytes abcd, and then text
  // where the next header should be. It exits without an error, so the fault can be found only in
  // the raster, as page 2.
  std::ofstream(bin + "/gs") << "#!/bin/sh\nprintf 'P7\\nWIDTH 1\\nHEIGHT 1\\nDEPTH 4\\nMAXVAL "
                                "255\\nTUPLTYPE CMYK\\nENDHDR\\nabcd'\nprintf 'garbage'\n";
  fs::permissions(bin + "/gs", fs::perms::owner_all);
  // PATH holds only this directory, so the script is the gs that is found. It still runs there,
  // because it names its shell by full path and printf is built into the shell.
  const auto garbage = quon({"print", pdf}, {{"PATH", bin}});
  EXPECT_EQ(garbage.exitCode, 1);
  EXPECT_TRUE(
      Contains(garbage.err, "quon print: " + pdf +
                                ", page 2: not a PNG, PBM, PGM, PPM, PAM or TIFF image (unknown "
                                "signature) (in the raster Ghostscript wrote)"))
      << garbage.err;

  // The directory named here is never created, so no gs can be found, and the message has to tell
  // the user what to install.
  const auto missing = quon({"print", pdf}, {{"PATH", dir_ + "/empty"}});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(Contains(missing.err, "install the Debian package ghostscript")) << missing.err;

  const auto notDocument = quon({"print", write("notes.txt", "hello")});
  EXPECT_EQ(notDocument.exitCode, 1);
  EXPECT_TRUE(Contains(notDocument.err, "is not a PDF or PostScript document")) << notDocument.err;
  // A value that is not a page list is a usage error, exit code 2, unlike the failures above,
  // which return 1.
  const auto badPages = quon({"print", pdf, "--pages", "1;rm -rf /"});
  EXPECT_EQ(badPages.exitCode, 2);
  EXPECT_TRUE(Contains(badPages.err, "is not a page list")) << badPages.err;
  // One count at the end covers all the commands of this test, including the two that had a good
  // page before the failure.
  EXPECT_EQ(BitmapFiles(store_), 0);
}

}  // namespace
