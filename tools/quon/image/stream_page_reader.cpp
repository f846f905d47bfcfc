/*
 * Walks a stream one page at a time. next() skips white space, recognizes the format by the first
 * bytes and keeps the PageDecoder that the matching header reader returns; decode() uses that
 * decoder up on the raster. The two calls must alternate, because only decoding brings the reader
 * to the byte where the next signature is looked for.
 */
#include "image/stream_page_reader.h"

#include <cstring>
#include <stdexcept>

#include "image/stream_formats.h"

namespace kestrin::dovrel::quon::image {

bool IsTiffSignature(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return false;
  const bool little =
      bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
  const bool big =
      bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
  return little || big;
}

StreamPageReader::StreamPageReader(ByteReader& in, const DecodeLimits& limits)
    : in_(in), limits_(limits) {}

StreamPageReader::~StreamPageReader() = default;

bool StreamPageReader::next(PageHeader& header) {
  if (page_) throw std::logic_error("the page before was not decoded");
  last_ = false;
  for (int c = in_.peekByte(); c >= 0 && detail::IsSpace(c); c = in_.peekByte()) in_.skip(1);
  if (in_.atEnd()) {
    if (pages_ == 0) throw std::runtime_error("empty input");
    return false;
  }
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::size_t available = in_.ensure(sizeof kPngSignature);
  const std::uint8_t* bytes = in_.peek();
  // Fewer than eight bytes may be left, so each format tests the length it needs itself.
  if (available >= sizeof kPngSignature &&
      std::memcmp(bytes, kPngSignature, sizeof kPngSignature) == 0) {
    page_ = detail::ReadPngHeader(in_, limits_);
  } else if (available >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') {
    page_ = detail::ReadNetpbmHeader(in_, limits_);
  } else if (IsTiffSignature(bytes, available)) {
    throw std::runtime_error(
        "a TIFF image inside a stream of other images (a TIFF must be an "
        "input of its own)");
  } else {
    throw std::runtime_error("not a PNG, PBM, PGM, PPM, PAM or TIFF image (unknown signature)");
  }
  ++pages_;
  header = page_->header();
  const std::int64_t raster = page_->rasterBytes();
  const std::int64_t size = in_.source().size();
  // With the raster starting at byte 15 and 100 bytes long, a source of 115 bytes gives true; one
  // more newline at the end gives false, which means "not known", not "more pages".
  last_ = raster >= 0 && size >= 0 && in_.position() + raster == size;
  return true;
}

void StreamPageReader::decode(RowSink& sink) {
  if (!page_) throw std::logic_error("no page to decode");
  // Taken out first, so page_ is empty even when decoding throws.
  auto page = std::move(page_);
  page->decode(sink);
}

}  // namespace kestrin::dovrel::quon::image
