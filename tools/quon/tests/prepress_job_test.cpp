// Jobs as a prepress user brings them to quon import and quon print: the one depth a job is stored
// at, pages without a resolution, pages of more than four inks, and the page sizes that fit.

#include <tiffio.h>
#include <unistd.h>

#include <sstream>

#include "command_fixture.h"
#include "tiff_fixture.h"

namespace {

using kestrin::dovrel::quon::image::DecodedPage;
using quon_test::CommandTest;
using quon_test::Contains;

// A PAM image of 8-bit samples (16-bit when maxval says so), pixels interleaved.
std::string Pam(int width, int height, const std::string& tupleType, int depth,
                const std::vector<std::uint8_t>& samples, int maxval = 255) {
  return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
         std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tupleType +
         "\nENDHDR\n" + std::string(samples.begin(), samples.end());
}

// Samples of every value, different for each seed; `bilevel` keeps only 0 and 255.
std::vector<std::uint8_t> Samples(std::size_t count, int seed, bool bilevel = false) {
  std::vector<std::uint8_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint8_t>(i * 29 + static_cast<std::size_t>(seed) * 7);
    samples[i] = bilevel ? (value & 4 ? 255 : 0) : value;
  }
  return samples;
}

// The page kinds of a job.
std::string Contone() { return Pam(6, 4, "CMYK", 4, Samples(96, 1)); }
std::string Halftoned() { return Pam(9, 3, "CMYK", 4, Samples(108, 2, true)); }
std::string Solid() {  // 100 % cyan: bilevel, as a solid or blank page of a contone job is
  std::vector<std::uint8_t> cyan(7 * 5 * 4, 0);
  for (std::size_t i = 0; i < cyan.size(); i += 4) cyan[i] = 255;
  return Pam(7, 5, "CMYK", 4, cyan);
}
std::string Bitmap() { return std::string("P4\n10 3\n") + "\xa5\x40\x0f\xc0\xff\xc0"; }  // 1-bit
std::string Gray16() { return Pam(5, 2, "GRAYSCALE", 1, Samples(20, 3), 65535); }

// Sample x of a line of `bits`-bit samples (16-bit most significant byte first), scaled to 16
// bits: a bilevel page compares equal at any depth.
std::uint32_t Scaled(const DecodedPage& page, int s, int y, int x) {
  const int bits = page.header.bitsPerSample;
  const std::uint8_t* line =
      page.planes.data() +
      (static_cast<std::size_t>(s) * page.header.height + static_cast<std::size_t>(y)) *
          page.header.bytesPerLine();
  std::uint32_t value;
  if (bits == 16) {
    value = static_cast<std::uint32_t>(line[2 * x] << 8 | line[2 * x + 1]);
  } else if (bits == 8) {
    value = line[x];
  } else {
    const int bit = x * bits;
    value = (line[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
  }
  return value * 65535 / ((1u << bits) - 1);
}

void ExpectSameInk(const std::vector<DecodedPage>& actual, const std::vector<DecodedPage>& given) {
  ASSERT_EQ(actual.size(), given.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& a = actual[i].header;
    ASSERT_EQ(a.width, given[i].header.width) << "page " << i + 1;
    ASSERT_EQ(a.height, given[i].header.height) << "page " << i + 1;
    ASSERT_EQ(a.separations, given[i].header.separations) << "page " << i + 1;
    int differ = 0;
    for (int s = 0; s < a.separations; ++s) {
      for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
          differ += Scaled(actual[i], s, y, x) != Scaled(given[i], s, y, x);
        }
      }
    }
    EXPECT_EQ(differ, 0) << "page " << i + 1;
  }
}

// The pages of an import's or a print's report in the job's order: bitmap id and bits as stored.
struct Imported {
  int bitmapId;
  int bits;
};
// From "imported ... page 2 as bitmap 3 (9x3 CMYK, 4 separations x 8 bits, ...)" and "printed
// page 2 as bitmap 3 (144x72 CMYK at 72 dpi, 8 bits, ...)".
std::vector<Imported> ImportedPages(const std::string& out) {
  std::vector<Imported> pages;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(" as bitmap ");
    const std::size_t bits = line.find(" bits", at);
    if (at == std::string::npos || bits == std::string::npos) continue;
    const std::size_t number = line.rfind(' ', bits - 1) + 1;
    pages.push_back({std::stoi(line.substr(at + 11)), std::stoi(line.substr(number))});
  }
  return pages;
}

// One depth for a whole job: its pages as one stream and as separate inputs read at once.
struct DepthCase {
  const char* name;
  std::vector<std::string> pages;
  std::vector<int> bits;  // every page's, as stored
};

class JobDepthTest : public CommandTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(JobDepthTest, AutoStoresEveryPageOfAJobAtOneDepth) {
  const DepthCase& c = GetParam();
  std::string stream;
  std::vector<std::string> inputs;
  std::vector<DecodedPage> given;
  for (std::size_t i = 0; i < c.pages.size(); ++i) {
    stream += c.pages[i];
    inputs.push_back(write("page" + std::to_string(i + 1), c.pages[i]));
    given.push_back(decodeOne(inputs.back()));
  }
  struct Run {
    std::vector<std::string> inputs;
    const char* threads;
  };
  const std::string job = write("job", stream);
  const Run runs[] = {{{job}, "1"}, {{job}, "3"}, {inputs, "4"}};
  for (const Run& run : runs) {
    const std::string what =
        std::to_string(run.inputs.size()) + " inputs, " + run.threads + " threads";
    const std::string store =
        dir_ + "/store-" + std::to_string(run.inputs.size()) + "-" + run.threads;
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), run.inputs.begin(), run.inputs.end());
    args.insert(args.end(), {"--threads", run.threads, "--store", store});
    const std::string out = ok(args);
    const std::vector<Imported> pages = ImportedPages(out);
    ASSERT_EQ(pages.size(), c.pages.size()) << what << "\n" << out;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].bits, c.bits[i]) << what << ", page " << i + 1 << "\n" << out;
      if (i > 0) {
        EXPECT_GT(pages[i].bitmapId, pages[i - 1].bitmapId) << what << "\n" << out;
      }
      ids.push_back(std::to_string(pages[i].bitmapId));
    }
    // Only the job's pages are left: those stored at 1 bit first are gone.
    EXPECT_TRUE(Contains(ok({"ls", "--store", store}), std::to_string(pages.size()) + " bitmaps,"))
        << what;
    // Their TIFF is of one depth, and holds the ink the inputs gave.
    std::vector<std::string> exportArgs = {"export"};
    exportArgs.insert(exportArgs.end(), ids.begin(), ids.end());
    exportArgs.insert(exportArgs.end(),
                      {"--out", dir_ + "/job.tif", "--layout", "composite", "--store", store});
    ok(exportArgs);
    const std::vector<DecodedPage> back = decodeFile(dir_ + "/job.tif");
    ASSERT_EQ(back.size(), c.pages.size()) << what;
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].header.bitsPerSample, c.bits[i]) << what << ", page " << i + 1;
    }
    ExpectSameInk(back, given);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Import, JobDepthTest,
    ::testing::Values(
        DepthCase{"ASolidPageInAContoneJob", {Contone(), Solid(), Halftoned()}, {8, 8, 8}},
        DepthCase{"BilevelPagesBeforeTheFirstContoneOne",
                  {Halftoned(), Bitmap(), Solid(), Contone()},
                  {8, 8, 8, 8}},
        DepthCase{"A16BitPageKeepsItsDepth", {Bitmap(), Halftoned(), Gray16()}, {8, 8, 16}},
        DepthCase{"EveryPageBilevel", {Halftoned(), Bitmap(), Solid()}, {1, 1, 1}}),
    [](const auto& param) { return std::string(param.param.name); });

// quon print and the same raster piped into quon import store a document with a solid page
// alike: every page at 8 bits.
TEST_F(CommandTest, PrintAndImportStoreAJobWithASolidPageAtOneDepth) {
  if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  write("doc.ps",
        "%!PS\n<< /PageSize [144 72] >> setpagedevice\n"
        "0.2 0.4 0.3 0.1 setcmykcolor 10 10 60 30 rectfill showpage\n"
        "1 0 0 0 setcmykcolor 10 10 60 30 rectfill showpage\n");
  const std::string printed = ok({"print", dir_ + "/doc.ps", "--resolution", "72"});
  const auto piped = shell(
      "gs -q -dSAFER -sDEVICE=pamcmyk32 -r72 -o - doc.ps | \"$QUON\" import - --resolution 72 "
      "--store \"$STORE\"");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  for (const std::string& out : {printed, piped.out}) {
    const std::vector<Imported> pages = ImportedPages(out);
    ASSERT_EQ(pages.size(), 2u) << out;
    EXPECT_EQ(pages[1].bits, 8) << out;
  }
  ok({"export", "1-2", "--out", dir_ + "/printed.tif"});
  ok({"export", "3-4", "--out", dir_ + "/imported.tif"});
  const std::vector<DecodedPage> a = decodeFile(dir_ + "/printed.tif");
  const std::vector<DecodedPage> b = decodeFile(dir_ + "/imported.tif");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].header.bitsPerSample, 8);
    EXPECT_EQ(a[i].planes, b[i].planes) << "page " << i + 1;
  }
}

// A job from a pipe carries no resolution: import and export say so, and --resolution gives one
// that the TIFF and PNG then carry.
struct ResolutionCase {
  const char* name;
  std::vector<std::string> importFlags;
  int resolution;  // as the files carry it; 0: none, and warned
};

class ResolutionTest : public CommandTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(ResolutionTest, APageWithoutAResolutionIsSaidAtImportAndExport) {
  if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  const ResolutionCase& c = GetParam();
  write("doc.ps",
        "%!PS\n<< /PageSize [144 72] >> setpagedevice\n"
        "0.2 0.4 0.3 0.1 setcmykcolor 10 10 60 30 rectfill showpage\n"
        "0 0 0 1 setcmykcolor 20 20 30 30 rectfill showpage\n");
  std::string flags;
  for (const std::string& flag : c.importFlags) flags += " " + flag;
  const auto imported =
      shell("gs -q -dSAFER -sDEVICE=pamcmyk32 -r72 -o - doc.ps | \"$QUON\" import -" + flags +
            " --store \"$STORE\"");
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  const bool warned = c.resolution == 0;
  EXPECT_EQ(Contains(imported.err,
                     "quon import: warning: standard input, pages 1-2: no "
                     "resolution: give --resolution"),
            warned)
      << imported.err;

  const auto tiff = quon({"export", "1-2", "--out", dir_ + "/job.tif"});
  ASSERT_EQ(tiff.exitCode, 0) << tiff.err;
  EXPECT_EQ(Contains(tiff.err, "quon export: warning: bitmaps 1-2 have no resolution: " + dir_ +
                                   "/job.tif carries none"),
            warned)
      << tiff.err;
  for (const DecodedPage& page : decodeFile(dir_ + "/job.tif")) {
    EXPECT_EQ(page.header.resolution, c.resolution);
  }
  const auto png = quon({"export", "2", "--out", dir_ + "/page.png"});
  ASSERT_EQ(png.exitCode, 0) << png.err;
  EXPECT_EQ(Contains(png.err, "bitmap 2 has no resolution"), warned) << png.err;
  EXPECT_EQ(decodeOne(dir_ + "/page.png").header.resolution, c.resolution);
  // A thumbnail carries its page's, scaled.
  const auto thumbnail = quon({"export", "1", "--thumbnail", "0", "--out", dir_ + "/thumb.tif"});
  ASSERT_EQ(thumbnail.exitCode, 0) << thumbnail.err;
  EXPECT_EQ(Contains(thumbnail.err, "thumbnail 0 of bitmap 1 has no resolution"), warned)
      << thumbnail.err;
  const DecodedPage thumb = decodeOne(dir_ + "/thumb.tif");
  EXPECT_EQ(thumb.header.resolution, warned ? 0 : (72 * thumb.header.width + 72) / 144);
  // A PAM has no place for one: nothing to say.
  const auto pam = quon({"export", "1-2", "--out", dir_ + "/job.pam"});
  EXPECT_EQ(pam.err, "");
}

INSTANTIATE_TEST_SUITE_P(Pipe, ResolutionTest,
                         ::testing::Values(ResolutionCase{"WithoutResolution", {}, 0},
                                           ResolutionCase{
                                               "WithResolution", {"--resolution", "72"}, 72}),
                         [](const auto& param) { return std::string(param.param.name); });

// Pages of five to eight inks, from TIFF (InkSet multi-ink, NumberOfInks) and PAM, come out of the
// store with every sample as it went in: as PAM, as a composite TIFF and as plates.
TEST_F(CommandTest, PagesOfMoreInksRoundTripExactly) {
  quon_test::TiffPageSpec five;
  five.width = 13;
  five.height = 5;
  five.samples = 5;
  five.compression = COMPRESSION_LZW;
  five.numberOfInks = true;
  five.resolution = 300;
  five.data = Samples(13 * 5 * 5, 4);
  quon_test::TiffPageSpec sixteen = five;
  sixteen.samples = 6;
  sixteen.bits = 16;
  sixteen.numberOfInks = false;  // InkSet multi-ink alone
  sixteen.data = Samples(13 * 5 * 6 * 2, 5);
  quon_test::WriteTiff(dir_ + "/inks.tif", {five, sixteen});
  const std::string pam = write("inks.pam", Pam(11, 4, "CMYKOG", 6, Samples(11 * 4 * 6, 6)) +
                                                Pam(3, 3, "DEVICEN", 7, Samples(3 * 3 * 7, 7)) +
                                                Pam(4, 2, "DEVICEN", 2, Samples(4 * 2 * 2, 8)));
  const std::string out = ok({"import", dir_ + "/inks.tif", pam, "--bits", "8"});
  EXPECT_TRUE(Contains(out, "page 1 as bitmap 1 (13x5 inks, 5 separations x 8 bits")) << out;
  EXPECT_TRUE(Contains(out, "page 2 as bitmap 2 (13x5 inks, 6 separations x 16 bits")) << out;
  EXPECT_TRUE(Contains(out, "page 1 as bitmap 3 (11x4 inks, 6 separations x 8 bits")) << out;
  std::vector<DecodedPage> given = decodeFile(dir_ + "/inks.tif");
  for (DecodedPage& page : decodeFile(pam)) given.push_back(std::move(page));

  const auto expectSame = [&given](const std::vector<DecodedPage>& back, const std::string& what) {
    ASSERT_EQ(back.size(), given.size()) << what;
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].header.separations, given[i].header.separations) << what << " " << i;
      EXPECT_EQ(back[i].header.bitsPerSample, given[i].header.bitsPerSample) << what << " " << i;
      EXPECT_TRUE(back[i].planes == given[i].planes) << what << ", page " << i + 1 << " differs";
    }
  };
  ok({"export", "1-5", "--out", dir_ + "/back.pam"});
  expectSame(decodeFile(dir_ + "/back.pam"), "PAM");
  ok({"export", "1-5", "--out", dir_ + "/back.tif", "--layout", "composite"});
  expectSame(decodeFile(dir_ + "/back.tif"), "composite TIFF");
  // Plates by default: one gray image per ink, in order.
  EXPECT_TRUE(Contains(ok({"export", "1-5", "--out", dir_ + "/plates.tif"}),
                       "(5 pages as 26 plates, TIFF lzw)"));
  const std::vector<DecodedPage> plates = decodeFile(dir_ + "/plates.tif");
  ASSERT_EQ(plates.size(), 26u);
  std::size_t plate = 0;
  for (const DecodedPage& page : given) {
    const std::size_t bytes =
        page.planes.size() / static_cast<std::size_t>(page.header.separations);
    for (int s = 0; s < page.header.separations; ++s, ++plate) {
      EXPECT_EQ(plates[plate].header.separations, 1);
      EXPECT_TRUE(std::equal(plates[plate].planes.begin(), plates[plate].planes.end(),
                             page.planes.begin() + static_cast<std::ptrdiff_t>(s * bytes)))
          << "plate " << plate;
    }
  }
}

// A plate names its ink, also when it is one separation chosen; G4, which compresses one
// separation per image, takes no composite of four.
TEST_F(CommandTest, PlatesNameTheirInks) {
  ok({"import", write("halftoned.pam", Halftoned()), "--resolution", "600"});
  const struct {
    std::vector<std::string> flags;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"page 1, Cyan", "page 1, Magenta", "page 1, Yellow", "page 1, Black"}},
      {{"--separation", "1"}, {"page 1, Magenta"}},
      {{"--separation", "3", "--compression", "packbits"}, {"page 1, Black"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"export", "1", "--out", dir_ + "/plates.tif"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ok(args);
    TIFF* tif = TIFFOpen((dir_ + "/plates.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<std::string> names;
    do {
      const char* name = nullptr;
      const char* ink = nullptr;
      std::uint16_t bits = 0;
      TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
      EXPECT_EQ(bits, 1);
      if (TIFFGetField(tif, TIFFTAG_PAGENAME, &name) == 1) names.push_back(name);
      ASSERT_EQ(TIFFGetField(tif, TIFFTAG_INKNAMES, &ink), 1);
      EXPECT_TRUE(names.empty() || names.back().ends_with(ink)) << ink;
    } while (TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    EXPECT_EQ(names, c.names);
  }
  const auto g4 = quon(
      {"export", "1", "--out", dir_ + "/x.tif", "--layout", "composite", "--compression", "g4"});
  EXPECT_EQ(g4.exitCode, 2);
  EXPECT_TRUE(Contains(g4.err,
                       "--compression g4 compresses images of one separation, not 4: "
                       "give --layout plates"))
      << g4.err;
}

// What --help says fits a page's window is what print and import let through: 600 dpi contone
// and 1200 dpi at 1 bit on Letter; 1200 dpi contone is refused with the size the help gives.
struct FitCase {
  const char* name;
  const char* command;   // print: a PostScript page of this size; import: 1-bit plates of it
  const char* pageSize;  // in points
  std::vector<std::string> flags;
  const char* needs;  // the help's figure for the page
  bool fits;
};

class PageFitTest : public CommandTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(PageFitTest, TheHelpSaysWhatFits) {
  if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  const FitCase& c = GetParam();
  for (const char* command : {"print", "import", "run"}) {
    const std::string help = ok({command, "--help"});
    EXPECT_TRUE(Contains(help, "that the server lends to a unit's pages, a fixed limit whatever"))
        << command;
    EXPECT_TRUE(Contains(help, c.needs)) << command << " says nothing of " << c.needs;
    EXPECT_TRUE(Contains(help, "600 dpi contone and 1200 dpi at 1 bit fit")) << command;
  }
  std::string input;
  if (std::string(c.command) == "print") {
    input = write("doc.ps", std::string("%!PS\n<< /PageSize [") + c.pageSize +
                                "] >> setpagedevice\n0 0 0 1 setcmykcolor 72 72 100 100 rectfill "
                                "showpage\n");
  } else {
    // A halftoned Letter page at 1200 dpi as a platesetter takes it: four 1-bit G4 planes.
    quon_test::TiffPageSpec plates;
    plates.width = 10200;
    plates.height = 13200;
    plates.bits = 1;
    plates.planar = true;
    plates.compression = COMPRESSION_CCITTFAX4;
    plates.rowsPerStrip = 13200;
    plates.data.assign(quon_test::RowBytesOf(plates, true) * 13200 * 4, 0);
    for (std::size_t i = 0; i < plates.data.size(); i += 4099) plates.data[i] = 0x3c;
    input = dir_ + "/plates.tif";
    quon_test::WriteTiff(input, {plates});
  }
  std::vector<std::string> args = {c.command, input, "--shm-size", "192M"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  const auto result = quon(args);
  EXPECT_EQ(result.exitCode, c.fits ? 0 : 1) << result.err;
  if (!c.fits) {
    EXPECT_TRUE(Contains(result.err, std::string("needs ") + c.needs +
                                         " of shared memory, more than the 512.0 MiB that the "
                                         "server lends to a unit's pages"))
        << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PageFitTest,
    ::testing::Values(
        FitCase{"Letter600Contone", "print", "612 792", {"--resolution", "600"}, "128.4 MiB", true},
        FitCase{
            "Letter1200Bilevel", "import", "612 792", {"--resolution", "1200"}, "64.2 MiB", true},
        FitCase{
            "Letter1200Contone", "print", "612 792", {"--resolution", "1200"}, "513.6 MiB", false},
        FitCase{"A41200Contone",
                "print",
                "595.276 841.89",
                {"--resolution", "1200"},
                "531.0 MiB",
                false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
