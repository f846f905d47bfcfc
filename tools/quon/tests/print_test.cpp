// quon print's answers where Ghostscript has something to say (page lists outside the document,
// damaged files), and its 1-bit pages against Ghostscript's own packed halftone, bit for bit, up
// to plates at 2400 dpi. Skipped where Ghostscript is not installed (CI installs it).

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command_fixture.h"
#include "documents.h"
#include "files/read_file.h"
#include "process/child_process.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::image::DecodedPage;
using quon_test::CommandTest;
using quon_test::Contains;

int BitmapFiles(const std::string& store) {
  int files = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(store, error)) {
    files += entry.path().extension() == ".qbm";
  }
  return files;
}

class PrintDocumentTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  }
};

// A PDF cut short before its catalog, as a transfer that broke off leaves it: the objects after
// the catalog, which is missing, and no cross-reference table.
std::string TruncatedPdf() {
  const std::string pdf = quon_test::MakePdf(3);
  return "%PDF-1.4\n" + pdf.substr(pdf.find("2 0 obj"), 600);
}

// A PostScript document whose fourth page uses an operator that does not exist.
std::string FailingPostScript() {
  return quon_test::MakePostScript(3) + "/nosuchoperator 1 2 nosuch showpage\n";
}

struct Reason {
  const char* name;
  const char* document;  // "pdf7": 7 pages; "ps4": PostScript of 4 pages; "truncated"; "failing"
  std::vector<std::string> flags;
  int exitCode;
  std::vector<std::string> said;     // in the error output, in order
  std::vector<std::string> notSaid;  // nowhere in it
};

class PrintReasonTest : public PrintDocumentTest, public ::testing::WithParamInterface<Reason> {};

TEST_P(PrintReasonTest, SaysWhyAndKeepsNothing) {
  const Reason& reason = GetParam();
  const std::string kind = reason.document;
  const std::string text = kind == "pdf7"        ? quon_test::MakePdf(7)
                           : kind == "ps4"       ? quon_test::MakePostScript(4)
                           : kind == "truncated" ? TruncatedPdf()
                                                 : FailingPostScript();
  const std::string path =
      write("doc." + std::string(kind == "ps4" || kind == "failing" ? "ps" : "pdf"), text);
  std::vector<std::string> args = {"print", path, "--resolution", "36"};
  args.insert(args.end(), reason.flags.begin(), reason.flags.end());
  const auto result = quon(args);
  EXPECT_EQ(result.exitCode, reason.exitCode) << result.err << result.out;
  std::size_t at = 0;
  for (const std::string& part : reason.said) {
    at = result.err.find(part, at);
    EXPECT_NE(at, std::string::npos) << "no '" << part << "' in order in:\n" << result.err;
    if (at == std::string::npos) break;
  }
  for (const std::string& part : reason.notSaid) {
    EXPECT_FALSE(Contains(result.err, part)) << result.err;
  }
  EXPECT_LT(result.err.size(), 2000u) << result.err;
  EXPECT_EQ(BitmapFiles(store_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintReasonTest,
    ::testing::Values(
        Reason{"RangeBeyondTheLastPage",
               "pdf7",
               {"--pages", "50-"},
               1,
               {"quon print: --pages 50-: ", "doc.pdf has 7 pages; nothing was stored"},
               {}},
        Reason{"PageBeyondTheLastPage",
               "pdf7",
               {"--pages", "2,9", "--bits", "1"},
               1,
               {"--pages 2,9: ", "doc.pdf has 7 pages"},
               {}},
        Reason{"RangeBackwards",
               "pdf7",
               {"--pages", "3-1"},
               2,
               {"--pages: '3-1' runs backwards (3-1): pages are printed in increasing order"},
               {}},
        Reason{"PagesOutOfOrder",
               "pdf7",
               {"--pages", "3,1"},
               2,
               {"--pages: '3,1' is not in increasing order (page 1 comes after pages up to 3)"},
               {}},
        Reason{"TruncatedPdf",
               "truncated",
               {},
               1,
               {"Ghostscript rendered no page of ",
                "Ghostscript said: Catalog dictionary not "
                "located in file, unable to proceed",
                "nothing was stored"},
               {"No pages will be processed"}},
        Reason{"TruncatedPdfWithPages",
               "truncated",
               {"--pages", "1"},
               1,
               {"Ghostscript finds no page in ", "Catalog dictionary not located"},
               {"No pages will be processed"}},
        Reason{
            "PostScriptShorterThanTheList",
            "ps4",
            {"--pages", "2,9"},
            1,
            {"--pages 2,9 names 2 pages, and Ghostscript rendered 1: ", "doc.ps has fewer pages"},
            {}},
        Reason{"PostScriptRangeAfterItsEnd",
               "ps4",
               {"--pages", "9-", "--bits", "1"},
               1,
               {"Ghostscript rendered no page of ", "(--pages 9- lies beyond its last page?)"},
               {}},
        Reason{"PostScriptError",
               "failing",
               {},
               1,
               {"Ghostscript failed on ",
                " (exit status 1)\nGhostscript said: Error: /undefined "
                "in nosuch"},
               {"Operand stack", "Execution stack"}}),
    [](const auto& param) { return std::string(param.param.name); });

// The samples of a decoded page, whatever its depth: 0 or 1 for each pixel of each ink.
int Bit(const DecodedPage& page, int separation, int x, int y) {
  const std::uint8_t* row = page.planes.data() + (static_cast<std::size_t>(separation) *
                                                      static_cast<std::size_t>(page.header.height) +
                                                  static_cast<std::size_t>(y)) *
                                                     page.header.bytesPerLine();
  if (page.header.bitsPerSample == 1) return (row[x / 8] >> (7 - x % 8)) & 1;
  return row[x] != 0;
}

class HalftoneTest : public PrintDocumentTest {
 protected:
  // Prints the document with --bits 1, exports the job as TIFF, and compares every page, bit for
  // bit, with Ghostscript's own bitcmyk raster of it, read pixel by pixel as the device packs
  // them (four inks a pixel, two pixels a byte, rows padded to a byte); the raster holds the
  // pages and nothing more. Returns the pages' sizes.
  std::vector<std::pair<int, int>> expectGhostscriptsHalftone(const std::string& document,
                                                              int resolution,
                                                              const std::vector<std::string>& flags,
                                                              const std::string& shmSize = "64M") {
    std::vector<std::string> args = {"print", document,       "--bits",
                                     "1",     "--resolution", std::to_string(resolution)};
    args.insert(args.end(), flags.begin(), flags.end());
    const auto printed = quon(args, {{"QUON_SHM_SIZE", shmSize}});
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    const std::string tiff = dir_ + "/job.tif";
    const auto exported = quon({"export", "1-" + std::to_string(BitmapFiles(store_)), "--out", tiff,
                                "--layout", "composite"},
                               {{"QUON_SHM_SIZE", shmSize}});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    const std::vector<DecodedPage> pages = decodeFile(tiff);
    fs::remove(tiff);

    const std::string raster = dir_ + "/reference.bin";
    std::vector<std::string> gs = {"/usr/bin/gs",
                                   "-q",
                                   "-dSAFER",
                                   "-dBATCH",
                                   "-dNOPAUSE",
                                   "-sDEVICE=bitcmyk",
                                   "-r" + std::to_string(resolution),
                                   "-sOutputFile=" + raster};
    for (std::size_t i = 0; i + 1 < flags.size(); ++i) {
      if (flags[i] == "--pages") gs.push_back("-sPageList=" + flags[i + 1]);
    }
    gs.push_back(document);
    const auto rendered = kestrin::dovrel::quon::tool::RunChild(gs, {}, std::chrono::seconds(600));
    EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
    const std::vector<std::uint8_t> bits =
        kestrin::dovrel::quon::tool::ReadWholeFile(raster, std::int64_t{1} << 32);
    fs::remove(raster);

    std::vector<std::pair<int, int>> sizes;
    std::size_t at = 0;
    for (const DecodedPage& page : pages) {
      const int width = page.header.width, height = page.header.height;
      sizes.emplace_back(width, height);
      EXPECT_EQ(page.header.separations, 4);
      EXPECT_EQ(page.header.bitsPerSample, 1);
      const std::size_t row = (static_cast<std::size_t>(width) * 4 + 7) / 8;
      if (bits.size() < at + row * static_cast<std::size_t>(height)) {
        ADD_FAILURE() << "Ghostscript's raster ends before page " << sizes.size();
        return sizes;
      }
      std::int64_t differ = 0;
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* packed = bits.data() + at + row * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
          for (int ink = 0; ink < 4; ++ink) {
            const int bit = 4 * x + ink;
            differ += ((packed[bit / 8] >> (7 - bit % 8)) & 1) != Bit(page, ink, x, y);
          }
        }
      }
      EXPECT_EQ(differ, 0) << "page " << sizes.size() << " (" << width << "x" << height << ")";
      at += row * static_cast<std::size_t>(height);
    }
    EXPECT_EQ(at, bits.size()) << "Ghostscript rendered more than the job holds";
    return sizes;
  }
};

// Pages of odd sizes (rows that end inside a byte of each plate) and tints that the screen breaks
// into dots, at the resolution of a plate setter.
std::string Tints(const std::vector<std::pair<double, double>>& sizes) {
  std::string ps = "%!PS\n";
  int n = 0;
  for (const auto& [width, height] : sizes) {
    ++n;
    ps += "<< /PageSize [" + std::to_string(width) + " " + std::to_string(height) +
          "] >> setpagedevice\n"
          "0 1 9 { /i exch def i 10 div 0.3 i mul 10 div 0." +
          std::to_string(n) + " 0.5 i 20 div sub setcmykcolor i " + std::to_string(width / 10) +
          " mul 0 " + std::to_string(width / 10) + " " + std::to_string(height) +
          " rectfill } for\n"
          "0 0 0 1 setcmykcolor /Helvetica findfont 6 scalefont setfont 2 2 moveto (Plate " +
          std::to_string(n) + ") show showpage\n";
  }
  return ps;
}

TEST_F(HalftoneTest, OneBitPagesAreGhostscriptsOwnHalftoneBitForBit) {
  const std::string ps = write("plates.ps", Tints({{36.1, 20.3}, {20.9, 30.05}, {30, 12}}));
  const auto sizes = expectGhostscriptsHalftone(ps, 2400, {});
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], std::make_pair(1203, 677));
  EXPECT_EQ(sizes[1], std::make_pair(697, 1002));
}

// A PostScript document's pages left out by the list are still drawn, and their sizes said: the
// job keeps the sizes of the pages the device wrote.
TEST_F(HalftoneTest, APageListKeepsThePagesAndTheirSizes) {
  const std::string ps =
      write("plates.ps", Tints({{20, 10}, {21, 11}, {22, 12}, {23, 13}, {24, 14}}));
  const auto sizes = expectGhostscriptsHalftone(ps, 300, {"--pages", "2,4-"});
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0].first, 88);   // 21 pt at 300 dpi
  EXPECT_EQ(sizes[2].first, 100);  // 24 pt
}

TEST_F(HalftoneTest, APdfPageListAtOneBit) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(5));
  EXPECT_EQ(expectGhostscriptsHalftone(pdf, 300, {"--pages", "1,3-4"}).size(), 3u);
}

// A plate of A4 at 2400 dpi: 4 plates of 19843 x 28063 pixels, 278 MB at 1 bit, more than a page
// may take at 8 bits per sample. About a minute and 2 GB of memory: run with
// --gtest_also_run_disabled_tests (bench/jobs/plate_2400.sh does).
TEST_F(HalftoneTest, DISABLED_AnA4PlateAt2400DpiIsStoredAndExportedExact) {
  const std::string ps = write("a4.ps", Tints({{595, 842}}));
  const auto sizes = expectGhostscriptsHalftone(ps, 2400, {}, "1G");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], std::make_pair(19833, 28067));
}

}  // namespace
