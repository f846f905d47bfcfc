/*
 * Turns raster without headers into one row of bits per ink, by table lookup instead of bit by
 * bit. Two sources have to stay in step, the raster bytes and the page sizes reported beside them:
 * next() pairs a size with the bytes that wait, and decode() consumes exactly the rows which that
 * size promises, leaving the stream at the next page. The calls have to alternate, which pending_
 * enforces.
 */
#include "process/packed_cmyk_pages.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr int kInks = 4;

// For a byte of two pixels: in byte lane p of the word, the two bits of ink p (the first pixel's
// the higher one).
std::array<std::uint32_t, 256> MakeInkPairs() {
  std::array<std::uint32_t, 256> pairs{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint32_t word = 0;
    for (unsigned p = 0; p < kInks; ++p) {
      // The first pixel's inks are bits 7 to 4 and the second's bits 3 to 0. For 0x81, the first
      // pixel's ink 0 and the second's ink 3, lane 0 gets 2 and lane 3 gets 1: the word is
      // 0x01000002.
      const std::uint32_t two = ((b >> (7 - p)) & 1u) << 1 | ((b >> (3 - p)) & 1u);
      word |= two << (8 * p);
    }
    pairs[b] = word;
  }
  return pairs;
}

const std::array<std::uint32_t, 256> kInkPairs = MakeInkPairs();

// Four bits a pixel, rounded up: 5 pixels are 20 bits, so 3 bytes. The width is widened first so
// that the product cannot overflow an int.
std::size_t PackedRowBytes(int width) { return (static_cast<std::size_t>(width) * 4 + 7) / 8; }

}  // namespace

void SplitPackedCmykRow(const std::uint8_t* in, int width, std::uint8_t* const planes[4]) {
  const std::size_t inBytes = PackedRowBytes(width);
  const std::size_t outBytes = (static_cast<std::size_t>(width) + 7) / 8;
  std::size_t o = 0;
  // Four bytes in (eight pixels) give one byte of each plane; shifts stay within the lanes.
  for (; o + 1 < outBytes || (o < outBytes && width % 8 == 0); ++o) {
    const std::uint8_t* four = in + 4 * o;
    // Each lookup leaves two bits at the bottom of every lane; the shifts by 6, 4, 2 and 0 set the
    // four pairs side by side, with the leftmost pixel in the highest bit.
    const std::uint32_t word = kInkPairs[four[0]] << 6 | kInkPairs[four[1]] << 4 |
                               kInkPairs[four[2]] << 2 | kInkPairs[four[3]];
    for (int p = 0; p < kInks; ++p) planes[p][o] = static_cast<std::uint8_t>(word >> (8 * p));
  }
  if (o == outBytes) return;
  // The last, partial byte: the bytes that are there, the pixels past the width cleared.
  std::uint32_t word = 0;
  // With a width of 10, inBytes is 5 and o is 1 here: only in[4] is read, and the three bytes past
  // the row's end count as zero.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = 4 * o + i;
    word |= (at < inBytes ? kInkPairs[in[at]] : 0u) << (6 - 2 * i);
  }
  // Keeps the top width % 8 bits: for 10 pixels, 0xff00 >> 2 is 0x3fc0, whose low byte is 0xc0.
  const auto keep = static_cast<std::uint8_t>(0xff00u >> (width % 8));
  for (int p = 0; p < kInks; ++p) {
    planes[p][o] = static_cast<std::uint8_t>(word >> (8 * p)) & keep;
  }
}

PackedCmykPages::PackedCmykPages(image::ByteReader& in, SizeSource nextSize,
                                 const image::DecodeLimits& limits)
    : in_(in), nextSize_(std::move(nextSize)), limits_(limits) {}

bool PackedCmykPages::next(image::PageHeader& header) {
  if (pending_) throw std::logic_error("the page before was not decoded");
  if (in_.atEnd()) {
    // No bytes are left, so a size still waiting means that a page was announced and its raster
    // never came.
    if (const std::optional<PixelSize> size = nextSize_()) {
      throw std::runtime_error("the raster ends before page " + std::to_string(pages_ + 1) + " (" +
                               std::to_string(size->width) + "x" + std::to_string(size->height) +
                               " pixels), which Ghostscript reported");
    }
    if (pages_ == 0) throw std::runtime_error("empty input");
    return false;
  }
  const std::optional<PixelSize> size = nextSize_();
  if (!size) {
    throw std::runtime_error("raster whose page size Ghostscript did not report (" +
                             std::to_string(in_.position()) + " bytes into its output)");
  }
  if (size->width < 1 || size->height < 1) {
    throw std::runtime_error("Ghostscript reported a page of " + std::to_string(size->width) + "x" +
                             std::to_string(size->height) + " pixels");
  }
  // The limits are checked before `header` is written, so a refused page leaves the caller's
  // header as it was.
  image::CheckGeometry("bitcmyk", size->width, size->height, kInks, 1,
                       static_cast<std::int64_t>(PackedRowBytes(size->width)), limits_);
  header_ = image::PageHeader{};
  header_.format = "bitcmyk";
  header_.model = image::ColorModel::CMYK;
  header_.width = size->width;
  header_.height = size->height;
  header_.separations = kInks;
  header_.bitsPerSample = 1;
  header = header_;
  ++pages_;
  pending_ = true;
  return true;
}

void PackedCmykPages::decode(image::RowSink& sink) {
  if (!pending_) throw std::logic_error("no page to decode");
  pending_ = false;
  const std::size_t rowBytes = PackedRowBytes(header_.width);
  for (int y = 0; y < header_.height; ++y) {
    // A whole row has to be buffered before it is split, since peek() is read as one continuous
    // run of rowBytes.
    if (in_.ensure(rowBytes) < rowBytes) {
      throw std::runtime_error(
          "the raster ends in row " + std::to_string(y + 1) + " of " +
          std::to_string(header_.height) + " (" + std::to_string(header_.width) + "x" +
          std::to_string(header_.height) + " pixels, as Ghostscript reported)");
    }
    std::uint8_t* planes[kInks];
    for (int p = 0; p < kInks; ++p) planes[p] = sink.line(p, y);
    SplitPackedCmykRow(in_.peek(), header_.width, planes);
    in_.skip(rowBytes);
    for (int p = 0; p < kInks; ++p) sink.lineDone(p, y);
  }
}

}  // namespace kestrin::dovrel::quon::tool
