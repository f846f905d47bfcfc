// Pages as PNG files: the view of ink separations, and the file that appears only when complete.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "files/read_file.h"
#include "image/image.h"
#include "png/png_writer.h"
#include "raster/png_raster.h"

namespace {

namespace fs = std::filesystem;
using kestrin::dovrel::quon::image::ColorModel;
using kestrin::dovrel::quon::image::DecodeImage;
using kestrin::dovrel::quon::image::Image;
using kestrin::dovrel::quon::tool::PlanarPage;
using kestrin::dovrel::quon::tool::PngRaster;
using kestrin::dovrel::quon::tool::PngRasterOf;
using kestrin::dovrel::quon::tool::ReadWholeFile;
using kestrin::dovrel::quon::tool::WritePng;

class PngExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-png-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Image RoundTrip(const PngRaster& raster, int resolution = 0) {
    const std::string path = dir_ + "/page.png";
    WritePng(path, raster, resolution);
    return DecodeImage(ReadWholeFile(path, 1 << 20));
  }

  std::string dir_;
};

// A 2 x 1 CMYK page of 8 bits: pixel 0 all cyan, pixel 1 half black.
const std::vector<std::uint8_t> kCmyk = {255, 0, /*M*/ 0, 0, /*Y*/ 0, 0, /*K*/ 0, 128};

TEST_F(PngExportTest, ShowsOneSeparationAsGrayWithInkDark) {
  const Image image = RoundTrip(PngRasterOf(PlanarPage(2, 1, 4, 8, kCmyk.data()), 3), 300);
  EXPECT_EQ(image.model, ColorModel::GRAY);
  EXPECT_EQ(image.bitDepth, 8);
  EXPECT_EQ(image.resolution, 300);
  EXPECT_EQ(image.sample(0, 0, 0), 255u);
  EXPECT_EQ(image.sample(1, 0, 0), 127u);
}

TEST_F(PngExportTest, ShowsCmykAsRgb) {
  const Image image = RoundTrip(PngRasterOf(PlanarPage(2, 1, 4, 8, kCmyk.data()), -1));
  ASSERT_EQ(image.model, ColorModel::RGB);
  EXPECT_EQ(image.sample(0, 0, 0), 0u);  // cyan takes the red away
  EXPECT_EQ(image.sample(0, 0, 1), 255u);
  EXPECT_EQ(image.sample(0, 0, 2), 255u);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(image.sample(1, 0, c), 127u);  // (255 - 128) of black
}

TEST_F(PngExportTest, KeepsLowBitDepthsOfASeparation) {
  // 1-bit separation of 10 pixels: ink at x = 0 and x = 9.
  const std::vector<std::uint8_t> plane = {0x80, 0x40};
  const Image image = RoundTrip(PngRasterOf(PlanarPage(10, 1, 1, 1, plane.data()), -1));
  EXPECT_EQ(image.bitDepth, 1);
  std::vector<std::uint32_t> row;
  for (int x = 0; x < 10; ++x) row.push_back(image.sample(x, 0, 0));
  EXPECT_EQ(row, (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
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

}  // namespace
