// The TIFF files of quon export opened by readers that are not quon's: libtiff's tiff2pdf,
// netpbm's tifftopnm and PIL, on pages that quon print renders with Ghostscript and on images the
// test makes. Each kind of page is opened by at least two of them, and the samples they read are
// compared with the page in the store. Skipped where a reader is not installed (CI installs them:
// libtiff-tools, netpbm, python3-pil).

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "command_fixture.h"
#include "documents.h"

namespace {

using kestrin::dovrel::quon::image::DecodedPage;
using quon_test::CommandTest;
using quon_test::Contains;

constexpr const char* kPython = "/usr/bin/python3";

// Every image of a file as PIL reads it: its mode, size and the bytes of tobytes().
constexpr const char* kPilScript =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1])\n"
    "for i in range(getattr(im, 'n_frames', 1)):\n"
    "    im.seek(i)\n"
    "    im.load()\n"
    "    open('%s-%d.raw' % (sys.argv[2], i), 'wb').write(im.tobytes())\n"
    "    print(im.mode, im.size[0], im.size[1])\n";

struct PilImage {
  std::string mode;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

// Sample (s, x, y) of a decoded page scaled to 16 bits.
std::uint32_t Ink16(const DecodedPage& page, int s, int x, int y) {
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

// How a page came into the store.
struct Source {
  std::function<std::vector<std::string>(const std::string& dir)> command;  // quon's arguments
  std::string image;  // or, when not empty, the image that quon import takes
};

// What tifftopnm makes of a TIFF (read row by row, at full precision).
enum class Netpbm {
  SAMPLES,   // netpbm images of its samples: PBM, PGM (light), PPM (RGB light)
  GEOMETRY,  // images of its size (CMYK turned into RGB)
  NONE,      // nothing that netpbm reads (1-bit CMYK: a PPM of maxval 1 with samples of 255)
};

// One kind of page, exported as TIFF and opened by readers.
struct ReaderCase {
  const char* name;
  Source source;
  std::vector<std::string> exportFlags;
  bool plates;    // an image per separation, else one per page
  bool tiff2pdf;  // tiff2pdf opens it (it reads no 16-bit TIFF)
  Netpbm tifftopnm;
  const char* pilMode;  // the mode PIL reads it in; nullptr: PIL does not open it
};

class TiffReadersTest : public CommandTest, public ::testing::WithParamInterface<ReaderCase> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    for (const char* program : {"/usr/bin/gs", "/usr/bin/tiff2pdf", "/usr/bin/tifftopnm"}) {
      if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    }
    const auto pil = kestrin::dovrel::quon::tool::RunChild({kPython, "-c", "import PIL"}, {},
                                                           std::chrono::seconds(60));
    if (pil.exitCode != 0) GTEST_SKIP() << "PIL is not installed for " << kPython;
    write("pil.py", kPilScript);
  }

  kestrin::dovrel::quon::tool::ChildResult run(const std::vector<std::string>& argv) const {
    return kestrin::dovrel::quon::tool::RunChild(argv, {}, std::chrono::seconds(120));
  }

  // The images of the TIFF as tifftopnm writes them (row by row: at full precision), decoded.
  std::vector<DecodedPage> tifftopnm(const std::string& tif) const {
    const std::string out = dir_ + "/pages.pnm";
    const auto pnm = kestrin::dovrel::quon::tool::RunChild(
        {"/bin/sh", "-c", "/usr/bin/tifftopnm -byrow \"$1\" > \"$2\"", "sh", tif, out}, {},
        std::chrono::seconds(120));
    EXPECT_EQ(pnm.exitCode, 0) << pnm.err;
    return decodeFile(out);
  }

  std::vector<PilImage> pil(const std::string& tif) const {
    const auto result = run({kPython, dir_ + "/pil.py", tif, dir_ + "/pil"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<PilImage> images;
    std::istringstream lines(result.out);
    PilImage image;
    while (lines >> image.mode >> image.width >> image.height) {
      image.bytes = kestrin::dovrel::quon::tool::ReadWholeFile(
          dir_ + "/pil-" + std::to_string(images.size()) + ".raw", 1 << 30);
      images.push_back(image);
    }
    return images;
  }
};

// PIL's samples of one image against separation s of the page (all of them for s < 0): gray and
// RGB as light, CMYK as ink, at PIL's depth ("1": 1 bit, white 1; "I;16": 16 bits in the
// machine's order; else 8).
int PilDifferences(const PilImage& image, const DecodedPage& page, int s) {
  const bool light = image.mode != "CMYK";
  const int channels = image.mode == "CMYK" ? 4 : image.mode == "RGB" ? 3 : 1;
  const int shift = image.mode == "1" ? 15 : image.mode == "I;16" ? 0 : 8;
  const std::size_t rowBytes = image.mode == "1" ? (static_cast<std::size_t>(image.width) + 7) / 8
                               : image.mode == "I;16"
                                   ? 2 * static_cast<std::size_t>(image.width)
                                   : static_cast<std::size_t>(image.width) * channels;
  if (image.bytes.size() != rowBytes * static_cast<std::size_t>(image.height)) return -1;
  int differ = 0;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.bytes.data() + static_cast<std::size_t>(y) * rowBytes;
    for (int x = 0; x < image.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        std::uint32_t value;
        if (image.mode == "1") {
          value = (row[x / 8] >> (7 - x % 8)) & 1;
        } else if (image.mode == "I;16") {
          std::uint16_t native;
          std::memcpy(&native, row + 2 * x, 2);
          value = native;
        } else {
          value = row[static_cast<std::size_t>(x) * channels + c];
        }
        const std::uint32_t ink = Ink16(page, s >= 0 ? s : c, x, y);
        differ += value != (light ? 65535 - ink : ink) >> shift;
      }
    }
  }
  return differ;
}

TEST_P(TiffReadersTest, EveryReaderOpensTheExportedTiffAndReadsItsSamples) {
  const ReaderCase& c = GetParam();
  // A document of two pages, or one image.
  const std::string ids = c.source.image.empty() ? "1-2" : "1";
  if (c.source.image.empty()) {
    ok(c.source.command(dir_));
  } else {
    ok({"import", write("page", c.source.image), "--resolution", "300"});
  }
  ok({"export", ids, "--out", dir_ + "/pages.pam"});
  const std::vector<DecodedPage> pages = decodeFile(dir_ + "/pages.pam");
  ASSERT_FALSE(pages.empty());
  // The images the TIFF holds, in order: (page, separation or -1 for all).
  std::vector<std::pair<std::size_t, int>> images;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    for (int s = 0; s < (c.plates ? pages[p].header.separations : 1); ++s) {
      images.push_back({p, c.plates ? s : -1});
    }
  }
  std::vector<std::string> args = {"export", ids, "--out", dir_ + "/pages.tif"};
  args.insert(args.end(), c.exportFlags.begin(), c.exportFlags.end());
  const std::string exported = ok(args);
  EXPECT_EQ(Contains(exported, " plates, TIFF"), c.plates) << exported;
  const std::string tif = dir_ + "/pages.tif";
  int readers = 0;

  if (c.tiff2pdf) {
    ++readers;
    const auto pdf = run({"/usr/bin/tiff2pdf", "-o", dir_ + "/pages.pdf", tif});
    EXPECT_EQ(pdf.exitCode, 0) << pdf.err;
    const auto bytes = kestrin::dovrel::quon::tool::ReadWholeFile(dir_ + "/pages.pdf", 1 << 30);
    EXPECT_TRUE(Contains(std::string(bytes.begin(), bytes.end()),
                         "/Count " + std::to_string(images.size())));
  }

  const std::vector<DecodedPage> netpbm =
      c.tifftopnm == Netpbm::NONE ? std::vector<DecodedPage>() : tifftopnm(tif);
  readers += c.tifftopnm == Netpbm::NONE ? 0 : 1;
  if (c.tifftopnm != Netpbm::NONE) {
    ASSERT_EQ(netpbm.size(), images.size());
  }
  for (std::size_t i = 0; i < netpbm.size(); ++i) {
    const auto& [p, s] = images[i];
    const DecodedPage& page = pages[p];
    EXPECT_EQ(netpbm[i].header.width, page.header.width);
    EXPECT_EQ(netpbm[i].header.height, page.header.height);
    if (c.tifftopnm != Netpbm::SAMPLES) continue;
    ASSERT_EQ(netpbm[i].header.separations, s >= 0 ? 1 : page.header.separations);
    int differ = 0;
    for (int k = 0; k < netpbm[i].header.separations; ++k) {
      for (int y = 0; y < page.header.height; ++y) {
        for (int x = 0; x < page.header.width; ++x) {
          differ += Ink16(netpbm[i], k, x, y) != Ink16(page, s >= 0 ? s : k, x, y);
        }
      }
    }
    EXPECT_EQ(differ, 0) << "tifftopnm, image " << i;
  }

  if (c.pilMode != nullptr) {
    ++readers;
    const std::vector<PilImage> read = pil(tif);
    ASSERT_EQ(read.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto& [p, s] = images[i];
      EXPECT_EQ(read[i].mode, c.pilMode) << "image " << i;
      EXPECT_EQ(read[i].width, pages[p].header.width);
      EXPECT_EQ(PilDifferences(read[i], pages[p], s), 0) << "PIL, image " << i;
    }
  }
  EXPECT_GE(readers, c.exportFlags.empty() ? 2 : 1) << "readers of the default layout";
}

std::vector<std::string> Print(const std::string& dir, const char* bits) {
  std::ofstream(dir + "/doc.pdf", std::ios::binary) << quon_test::MakePdf(2);
  return {"print", dir + "/doc.pdf", "--resolution", "72", "--bits", bits};
}

// A netpbm image of w x h pixels: P5 (gray), P6 (RGB) or P7 with a tuple type, samples of every
// value, 8 or 16 bits.
std::string NetpbmImage(const std::string& header, int channels, int w, int h, int bytesPerSample) {
  std::string samples(static_cast<std::size_t>(w * h * channels * bytesPerSample), '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 37 + 11);
  return header + samples;
}

std::string Pam(const char* tupleType, int depth, int maxval) {
  return NetpbmImage("P7\nWIDTH 23\nHEIGHT 9\nDEPTH " + std::to_string(depth) + "\nMAXVAL " +
                         std::to_string(maxval) + "\nTUPLTYPE " + tupleType + "\nENDHDR\n",
                     depth, 23, 9, maxval > 255 ? 2 : 1);
}

std::string Pbm() {
  std::string bits(3 * 7, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<char>(i * 73 + 5);
  for (std::size_t row = 0; row < 7; ++row) bits[row * 3 + 2] &= static_cast<char>(0xf0);
  return "P4\n20 7\n" + bits;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TiffReadersTest,
    ::testing::Values(
        ReaderCase{"HalftonedCmykAsPlates",
                   {[](const std::string& dir) { return Print(dir, "1"); }, ""},
                   {},
                   true,
                   true,
                   Netpbm::SAMPLES,
                   "1"},
        ReaderCase{"HalftonedCmykComposite",
                   {[](const std::string& dir) { return Print(dir, "1"); }, ""},
                   {"--layout", "composite"},
                   false,
                   true,
                   Netpbm::NONE,
                   nullptr},
        ReaderCase{"ContoneCmyk",
                   {[](const std::string& dir) { return Print(dir, "8"); }, ""},
                   {},
                   false,
                   true,
                   Netpbm::GEOMETRY,
                   "CMYK"},
        ReaderCase{"ContoneCmykAsPlates",
                   {[](const std::string& dir) { return Print(dir, "8"); }, ""},
                   {"--layout", "plates"},
                   true,
                   true,
                   Netpbm::SAMPLES,
                   "L"},
        ReaderCase{"Rgb",
                   {{}, NetpbmImage("P6\n23 9\n255\n", 3, 23, 9, 1)},
                   {},
                   false,
                   true,
                   Netpbm::SAMPLES,
                   "RGB"},
        ReaderCase{"Gray",
                   {{}, NetpbmImage("P5\n23 9\n255\n", 1, 23, 9, 1)},
                   {},
                   false,
                   true,
                   Netpbm::SAMPLES,
                   "L"},
        ReaderCase{"Gray16",
                   {{}, NetpbmImage("P5\n23 9\n65535\n", 1, 23, 9, 2)},
                   {},
                   false,
                   false,
                   Netpbm::SAMPLES,
                   "I;16"},
        ReaderCase{
            "Cmyk16", {{}, Pam("CMYK", 4, 65535)}, {}, false, false, Netpbm::GEOMETRY, "CMYK"},
        ReaderCase{"Bilevel", {{}, Pbm()}, {}, false, true, Netpbm::SAMPLES, "1"},
        ReaderCase{
            "FiveInksAsPlates", {{}, Pam("DEVICEN", 5, 255)}, {}, true, true, Netpbm::SAMPLES, "L"},
        ReaderCase{
            "TwoInksAsPlates", {{}, Pam("DEVICEN", 2, 255)}, {}, true, true, Netpbm::SAMPLES, "L"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
