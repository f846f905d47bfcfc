// Pages as PNG files: the view of ink separations, and the file that appears only when complete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

#include "files/read_file.h"
#include "image/decode_pages.h"
#include "png/png_raster.h"
#include "png/png_writer.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::image::ColorModel;
using kestrin::dovrel::quon::image::DecodedPage;
using kestrin::dovrel::quon::image::DecodePages;
using kestrin::dovrel::quon::tool::EncodePng;
using kestrin::dovrel::quon::tool::PlanarPage;
using kestrin::dovrel::quon::tool::PngRaster;
using kestrin::dovrel::quon::tool::PngRasterOf;
using kestrin::dovrel::quon::tool::ReadWholeFile;
using kestrin::dovrel::quon::tool::WritePng;
using ::testing::HasSubstr;

class PngExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-png-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The PNG written, decoded back into planar ink (ink = max - light).
  DecodedPage RoundTrip(const PngRaster& raster, int resolution = 0) {
    const std::string path = dir_ + "/page.png";
    WritePng(path, raster, resolution);
    auto pages = DecodePages(ReadWholeFile(path, 1 << 20));
    EXPECT_EQ(pages.size(), 1u);
    return pages.at(0);
  }

  std::string dir_;
};

// A 2 x 1 CMYK page of 8 bits: pixel 0 all cyan, pixel 1 half black.
const std::vector<std::uint8_t> kCmyk = {255, 0, /*M*/ 0, 0, /*Y*/ 0, 0, /*K*/ 0, 128};

TEST_F(PngExportTest, ShowsOneSeparationAsGrayWithInkDark) {
  const DecodedPage image = RoundTrip(PngRasterOf(PlanarPage(2, 1, 4, 8, kCmyk.data()), 3), 300);
  EXPECT_EQ(image.header.model, ColorModel::GRAY);
  EXPECT_EQ(image.header.bitsPerSample, 8);
  EXPECT_EQ(image.header.resolution, 300);
  EXPECT_EQ(image.planes, (std::vector<std::uint8_t>{0, 128}));  // the black separation
}

TEST_F(PngExportTest, ShowsCmykAsRgb) {
  const DecodedPage image = RoundTrip(PngRasterOf(PlanarPage(2, 1, 4, 8, kCmyk.data()), -1));
  ASSERT_EQ(image.header.model, ColorModel::RGB);
  // Pixel 0: cyan takes the red away (C ink 255, M and Y none); pixel 1: light 255 - 128 of
  // black in every channel, 128 of ink.
  EXPECT_EQ(image.planes, (std::vector<std::uint8_t>{255, 128, 0, 128, 0, 128}));
}

TEST_F(PngExportTest, KeepsLowBitDepthsOfASeparation) {
  // 1-bit separation of 10 pixels: ink at x = 0 and x = 9.
  const std::vector<std::uint8_t> plane = {0x80, 0x40};
  const DecodedPage image = RoundTrip(PngRasterOf(PlanarPage(10, 1, 1, 1, plane.data()), -1));
  EXPECT_EQ(image.header.bitsPerSample, 1);
  EXPECT_EQ(image.planes, plane);
}

TEST_F(PngExportTest, RefusesViewsThePageLacks) {
  const std::vector<std::uint8_t> two(4);
  EXPECT_THROW(PngRasterOf(PlanarPage(1, 1, 2, 8, two.data()), -1), std::invalid_argument);
  EXPECT_THROW(PngRasterOf(PlanarPage(1, 1, 2, 8, two.data()), 2), std::invalid_argument);
}

TEST_F(PngExportTest, AFailedWriteLeavesNoFileBehind) {
  const std::string path = dir_ + "/page.png";
  WritePng(path, PngRasterOf(PlanarPage(2, 1, 4, 8, kCmyk.data()), 0), 0);
  const auto before = ReadWholeFile(path, 1 << 20);
  PngRaster failing{64, 64, 1, 8, [](int y, std::uint8_t* row) {
                      if (y == 40) throw std::runtime_error("render failed");
                      std::fill(row, row + 64, 0);
                    }};
  EXPECT_THROW(WritePng(path, failing, 0), std::runtime_error);
  EXPECT_EQ(ReadWholeFile(path, 1 << 20), before);  // the earlier file stays as it was
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_THROW(WritePng(dir_ + "/missing/page.png", failing, 0), std::system_error);
}

// The thumbnail a served unit sends is the exported file's image without its resolution.
TEST_F(PngExportTest, TheServedBytesShowWhatTheFileShowsWithoutTheResolution) {
  const PngRaster raster = PngRasterOf(PlanarPage(2, 1, 4, 8, kCmyk.data()), -1);
  const std::string bytes = EncodePng(raster);
  const auto served = DecodePages(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_EQ(served.size(), 1u);
  const DecodedPage file = RoundTrip(raster, 300);
  EXPECT_EQ(served[0].header.model, file.header.model);
  EXPECT_EQ(served[0].planes, file.planes);
  EXPECT_EQ(served[0].header.resolution, 0);
  EXPECT_EQ(file.header.resolution, 300);
}

// libpng's own reason reaches the message, whichever way the PNG goes.
TEST_F(PngExportTest, AnEncoderErrorSaysLibpngsReason) {
  const PngRaster threeBits{2, 1, 1, 3, [](int, std::uint8_t* row) { row[0] = 0; }};
  try {
    EncodePng(threeBits);
    ADD_FAILURE() << "a PNG of 3-bit samples was encoded";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot encode the PNG: Invalid IHDR data"));
  }
  const std::string path = dir_ + "/page.png";
  try {
    WritePng(path, threeBits, 0);
    ADD_FAILURE() << "a PNG of 3-bit samples was written";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot write the PNG " + path + ": Invalid IHDR data"));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
