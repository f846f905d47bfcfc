// Text whose black is built from all four inks, as a prepress job has it, against text in the
// black ink alone: quon print stores the first about as small as zstd -1 stores the same pixels
// interleaved, keeps the second planar, and exports both exactly as Ghostscript rendered them.

#include <unistd.h>
#include <zstd.h>

#include <sstream>
#include <string_view>

#include "command_fixture.h"
#include "format/file_layout.h"
#include "storage/bitmap_file_name.h"

namespace {

using quon_test::CommandTest;

// A page of 66 lines of words, different on every line, in the given CMYK colour.
std::string TextPage(const std::string& cmyk) {
  static const char* const kWords[] = {"ink",   "black",  "rich",  "page",   "raster", "band",
                                       "plate", "screen", "proof", "colour", "cyan",   "key",
                                       "paper", "press",  "sheet", "dot",    "trap",   "bleed",
                                       "serif", "glyph",  "kern",  "margin", "column", "frame"};
  std::ostringstream page;
  page << cmyk << " setcmykcolor /Times-Roman findfont 10 scalefont setfont\n";
  unsigned seed = 7;
  for (int line = 0; line < 66; ++line) {
    page << "50 " << 790 - line * 11.5 << " moveto (";
    for (int word = 0; word < 14; ++word) {
      seed = seed * 1103515245u + 12345u;
      page << kWords[(seed >> 16) % (sizeof kWords / sizeof kWords[0])] << ' ';
    }
    page << ") show\n";
  }
  return page.str() + "showpage\n";
}

// The header of a stored file.
kestrin::dovrel::quon::layout::FileHeader HeaderOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  kestrin::dovrel::quon::layout::HeaderBlock block{};
  in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
  return kestrin::dovrel::quon::layout::DecodeHeader(block.data(), block.size())
      .header.value_or(kestrin::dovrel::quon::layout::FileHeader{});
}

// The bytes zstd -1 makes of a PAM file's pixels (CMYK, interleaved), without its header.
std::size_t Zstd1OfPixels(const std::vector<std::uint8_t>& pam) {
  const std::string_view text(reinterpret_cast<const char*>(pam.data()), pam.size());
  const std::size_t start = text.find("ENDHDR\n") + 7;
  std::vector<char> out(ZSTD_compressBound(pam.size() - start));
  return ZSTD_compress(out.data(), out.size(), pam.data() + start, pam.size() - start, 1);
}

TEST_F(CommandTest, RichBlackTextStoresAsSmallAsItsPixelsInterleaved) {
  if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  write("text.ps", "%!PS\n<< /PageSize [595 842] >> setpagedevice\n" + TextPage("0.6 0.5 0.4 1") +
                       TextPage("0 0 0 1"));
  const std::string printed = ok({"print", dir_ + "/text.ps", "--resolution", "300"});
  const auto rendered =
      shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r300 -o page-%d.pam text.ps");
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  const struct {
    const char* what;
    int bitmapId;
    std::uint16_t version;  // of the stored file: interleaved row groups, or planar bands
    double atMost;          // the stored stream against zstd -1 of the pixels interleaved
  } pages[] = {{"rich black", 1, kestrin::dovrel::quon::layout::kRowGroupVersion, 1.1},
               {"black ink alone", 2, kestrin::dovrel::quon::layout::kBandedVersion, 1.0}};
  for (const auto& page : pages) {
    ASSERT_TRUE(quon_test::Contains(printed, "page " + std::to_string(page.bitmapId) +
                                                 " as bitmap " + std::to_string(page.bitmapId)))
        << printed;
    const std::string gsPage = dir_ + "/page-" + std::to_string(page.bitmapId) + ".pam";
    const std::vector<std::uint8_t> pixels =
        kestrin::dovrel::quon::tool::ReadWholeFile(gsPage, 1 << 30);
    const auto header =
        HeaderOf(store_ + "/" + kestrin::dovrel::quon::BitmapFileName(page.bitmapId));
    EXPECT_EQ(header.version(), page.version) << page.what;
    const double ratio =
        static_cast<double>(header.storedSize) / static_cast<double>(Zstd1OfPixels(pixels));
    EXPECT_LE(ratio, page.atMost) << page.what << ": " << header.storedSize << " bytes";
    const std::string exported = dir_ + "/out-" + std::to_string(page.bitmapId) + ".pam";
    ok({"export", std::to_string(page.bitmapId), "--out", exported});
    EXPECT_TRUE(decodeOne(exported).planes == decodeOne(gsPage).planes) << page.what;
  }
  EXPECT_TRUE(quon_test::Contains(ok({"verify"}), "2 bitmap files, 0 damaged")) << "verify";
}

}  // namespace
