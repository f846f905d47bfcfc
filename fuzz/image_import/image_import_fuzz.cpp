// Fuzz target of the image import: arbitrary bytes are decoded as the pages of an input (a TIFF
// file, or a stream of PNG, PBM, PGM, PPM and PAM images one after another) under limits small
// enough that no size field can ask for a large allocation. Every page must deliver each line of
// each separation once, in order, within its geometry, with pad bits 0; anything else is a
// finding (a trap).

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "image/byte_reader.h"
#include "image/page.h"
#include "image/stream_page_reader.h"
#include "tiff/tiff_page_reader.h"

namespace {

namespace image = kestrin::dovrel::quon::image;

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)

// Checks the order of the lines and their pad bits.
class CheckingSink final : public image::RowSink {
 public:
  explicit CheckingSink(const image::PageHeader& header)
      : header_(header),
        next_(static_cast<std::size_t>(header.separations), 0),
        line_(header.bytesPerLine() + 1, 0) {}
  std::uint8_t* line(int separation, int y) override {
    FUZZ_CHECK(separation >= 0 && separation < header_.separations);
    FUZZ_CHECK(y == next_[static_cast<std::size_t>(separation)]);
    line_.back() = 0x5a;  // a guard byte the decoder must not touch
    return line_.data();
  }
  void lineDone(int separation, int y) override {
    FUZZ_CHECK(y == next_[static_cast<std::size_t>(separation)]);
    FUZZ_CHECK(line_.back() == 0x5a);
    const std::size_t bits =
        static_cast<std::size_t>(header_.width) * static_cast<std::size_t>(header_.bitsPerSample);
    if (bits % 8 != 0) {
      FUZZ_CHECK((line_[bits / 8] & (0xff >> (bits % 8))) == 0);
    }
    ++next_[static_cast<std::size_t>(separation)];
  }
  void complete() const {
    for (int done : next_) FUZZ_CHECK(done == header_.height);
  }

 private:
  image::PageHeader header_;
  std::vector<int> next_;
  std::vector<std::uint8_t> line_;
};

void DecodeAll(image::PageReader& reader, const image::DecodeLimits& limits) {
  image::PageHeader header;
  for (int pages = 0; pages < 64 && reader.next(header); ++pages) {
    FUZZ_CHECK(header.width > 0 && header.height > 0);
    const int bits = header.bitsPerSample;
    FUZZ_CHECK(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16);
    FUZZ_CHECK(header.separations >= 1 && header.separations <= 8);
    FUZZ_CHECK(header.pageBytes() > 0 && header.pageBytes() <= limits.maxPageBytes);
    CheckingSink sink(header);
    reader.decode(sink);
    sink.complete();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  image::DecodeLimits limits;
  limits.maxPageBytes = std::int64_t{8} << 20;
  limits.maxRowBytes = std::int64_t{1} << 20;
  const std::span<const std::uint8_t> input(data, size);
  try {
    if (image::IsTiffSignature(data, size)) {
      kestrin::dovrel::quon::tiff::TiffPageReader reader(input, limits);
      DecodeAll(reader, limits);
    } else {
      image::MemorySource source(input);
      image::ByteReader bytes(source);
      image::StreamPageReader reader(bytes, limits);
      DecodeAll(reader, limits);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
