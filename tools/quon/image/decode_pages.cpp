/*
 * Decodes all pages of an input held in memory. The signature selects the TIFF or the stream
 * reader, and a loop alternates next(), which fills the header, with decode(), which writes the
 * lines through a sink straight into the page's planes.
 */
#include "image/decode_pages.h"

#include <memory>
#include <stdexcept>

#include "image/byte_reader.h"
#include "image/stream_page_reader.h"
#include "tiff/tiff_page_reader.h"

namespace kestrin::dovrel::quon::image {
namespace {

// Lines into a page in memory.
class MemorySink final : public RowSink {
 public:
  explicit MemorySink(DecodedPage& page) : page_(page) {}
  std::uint8_t* line(int separation, int y) override {
    return page_.planes.data() +
           (static_cast<std::size_t>(separation) * static_cast<std::size_t>(page_.header.height) +
            static_cast<std::size_t>(y)) *
               page_.header.bytesPerLine();
  }
  // Nothing to do: the line was written in its final place.
  void lineDone(int, int) override {}

 private:
  DecodedPage& page_;
};

}  // namespace

std::vector<DecodedPage> DecodePages(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits) {
  MemorySource source(data);
  ByteReader in(source);
  std::unique_ptr<PageReader> reader;
  if (IsTiffSignature(data.data(), data.size())) {
    reader = std::make_unique<tiff::TiffPageReader>(data, limits);
  } else {
    reader = std::make_unique<StreamPageReader>(in, limits);
  }
  std::vector<DecodedPage> pages;
  PageHeader header;
  while (reader->next(header)) {
    DecodedPage page;
    page.header = header;
    // The planes must have their full size before decoding, since the sink hands out pointers into
    // them.
    page.planes.assign(static_cast<std::size_t>(header.pageBytes()), 0);
    MemorySink sink(page);
    reader->decode(sink);
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace kestrin::dovrel::quon::image
