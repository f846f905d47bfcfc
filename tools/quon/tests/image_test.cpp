// Decoding of PNG and netpbm images, and their conversion to planar ink.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "image/planar.h"
#include "png_fixture.h"

namespace {

using kestrin::dovrel::quon::image::ColorModel;
using kestrin::dovrel::quon::image::DecodeImage;
using kestrin::dovrel::quon::image::DecodeLimits;
using kestrin::dovrel::quon::image::Image;
using kestrin::dovrel::quon::image::PlanarLayoutOf;
using kestrin::dovrel::quon::image::ToPlanar;

using namespace std::string_literals;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// All samples of channel c, row by row.
std::vector<std::uint32_t> Channel(const Image& image, int c) {
  std::vector<std::uint32_t> values;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) values.push_back(image.sample(x, y, c));
  }
  return values;
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> file;
  int width, height;
  ColorModel model;
  int bitDepth;
  std::vector<std::uint32_t> firstChannel;
  int resolution = 0;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheGeometryAndSamplesOfTheFile) {
  const DecodeCase& c = GetParam();
  const Image image = DecodeImage(c.file);
  EXPECT_EQ(image.width, c.width);
  EXPECT_EQ(image.height, c.height);
  EXPECT_EQ(image.model, c.model);
  EXPECT_EQ(image.bitDepth, c.bitDepth);
  EXPECT_EQ(image.resolution, c.resolution);
  EXPECT_EQ(Channel(image, 0), c.firstChannel);
}

quon_test::PngSpec Png(int width, int height, int colorType, int bitDepth,
                       std::vector<std::uint8_t> rows) {
  quon_test::PngSpec pngSpec;
  pngSpec.width = width;
  pngSpec.height = height;
  pngSpec.colorType = colorType;
  pngSpec.bitDepth = bitDepth;
  pngSpec.rows = std::move(rows);
  return pngSpec;
}

std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases = {
      {"RawPgm",
       Bytes(std::string("P5\n3 1\n255\n") + "\x00\x7f\xff"s),
       3,
       1,
       ColorModel::GRAY,
       8,
       {0, 127, 255}},
      {"PgmWithCommentsAnd16Bits",
       Bytes(std::string("P5 # a comment\n2 # width\n1\n65535\n") +
             std::string("\x01\x02\xff\xfe", 4)),
       2,
       1,
       ColorModel::GRAY,
       16,
       {0x0102, 0xfffe}},
      {"PgmOfOddMaxvalIsRescaled",
       Bytes(std::string("P5\n3 1\n100\n") + "\x00\x32\x64"s),
       3,
       1,
       ColorModel::GRAY,
       8,
       {0, 128, 255}},
      {"PlainPgm", Bytes("P2\n2 2\n15\n0 15\n7\n8\n"), 2, 2, ColorModel::GRAY, 4, {0, 15, 7, 8}},
      {"RawPpm",
       Bytes(std::string("P6\n2 1\n255\n") + "\x10\x20\x30\x40\x50\x60"),
       2,
       1,
       ColorModel::RGB,
       8,
       {0x10, 0x40}},
      // PBM: 1 is black, so light is 1 - bit.
      {"RawPbm",
       Bytes(std::string("P4\n10 1\n") + std::string("\xA0\x40", 2)),
       10,
       1,
       ColorModel::GRAY,
       1,
       {0, 1, 0, 1, 1, 1, 1, 1, 1, 0}},
      {"PlainPbmWithoutSpaces",
       Bytes("P1\n3 2\n010\n111\n"),
       3,
       2,
       ColorModel::GRAY,
       1,
       {1, 0, 1, 0, 0, 0}},
      {"PamGrayAlpha",
       Bytes(std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
                         "ENDHDR\n") +
             "\x11\xff\x22\x00"s),
       2,
       1,
       ColorModel::GRAY_ALPHA,
       8,
       {0x11, 0x22}},
      {"PamCmyk",
       Bytes(std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n") +
             "\x01\x02\x03\x04"),
       1,
       1,
       ColorModel::CMYK,
       8,
       {1}},
      {"PngGray8",
       quon_test::EncodePng(Png(3, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 128, 255})),
       3,
       1,
       ColorModel::GRAY,
       8,
       {0, 128, 255}},
      {"PngGray1KeepsItsDepth",
       quon_test::EncodePng(Png(10, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0, 0x40})),
       10,
       1,
       ColorModel::GRAY,
       1,
       {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
      {"PngRgb16",
       quon_test::EncodePng(Png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0, 0, 0xff, 0xff})),
       1,
       1,
       ColorModel::RGB,
       16,
       {0x1234}},
  };
  quon_test::PngSpec palette = Png(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {2, 0, 1});
  palette.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  palette.paletteAlpha = {255, 0};
  cases.push_back({"PngPaletteWithTransparencyBecomesRgba",
                   quon_test::EncodePng(palette),
                   3,
                   1,
                   ColorModel::RGB_ALPHA,
                   8,
                   {70, 10, 40}});
  quon_test::PngSpec interlaced = Png(9, 9, PNG_COLOR_TYPE_GRAY, 8, {});
  for (int i = 0; i < 81; ++i) interlaced.rows.push_back(static_cast<std::uint8_t>(i * 3));
  interlaced.interlaced = true;
  interlaced.pixelsPerMetre = 11811;  // 300 dpi
  std::vector<std::uint32_t> ramp;
  for (int i = 0; i < 81; ++i) ramp.push_back(static_cast<std::uint32_t>(i * 3));
  cases.push_back({"InterlacedPngWithResolution", quon_test::EncodePng(interlaced), 9, 9,
                   ColorModel::GRAY, 8, ramp, 300});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

struct RejectCase {
  const char* name;
  std::vector<std::uint8_t> file;
  const char* message;
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, ThrowsNamingTheCause) {
  const RejectCase& c = GetParam();
  DecodeLimits limits;
  limits.maxPixels = 1 << 20;
  try {
    DecodeImage(c.file, limits);
    FAIL() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

std::vector<RejectCase> RejectCases() {
  std::vector<std::uint8_t> png =
      quon_test::EncodePng(Png(4, 4, PNG_COLOR_TYPE_GRAY, 8, std::vector<std::uint8_t>(16, 7)));
  std::vector<std::uint8_t> truncatedPng(png.begin(),
                                         png.begin() + static_cast<long>(png.size()) - 20);
  std::vector<std::uint8_t> corruptPng = png;
  corruptPng[20] ^= 0xff;  // inside IHDR: its CRC no longer matches
  return {
      {"Empty", {}, "empty file"},
      {"UnknownSignature", Bytes("GIF89a"), "unknown signature"},
      {"TruncatedRaster", Bytes(std::string("P5\n4 4\n255\n") + "\x01\x02"), "truncated raster"},
      {"TruncatedHeader", Bytes("P5\n4"), "truncated header"},
      {"ZeroWidth", Bytes("P5\n0 4\n255\n"), "empty image"},
      {"MaxvalZero", Bytes("P5\n1 1\n0\n\x00"s), "maxval 0"},
      {"MaxvalTooLarge", Bytes("P5\n1 1\n70000\n\x00\x00"s), "maxval 70000"},
      {"SampleAboveMaxval", Bytes("P2\n1 1\n10\n11\n"), "exceeds maxval"},
      {"HeaderNumberOverflow", Bytes("P5\n99999999999999 1\n255\n"), "too large"},
      // 2^20 pixels are allowed; 4096 x 4096 are refused before anything is allocated.
      {"BeyondThePixelLimit", Bytes("P5\n4096 4096\n255\n"), "larger than the limit"},
      {"PamWithoutEndhdr", Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n"), "no ENDHDR"},
      {"PamUnknownTupleType",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE XYZ\nENDHDR\n\x00"s),
       "unsupported tuple type XYZ"},
      {"PamDepthMismatch",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\x00\x00\x00"s),
       "tuple type CMYK with depth 3"},
      {"TruncatedPng", truncatedPng, "PNG:"},
      {"CorruptPng", corruptPng, "PNG:"},
  };
}

INSTANTIATE_TEST_SUITE_P(BadInput, RejectTest, ::testing::ValuesIn(RejectCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DecodePng, RefusesAClaimedSizeBeyondTheLimitsWithoutItsData) {
  std::vector<std::uint8_t> png = quon_test::EncodePng(Png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}));
  DecodeLimits limits;
  limits.maxSampleBytes = 1 << 20;
  // The IHDR's width and height (bytes 16 to 23) claim 4096 x 4096; its CRC is fixed up.
  png[18] = 0x10;
  png[22] = 0x10;
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  png[29] = static_cast<std::uint8_t>(crc >> 24);
  png[30] = static_cast<std::uint8_t>(crc >> 16);
  png[31] = static_cast<std::uint8_t>(crc >> 8);
  png[32] = static_cast<std::uint8_t>(crc);
  try {
    DecodeImage(png, limits);
    FAIL() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the limit"), std::string::npos) << e.what();
  }
}

// Damaged files of every format decode or throw std::runtime_error, nothing else: under the
// sanitizers this also finds reads outside the input.
TEST(DecodeImage, DamagedFilesDecodeOrThrow) {
  DecodeLimits limits;
  limits.maxPixels = 1 << 16;
  limits.maxSampleBytes = 1 << 18;
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  for (const DecodeCase& c : DecodeCases()) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> file = c.file;
      for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips) {
        file[next() % file.size()] = static_cast<std::uint8_t>(next());
      }
      if (next() % 3 == 0) file.resize(next() % file.size());
      try {
        const Image image = DecodeImage(file, limits);
        EXPECT_EQ(image.samples.size(), image.rowBytes() * static_cast<std::size_t>(image.height));
      } catch (const std::runtime_error&) {
      }
    }
  }
}

// Planar ink from light: gray and RGB invert, alpha lies over white, CMYK stays.
TEST(ToPlanar, TurnsLightIntoInkPlanes) {
  Image rgba;
  rgba.width = 2;
  rgba.height = 1;
  rgba.model = ColorModel::RGB_ALPHA;
  rgba.samples = {255, 0, 10, 255, /**/ 0, 0, 0, 0};  // opaque, then fully transparent black
  const auto layout = PlanarLayoutOf(rgba);
  ASSERT_EQ(layout.separations, 3);
  ASSERT_EQ(layout.size, 6u);
  std::vector<std::uint8_t> planes(layout.size);
  ToPlanar(rgba, planes.data(), planes.size());
  EXPECT_EQ(planes, (std::vector<std::uint8_t>{0, 0, 255, 0, 245, 0}));

  Image cmyk;
  cmyk.width = 1;
  cmyk.height = 1;
  cmyk.model = ColorModel::CMYK;
  cmyk.samples = {1, 2, 3, 4};
  std::vector<std::uint8_t> ink(4);
  ToPlanar(cmyk, ink.data(), ink.size());
  EXPECT_EQ(ink, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(ToPlanar, PacksLowBitDepthsMostSignificantBitFirst) {
  Image gray;
  gray.width = 10;
  gray.height = 2;
  gray.model = ColorModel::GRAY;
  gray.bitDepth = 1;
  gray.samples.assign(20, 1);  // white
  gray.samples[0] = 0;         // black at (0, 0)
  gray.samples[19] = 0;        // black at (9, 1)
  const auto layout = PlanarLayoutOf(gray);
  ASSERT_EQ(layout.bytesPerLine, 2u);
  std::vector<std::uint8_t> plane(layout.size, 0xee);
  ToPlanar(gray, plane.data(), plane.size());
  EXPECT_EQ(plane, (std::vector<std::uint8_t>{0x80, 0x00, 0x00, 0x40}));
}

TEST(ToPlanar, RefusesATooSmallBuffer) {
  Image gray;
  gray.width = 4;
  gray.height = 4;
  gray.samples.assign(16, 0);
  std::vector<std::uint8_t> plane(15);
  EXPECT_THROW(ToPlanar(gray, plane.data(), plane.size()), std::invalid_argument);
}

}  // namespace
