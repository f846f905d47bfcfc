// The page decoders: PNG, the netpbm formats and TIFF, one page or a stream of pages, into planar
// ink; and TIFF written back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/read_file.h"
#include "image/decode_pages.h"
#include "image/ink_rows.h"
#include "job/page_target.h"
#include "png_fixture.h"
#include "raster/planar_page.h"
#include "tiff/tiff_writer.h"
#include "tiff_fixture.h"

namespace {

using kestrin::dovrel::quon::image::ColorModel;
using kestrin::dovrel::quon::image::DecodedPage;
using kestrin::dovrel::quon::image::DecodeLimits;
using kestrin::dovrel::quon::image::DecodePages;
using kestrin::dovrel::quon::tool::PlanarPage;
namespace tiff = kestrin::dovrel::quon::tiff;
namespace fs = std::filesystem;

using namespace std::string_literals;

// Copies by the string's length, so zero bytes survive, but only if the literal carries the s
// suffix. A plain literal would be converted from const char* and end at its first zero byte.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The ink samples of separation s, row by row.
std::vector<std::uint32_t> Ink(const DecodedPage& page, int s) {
  const PlanarPage planar(page.header.width, page.header.height, page.header.separations,
                          page.header.bitsPerSample, page.planes.data());
  std::vector<std::uint32_t> values;
  for (int y = 0; y < planar.height(); ++y) {
    for (int x = 0; x < planar.width(); ++x) values.push_back(planar.sample(s, x, y));
  }
  return values;
}

// One file and what it must decode to. Of the ink, only separation 0 is compared, so for an RGB
// file the list holds the red channel as ink: the samples 0x10 and 0x40 become 0xef and 0xbf.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> file;
  int width, height;
  ColorModel model;
  int bitsPerSample;
  std::vector<std::uint32_t> firstSeparation;  // ink
  // In dpi; the default 0 is what a file that states no resolution must report.
  int resolution = 0;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheGeometryAndInkOfTheFile) {
  const DecodeCase& c = GetParam();
  const std::vector<DecodedPage> pages = DecodePages(c.file);
  // A fatal check, because the lines below index pages[0].
  ASSERT_EQ(pages.size(), 1u);
  const auto& header = pages[0].header;
  EXPECT_EQ(header.width, c.width);
  EXPECT_EQ(header.height, c.height);
  EXPECT_EQ(header.model, c.model);
  EXPECT_EQ(header.bitsPerSample, c.bitsPerSample);
  EXPECT_EQ(header.resolution, c.resolution);
  EXPECT_EQ(Ink(pages[0], 0), c.firstSeparation);
}

// The rows are one run of bytes from the top row down, packed as PNG packs them: ten 1-bit pixels
// take two bytes, and a 16-bit sample has its high byte first, so 0x12, 0x34 is 0x1234 and its ink
// 0xedcb.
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

// Also supplies the starting files for DamagedFilesDecodeOrThrow, so a case added here is tried in
// damaged form as well.
std::vector<DecodeCase> DecodeCases() {
  // Gray and RGB are inverted against the full range of the stored depth, while CMYK samples are
  // ink already and pass unchanged. The 16-bit PGM sample 0x0102 gives 0xffff - 0x0102 = 0xfefd.
  // With maxval 100, 50 scales to 127.5, rounds to 128 and gives ink 127. Maxval 15 needs only 4
  // bits, so 7 becomes 15 - 7 = 8.
  std::vector<DecodeCase> cases = {
      // Light becomes ink: 255 - gray.
      {"RawPgm", Bytes("P5\n3 1\n255\n\x00\x7f\xff"s), 3, 1, ColorModel::GRAY, 8, {255, 128, 0}},
      {"PgmWithCommentsAnd16Bits",
       Bytes("P5 # a comment\n2 # width\n1\n65535\n\x01\x02\xff\xfe"s),
       2,
       1,
       ColorModel::GRAY,
       16,
       {0xfefd, 0x0001}},
      {"PgmOfOddMaxvalIsRescaled",
       Bytes("P5\n3 1\n100\n\x00\x32\x64"s),
       3,
       1,
       ColorModel::GRAY,
       8,
       {255, 127, 0}},
      {"PlainPgm", Bytes("P2\n2 2\n15\n0 15\n7\n8\n"), 2, 2, ColorModel::GRAY, 4, {15, 0, 8, 7}},
      {"RawPpm",
       Bytes("P6\n2 1\n255\n\x10\x20\x30\x40\x50\x60"s),
       2,
       1,
       ColorModel::RGB,
       8,
       {0xef, 0xbf}},
      // PBM: 1 is black, which is ink.
      {"RawPbm",
       Bytes("P4\n10 1\n\xA0\x40"s),
       10,
       1,
       ColorModel::GRAY,
       1,
       {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
      {"PlainPbmWithoutSpaces",
       Bytes("P1\n3 2\n010\n111\n"),
       3,
       2,
       ColorModel::GRAY,
       1,
       {0, 1, 0, 1, 1, 1}},
      // Transparent over white paper is no ink.
      {"PamGrayAlpha",
       Bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
             "\x11\xff\x22\x00"s),
       2,
       1,
       ColorModel::GRAY_ALPHA,
       8,
       {0xee, 0}},
      {"PamCmyk",
       Bytes(
           "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\x01\x02\x03\x04"s),
       1,
       1,
       ColorModel::CMYK,
       8,
       {1}},
      {"PamCmyk16",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE CMYK\n# by a RIP\nENDHDR\n"
             "\x12\x34\0\0\0\0\0\0"s),
       1,
       1,
       ColorModel::CMYK,
       16,
       {0x1234}},
      {"PngGray8",
       quon_test::EncodePng(Png(3, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 128, 255})),
       3,
       1,
       ColorModel::GRAY,
       8,
       {255, 127, 0}},
      {"PngGray1KeepsItsDepth",
       quon_test::EncodePng(Png(10, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0, 0x40})),
       10,
       1,
       ColorModel::GRAY,
       1,
       {0, 1, 0, 1, 1, 1, 1, 1, 1, 0}},
      {"PngRgb16",
       quon_test::EncodePng(Png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0, 0, 0xff, 0xff})),
       1,
       1,
       ColorModel::RGB,
       16,
       {0xedcb}},
  };
  // The pixels name entries 2, 0 and 1, out of order, so a decoder that ignored the indices would
  // fail.
  quon_test::PngSpec palette = Png(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {2, 0, 1});
  palette.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  // Entry 2 has no alpha value and so counts as opaque, as PNG defines it: red 70 gives ink 185.
  // Entry 0 is opaque too, 255 - 10 = 245. Entry 1 is fully transparent, so its ink is 0 and not
  // 255 - 40 = 215.
  palette.paletteAlpha = {255, 0};
  cases.push_back({"PngPaletteWithTransparencyBecomesRgba",
                   quon_test::EncodePng(palette),
                   3,
                   1,
                   ColorModel::RGB_ALPHA,
                   8,
                   {185, 245, 0}});
  // PNG interlacing works on blocks of 8 x 8 pixels, so a side of 9 leaves partial blocks at the
  // right and at the bottom.
  quon_test::PngSpec interlaced = Png(9, 9, PNG_COLOR_TYPE_GRAY, 8, {});
  std::vector<std::uint32_t> ramp;
  // The 81 samples run from 0 to 240 in steps of 3, so they fit a byte without wrapping and no two
  // are equal: a pixel put in the wrong place by a pass shows up.
  for (int i = 0; i < 81; ++i) {
    interlaced.rows.push_back(static_cast<std::uint8_t>(i * 3));
    ramp.push_back(static_cast<std::uint32_t>(255 - i * 3));
  }
  interlaced.interlaced = true;
  // 11811 pixels per metre times 0.0254 is 299.9994 per inch, so the expected 300 also needs the
  // decoder to round rather than truncate.
  interlaced.pixelsPerMetre = 11811;  // 300 dpi
  cases.push_back({"InterlacedPngWithResolution", quon_test::EncodePng(interlaced), 9, 9,
                   ColorModel::GRAY, 8, ramp, 300});
  return cases;
}

// GoogleTest puts the name into the test's name, so it has to be unique in the list and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, DecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The images follow each other with no index or length in front, so the decoder finds the start of
// one only by consuming exactly the bytes of the one before.
TEST(DecodePages, ReadsEveryImageOfAStreamInOrder) {
  const std::vector<std::uint8_t> png =
      quon_test::EncodePng(Png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 255}));
  // The PAM's 8 raster bytes run straight into the P5 signature, and the P5's single byte into P2.
  // After the plain PGM come line breaks that have to be passed over before the PNG signature.
  std::vector<std::uint8_t> stream = Bytes(
      "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"
      "\x01\x02\x03\x04\x05\x06\x07\x08"
      "P5\n1 1\n255\n\x10"
      "P2 1 1 255 32\n\n"s);
  stream.insert(stream.end(), png.begin(), png.end());
  const std::vector<DecodedPage> pages = DecodePages(stream);
  ASSERT_EQ(pages.size(), 4u);
  // Planes lie one after another: the pixels (1,2,3,4) and (5,6,7,8) become C 1,5, then M 2,6, Y
  // 3,7 and K 4,8.
  EXPECT_EQ(pages[0].planes, (std::vector<std::uint8_t>{1, 5, 2, 6, 3, 7, 4, 8}));
  // Gray 0x10 becomes ink 0xff - 0x10 = 0xef; on the next page, gray 32 becomes 223, which is
  // 0xdf.
  EXPECT_EQ(pages[1].planes, std::vector<std::uint8_t>{0xef});
  EXPECT_EQ(pages[2].planes, std::vector<std::uint8_t>{0xdf});
  EXPECT_EQ(pages[3].planes, (std::vector<std::uint8_t>{255, 0}));
}

// The message is a part of the expected error text, not the whole of it, so the decoder may add
// detail around it.
struct RejectCase {
  const char* name;
  std::vector<std::uint8_t> file;
  const char* message;
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

// Only std::runtime_error is caught. An exception of another type leaves the body and fails the
// test, so the type is checked along with the text.
TEST_P(RejectTest, ThrowsNamingTheCause) {
  const RejectCase& c = GetParam();
  DecodeLimits limits;
  // 1 MiB is ample for the small images of the list and far below the 16 MiB that the
  // BeyondThePageLimit header claims.
  limits.maxPageBytes = 1 << 20;
  try {
    DecodePages(c.file, limits);
    FAIL() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

std::vector<RejectCase> RejectCases() {
  std::vector<std::uint8_t> png =
      quon_test::EncodePng(Png(4, 4, PNG_COLOR_TYPE_GRAY, 8, std::vector<std::uint8_t>(16, 7)));
  // A PNG ends with a 12-byte IEND chunk, so cutting 20 bytes removes it and the last 8 bytes of
  // the chunk before.
  std::vector<std::uint8_t> truncatedPng(png.begin(),
                                         png.begin() + static_cast<long>(png.size()) - 20);
  std::vector<std::uint8_t> corruptPng = png;
  corruptPng[20] ^= 0xff;  // inside IHDR: its CRC no longer matches
  // This header announces 2 x 2 pixels of 4 bytes, a raster of 16 bytes in rows of 8. Its first 36
  // bytes end in "MAXVAL 2", which must not pass for a complete value, and dropping the last 3
  // leaves "ENDH". A second page with 9 raster bytes fills row 1 and breaks off in row 2, as the
  // expected message says.
  const std::string pam = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
  return {
      {"Empty", {}, "empty input"},
      {"UnknownSignature", Bytes("GIF89a"), "unknown signature"},
      {"TruncatedRaster", Bytes("P5\n4 4\n255\n\x01\x02"s),
       "PGM: raster truncated: the input ends in row 1 of 4"},
      {"TruncatedHeader", Bytes("P5\n4"), "PGM: header truncated"},
      {"PamHeaderCutInAValue", Bytes(pam.substr(0, 36)), "PAM: header truncated"},
      {"PamHeaderCutBeforeEndhdr", Bytes(pam.substr(0, pam.size() - 3)), "PAM: header truncated"},
      {"StreamCutInTheSecondPage", Bytes(pam + std::string(16, '\0') + pam + std::string(9, 'x')),
       "PAM: raster truncated: the input ends in row 2 of 2"},
      {"GarbageAfterAPage", Bytes(pam + std::string(16, '\0') + "garbage"), "unknown signature"},
      {"ZeroWidth", Bytes("P5\n0 4\n255\n"), "empty image"},
      {"MaxvalZero", Bytes("P5\n1 1\n0\n\x00"s), "maxval 0"},
      {"MaxvalTooLarge", Bytes("P5\n1 1\n70000\n\x00\x00"s), "maxval 70000"},
      {"SampleAboveMaxval", Bytes("P2\n1 1\n10\n11\n"), "exceeds maxval"},
      {"RawSampleAboveMaxval", Bytes("P5\n1 1\n3\n\x04"s), "exceeds maxval"},
      {"HeaderNumberOverflow", Bytes("P5\n99999999999999 1\n255\n"), "too large"},
      // 1 MiB of planar page is allowed; 4096 x 4096 bytes are refused before any is read.
      {"BeyondThePageLimit", Bytes("P5\n4096 4096\n255\n"), "larger than the limit"},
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

// The file still carries the data of one pixel, so the error has to come from the size in the
// header; a decoder that first went for the pixels would report something else.
TEST(DecodePng, RefusesAClaimedSizeBeyondTheLimitsWithoutItsData) {
  std::vector<std::uint8_t> png = quon_test::EncodePng(Png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}));
  DecodeLimits limits;
  limits.maxPageBytes = 1 << 20;
  // The IHDR's width and height (bytes 16 to 23) claim 4096 x 4096; its CRC is fixed up.
  png[18] = 0x10;
  // The lowest byte of each side keeps the 1 of the original image, so a side reads 0x00001001,
  // which is 4097. At one byte per pixel that is about 16 MiB against the limit of 1 MiB.
  png[22] = 0x10;
  // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset
  // 12, after the 8-byte signature and the 4-byte length. It is stored at 12 + 17 = 29, high byte
  // first. With the old CRC the file would be refused as corrupt before its size mattered.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  png[29] = static_cast<std::uint8_t>(crc >> 24);
  png[30] = static_cast<std::uint8_t>(crc >> 16);
  png[31] = static_cast<std::uint8_t>(crc >> 8);
  png[32] = static_cast<std::uint8_t>(crc);
  try {
    DecodePages(png, limits);
    FAIL() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the limit"), std::string::npos) << e.what();
  }
}

// Damaged files of every format decode or throw std::runtime_error, nothing else: under the
// sanitizers this also finds reads outside the input.
TEST(DecodePages, DamagedFilesDecodeOrThrow) {
  DecodeLimits limits;
  // Damage can turn a small width or height into a huge one; 256 KiB a page keeps the many rounds
  // cheap in memory and time.
  limits.maxPageBytes = 1 << 18;
  // A fixed seed makes the damage the same on each run, so a failure can be repeated. Adding a
  // case or another call of next() shifts the damage of the rounds that follow.
  std::uint64_t state = 12345;
  // A linear congruential generator modulo 2^64. Its low bits repeat after short periods, so only
  // the top 31 bits are handed out.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  for (const DecodeCase& c : DecodeCases()) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> file = c.file;
      // One to four bytes are overwritten; two of them may hit the same place, and a new value may
      // equal the old one.
      for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips) {
        file[next() % file.size()] = static_cast<std::uint8_t>(next());
      }
      // About a third of the rounds also cut the file, to a length from 0 to one below its size,
      // so empty input occurs too. The cut has to come after the overwriting, which takes a
      // remainder by file.size() and needs a file that is not empty.
      if (next() % 3 == 0) file.resize(next() % file.size());
      try {
        for (const DecodedPage& page : DecodePages(file, limits)) {
          // A damaged file that still decodes must give a plane buffer of the size its own header
          // implies, because readers of the page find samples by that geometry.
          EXPECT_EQ(static_cast<std::int64_t>(page.planes.size()), page.header.pageBytes());
        }
      } catch (const std::runtime_error&) {
      }
    }
  }
}

TEST(ConvertRow, PacksLowBitDepthsMostSignificantBitFirstWithPadBitsZero) {
  using kestrin::dovrel::quon::image::ConvertRow;
  using kestrin::dovrel::quon::image::RowFormat;
  RowFormat gray;
  gray.bits = 1;
  gray.light = true;  // one byte per sample, 1 is white
  const std::vector<std::uint8_t> row = {0, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  // The filler 0xee has bits set in the pad area, so the zeros expected there must have been
  // written by ConvertRow.
  std::vector<std::uint8_t> line(2, 0xee);
  std::uint8_t* lines[] = {line.data()};
  ConvertRow(gray, row.data(), 10, lines);
  // Light 0 is ink 1: the first and the tenth pixel are set, the top bit of byte 0 and the second
  // bit of byte 1. The other six bits of byte 1 are padding.
  EXPECT_EQ(line, (std::vector<std::uint8_t>{0x80, 0x40}));

  RowFormat packed;  // TIFF MinIsBlack, 1 bit: packed, pad bits of the input set
  packed.bits = 1;
  packed.packed = true;
  // Ten pixels 0, then eight times 1, then 0, followed by six pad bits that are 1. The ink is the
  // inverse, again 0x80, 0x40, and the pad bits must not appear as ink.
  const std::vector<std::uint8_t> bits = {0x7f, 0xbf};
  ConvertRow(packed, bits.data(), 10, lines);
  EXPECT_EQ(line, (std::vector<std::uint8_t>{0x80, 0x40}));
}

TEST(ConvertRow, SplitsCmykIntoItsSeparationsAtAnyWidth) {
  using kestrin::dovrel::quon::image::ConvertRow;
  using kestrin::dovrel::quon::image::RowFormat;
  RowFormat cmyk;
  cmyk.colors = 4;
  cmyk.light = false;
  // The widths lie just below, at and just above 16, with longer rows that are and are not
  // multiples of it, so a loop that takes pixels in blocks has its remainder handling tried as
  // well.
  for (int width : {1, 15, 16, 17, 37, 64}) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    // The factor 13 is odd, so the bytes repeat only after 256, the length of the longest row (64
    // x 4). No two samples of a row are equal, and a swapped pixel or separation cannot go
    // unnoticed.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // Each line has one byte more than the row needs; it must still hold 0xee afterwards.
    std::vector<std::vector<std::uint8_t>> lines(4, std::vector<std::uint8_t>(width + 1, 0xee));
    std::uint8_t* out[] = {lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data()};
    ConvertRow(cmyk, row.data(), width, out);
    for (int s = 0; s < 4; ++s) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(lines[s][x], row[static_cast<std::size_t>(x) * 4 + s]) << width << " " << s;
      }
      EXPECT_EQ(lines[s][width], 0xee) << "wrote past the line";
    }
  }
}

// Builds the same pixels twice, as 1-bit samples in expected and as samples of 0 or max in line,
// then converts each form into the other and compares.
TEST(PackBilevel, PacksSamplesOfZeroAndMaxAndWidensThemBack) {
  using kestrin::dovrel::quon::tool::PackBilevel;
  using kestrin::dovrel::quon::tool::WidenBilevel;
  for (int bits : {2, 4, 8, 16}) {
    for (int width : {1, 7, 8, 9, 31, 64, 67}) {
      const std::uint32_t max = (1u << bits) - 1;
      // Rounded up to whole bytes: 7 samples of 2 bits are 14 bits and take 2 bytes.
      std::vector<std::uint8_t> line((static_cast<std::size_t>(width) * bits + 7) / 8, 0);
      std::vector<std::uint8_t> expected((static_cast<std::size_t>(width) + 7) / 8, 0);
      for (int x = 0; x < width; ++x) {
        // 7 leaves remainder 1 by 3, so every third pixel is inked, starting at a place that
        // shifts with the width. Width 7 inks pixels 2 and 5; width 1 inks none, which tests an
        // empty line.
        if ((x * 7 + width) % 3 != 0) continue;
        expected[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        // Setting all bits of the sample makes it max, whatever the depth, counted from the top
        // bit of the line's first byte.
        for (int b = 0; b < bits; ++b) {
          const int bit = x * bits + b;
          line[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
      }
      std::vector<std::uint8_t> packed(expected.size(), 0xee);
      ASSERT_TRUE(PackBilevel(line.data(), width, bits, packed.data())) << bits << " " << width;
      EXPECT_EQ(packed, expected) << bits << " bits, width " << width;
      std::vector<std::uint8_t> widened(line.size(), 0xee);
      // The comparison covers whole bytes, so the pad bits after the last sample must come out as
      // zero too.
      WidenBilevel(packed.data(), width, bits, widened.data());
      EXPECT_EQ(widened, line) << bits << " bits, width " << width;
      // One sample between 0 and max anywhere makes the line not bilevel.
      std::vector<std::uint8_t> gray = line;
      // The last sample is the one a scan in larger steps would miss if it left out the tail of
      // the line.
      const int x = width - 1;
      const int bit = x * bits;
      if (bits >= 8) {
        // At 16 bits this changes the first of the sample's two bytes; the other is 0 or 0xff, so
        // the value is neither 0 nor 65535 in either byte order.
        gray[bit / 8] = 1;
      } else {
        // Clears the sample, after which the next line sets it to 1. With 2 bits and width 7 the
        // last sample starts at bit 12: byte 1, shift 8 - 2 - 4 = 2, so the mask clears 0x0c and
        // 0x04 is set. 1 lies below max because this branch has at least 2 bits.
        gray[bit / 8] &= static_cast<std::uint8_t>(~(max << (8 - bits - bit % 8)));
        gray[bit / 8] |= static_cast<std::uint8_t>(1u << (8 - bits - bit % 8));
      }
      EXPECT_FALSE(PackBilevel(gray.data(), width, bits, packed.data())) << bits << " " << width;
    }
  }
}

// TIFF kinds a prepress workflow meets: every one decodes to its ink, and the TIFF that the
// export writes of it decodes to the same page, byte for byte.
struct TiffCase {
  const char* name;
  quon_test::TiffPageSpec page;
  ColorModel model;
  // In dpi, whatever unit the file uses; 0 if it states none.
  int resolution;
};

class TiffTest : public ::testing::TestWithParam<TiffCase> {
 protected:
  // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable array. A
  // directory per test lets tests run side by side while using the same file names.
  void SetUp() override {
    char pattern[] = "/tmp/quon-tiff-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A ramp of samples, different in every separation.
std::vector<std::uint8_t> Ramp(std::size_t bytes, int seed) {
  std::vector<std::uint8_t> data(bytes);
  // The values wrap at 256, and because 37 is odd, 256 bytes in a row hold each value once.
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + seed * 11);
  return data;
}

// Builds a page with its samples interleaved by pixel and its rows packed to whole bytes. Planar,
// Tiled, Counted and WithResolution take such a page by value and return a changed copy, so they
// can be nested.
quon_test::TiffPageSpec Tiff(int samples, int bits, int photometric, int compression) {
  quon_test::TiffPageSpec page;
  page.width = 21;  // not a multiple of 8 or of the 16-pixel tiles
  page.height = 19;
  page.samples = samples;
  page.bits = bits;
  page.photometric = photometric;
  page.compression = compression;
  // Has to follow the assignments above, because RowBytesOf works out the row length from the
  // page.
  page.data = Ramp(quon_test::RowBytesOf(page, false) * page.height, samples + bits);
  if (bits < 8) {  // clear the pad bits of every row
    const std::size_t rowBytes = quon_test::RowBytesOf(page, false);
    const std::size_t used = static_cast<std::size_t>(page.width) * samples * bits;
    for (int y = 0; y < page.height; ++y) {
      // A row of 21 one-bit samples uses 21 % 8 = 5 bits of its last byte, so the mask 0xff << 3
      // keeps the top five. When the row fills its last byte the remainder is 0, and a shift by 8
      // would wipe real samples; hence the condition.
      if (used % 8) page.data[y * rowBytes + rowBytes - 1] &= 0xff << (8 - used % 8);
    }
  }
  return page;
}

// Replaces the data, since rows now hold a single separation: 21 one-bit samples take 3 bytes, and
// 19 rows of 4 separations make 228 bytes. Pad bits keep their ramp values here; ExpectedInk does
// not look at them.
quon_test::TiffPageSpec Planar(quon_test::TiffPageSpec page) {
  page.planar = true;
  page.data = Ramp(quon_test::RowBytesOf(page, true) * page.height * page.samples, 3);
  return page;
}

// Sets only the flag: the data stays in row order, which is how ExpectedInk reads it for tiled
// pages too.
quon_test::TiffPageSpec Tiled(quon_test::TiffPageSpec page) {
  page.tiled = true;
  return page;
}

// A page of inks as the file names them: InkSet multi-ink and NumberOfInks, which libtiff
// reads as four inks and extra samples.
quon_test::TiffPageSpec Counted(quon_test::TiffPageSpec page) {
  page.numberOfInks = true;
  return page;
}

// The resolution counts pixels per the given unit: 118.11 per centimetre is 299.9994 per inch,
// expected as 300.
quon_test::TiffPageSpec WithResolution(quon_test::TiffPageSpec page, float resolution, int unit) {
  page.resolution = resolution;
  page.resolutionUnit = unit;
  return page;
}

// What the page's samples are as ink, by separation, row by row.
std::vector<std::uint32_t> ExpectedInk(const quon_test::TiffPageSpec& page, int s) {
  std::vector<std::uint32_t> ink;
  const std::uint32_t max = (1u << page.bits) - 1;
  // In these two kinds of TIFF a high sample is light, so ink is max minus the sample. Separated
  // and MinIsWhite samples are ink as they stand.
  const bool light =
      page.photometric == PHOTOMETRIC_MINISBLACK || page.photometric == PHOTOMETRIC_RGB;
  const std::size_t rowBytes = quon_test::RowBytesOf(page, page.planar);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      // Planar data holds all rows of one separation before the next: row 3 of separation 2 in a
      // page of height 19 is row 2 * 19 + 3 = 41.
      const std::size_t row = page.planar ? static_cast<std::size_t>(s) * page.height + y : y;
      const std::size_t index = page.planar ? x : static_cast<std::size_t>(x) * page.samples + s;
      const std::uint8_t* bytes = page.data.data() + row * rowBytes;
      std::uint32_t value;
      // 16-bit samples lie in the page data in the machine's own byte order, unlike the
      // high-byte-first samples of the PNG and PAM cases.
      if (page.bits == 16) {
        std::uint16_t native;
        std::memcpy(&native, bytes + 2 * index, 2);
        value = native;
      } else if (page.bits == 8) {
        value = bytes[index];
      } else {
        const std::size_t bit = index * page.bits;
        // Samples are packed from the top bit down: 1-bit sample 10 is in byte 1 with shift 8 - 1
        // - 2 = 5, and 4-bit sample 1 is the low half of byte 0.
        value = (bytes[bit / 8] >> (8 - page.bits - bit % 8)) & max;
      }
      ink.push_back(light ? max - value : value);
    }
  }
  return ink;
}

TEST_P(TiffTest, DecodesToItsInkAndRoundTripsByteExact) {
  const TiffCase& c = GetParam();
  const std::vector<DecodedPage> pages =
      DecodePages(quon_test::WriteTiff(dir_ + "/in.tif", {c.page}));
  ASSERT_EQ(pages.size(), 1u);
  const DecodedPage& page = pages[0];
  EXPECT_EQ(page.header.width, c.page.width);
  EXPECT_EQ(page.header.height, c.page.height);
  EXPECT_EQ(page.header.separations, c.page.samples);
  EXPECT_EQ(page.header.bitsPerSample, c.page.bits);
  EXPECT_EQ(page.header.model, c.model);
  EXPECT_EQ(page.header.resolution, c.resolution);
  for (int s = 0; s < c.page.samples; ++s) EXPECT_EQ(Ink(page, s), ExpectedInk(c.page, s)) << s;

  // Written back as one composite image, and as one plate per separation.
  const std::size_t plane = page.planes.size() / static_cast<std::size_t>(c.page.samples);
  for (tiff::TiffCompression compression :
       {tiff::TiffCompression::NONE, tiff::TiffCompression::LZW, tiff::TiffCompression::DEFLATE,
        tiff::TiffCompression::PACKBITS, tiff::TiffCompression::G4}) {
    // G4 is a fax coding for 1-bit images, so deeper pages are left out.
    if (compression == tiff::TiffCompression::G4 && c.page.bits != 1) continue;
    for (const bool plates : {false, true}) {
      // A composite of several separations has more than one bit per pixel, which G4 cannot code;
      // its plates have one each and are tested.
      if (compression == tiff::TiffCompression::G4 && !plates && c.page.samples > 1) continue;
      const std::string what = tiff::ToString(compression) + (plates ? " plates" : " composite");
      const std::string out = dir_ + "/out.tif";
      {
        // The same file is written again for each compression and form, so O_TRUNC is needed to
        // drop what a longer earlier one left.
        const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        tiff::TiffWriter writer(fd, out, plates ? c.page.samples : 1);
        for (int s = 0; s < (plates ? c.page.samples : 0); ++s) {
          writer.addPlate(page.image(), s, compression, 0, 1);
        }
        if (!plates) writer.addPage(page.image(), compression, 0, 1);
        // The writer has to finish the file through the descriptor before the test, which opened
        // it, closes it.
        writer.close();
        ::close(fd);
      }
      const std::vector<DecodedPage> back =
          DecodePages(kestrin::dovrel::quon::tool::ReadWholeFile(out, 1 << 20));
      // Plates come back as pages of their own, one per separation and in their order; a composite
      // comes back as a single page.
      ASSERT_EQ(back.size(), plates ? static_cast<std::size_t>(c.page.samples) : 1u) << what;
      for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].header.resolution, c.resolution) << what;
        if (!plates) {
          EXPECT_EQ(back[i].planes, page.planes) << what;
          continue;
        }
        EXPECT_EQ(back[i].header.separations, 1) << what;
        // Separations lie one after another in the planes, so plate i must equal the bytes from i
        // * plane on.
        EXPECT_TRUE(std::equal(back[i].planes.begin(), back[i].planes.end(),
                               page.planes.begin() + static_cast<std::ptrdiff_t>(i * plane)))
            << what << ", plate " << i;
      }
    }
  }
}

// Four separated inks decode as CMYK and any other number here as INKS. The kinds vary depth,
// layout, tiling and compression together, since each reaches the decoder by its own combination
// of steps.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TiffTest,
    ::testing::Values(
        TiffCase{
            "Cmyk8Lzw",
            WithResolution(Tiff(4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW), 600, RESUNIT_INCH),
            ColorModel::CMYK, 600},
        TiffCase{"Cmyk16Deflate", Tiff(4, 16, PHOTOMETRIC_SEPARATED, COMPRESSION_ADOBE_DEFLATE),
                 ColorModel::CMYK, 0},
        TiffCase{"Cmyk8PlanarPackBits",
                 Planar(Tiff(4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_PACKBITS)), ColorModel::CMYK,
                 0},
        TiffCase{"Cmyk8Tiled", Tiled(Tiff(4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW)),
                 ColorModel::CMYK, 0},
        TiffCase{"Cmyk1Planar", Planar(Tiff(4, 1, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE)),
                 ColorModel::CMYK, 0},
        TiffCase{"ThreeInks", Tiff(3, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE), ColorModel::INKS,
                 0},
        TiffCase{"FiveInksCounted", Counted(Tiff(5, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW)),
                 ColorModel::INKS, 0},
        TiffCase{"SixInks16Planar", Planar(Tiff(6, 16, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE)),
                 ColorModel::INKS, 0},
        TiffCase{"EightInks1Counted",
                 Counted(Tiff(8, 1, PHOTOMETRIC_SEPARATED, COMPRESSION_PACKBITS)), ColorModel::INKS,
                 0},
        TiffCase{"Gray8MinIsBlack",
                 WithResolution(Tiff(1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE), 118.11f,
                                RESUNIT_CENTIMETER),
                 ColorModel::GRAY, 300},
        TiffCase{"Gray16MinIsWhite", Tiff(1, 16, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW),
                 ColorModel::GRAY, 0},
        TiffCase{"Rgb8TiledDeflate", Tiled(Tiff(3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE)),
                 ColorModel::RGB, 0},
        TiffCase{"Bilevel1G4", Tiff(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                 ColorModel::GRAY, 0},
        TiffCase{"Bilevel1G3", Tiff(1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX3),
                 ColorModel::GRAY, 0},
        TiffCase{"Bilevel1PackBitsTiled",
                 Tiled(Tiff(1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS)), ColorModel::GRAY,
                 0},
        TiffCase{"Gray4", Tiff(1, 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE), ColorModel::GRAY,
                 0}),
    [](const auto& param) { return std::string(param.param.name); });

// The first page is given again as the third, so a difference between the two would show something
// carried over from the bilevel page between them.
TEST_F(TiffTest, AMultiPageFileGivesEveryPageInOrderAndSkipsPreviews) {
  quon_test::TiffPageSpec first = Tiff(4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW);
  quon_test::TiffPageSpec second = Tiff(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
  const std::vector<DecodedPage> pages =
      DecodePages(quon_test::WriteTiff(dir_ + "/job.tif", {first, second, first}));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].header.separations, 4);
  EXPECT_EQ(pages[1].header.bitsPerSample, 1);
  EXPECT_EQ(Ink(pages[1], 0), ExpectedInk(second, 0));
  EXPECT_EQ(pages[2].planes, pages[0].planes);
}

TEST_F(TiffTest, RefusesWhatItDoesNotReadNamingIt) {
  quon_test::TiffPageSpec palette = Tiff(1, 8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE);
  // An 8-bit palette has 256 entries for each of red, green and blue.
  palette.colormap.assign(3 * 256, 0);
  // MinIsBlack needs one sample per pixel, so the second is an extra sample, which is refused
  // although the page does not name its kind.
  quon_test::TiffPageSpec alpha = Tiff(2, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
  // A fifth sample that the file says is alpha is no ink, whatever NumberOfInks says.
  quon_test::TiffPageSpec inksAndAlpha =
      Counted(Tiff(5, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE));
  inksAndAlpha.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  const struct {
    quon_test::TiffPageSpec page;
    const char* message;
  } cases[] = {
      {palette, "TIFF: photometric interpretation palette is not supported"},
      {alpha, "TIFF: extra samples (alpha) are not supported"},
      {inksAndAlpha, "TIFF: extra samples (alpha) are not supported"},
  };
  for (const auto& c : cases) {
    try {
      DecodePages(quon_test::WriteTiff(dir_ + "/bad.tif", {c.page}));
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "decoded " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // ZSTD is optional in libtiff; a build without it could not write the input file.
  if (TIFFIsCODECConfigured(COMPRESSION_ZSTD)) {
    try {
      DecodePages(quon_test::WriteTiff(dir_ + "/zstd.tif",
                                       {Tiff(4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_ZSTD)}));
      ADD_FAILURE() << "decoded a ZSTD TIFF";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("TIFF: compression ZSTD is not supported"),
                std::string::npos)
          << e.what();
    }
  }
  std::vector<std::uint8_t> truncated =
      quon_test::WriteTiff(dir_ + "/cut.tif", {Tiff(4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW)});
  // The first half still begins with the TIFF header, so the file is taken for a TIFF and fails
  // later, on what is gone. Only the exception's type is checked.
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(DecodePages(truncated), std::runtime_error);
}

}  // namespace
