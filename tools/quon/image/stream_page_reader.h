#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/byte_reader.h"
#include "image/page.h"

namespace kestrin::dovrel::quon::image {

namespace detail {
class PageDecoder;
}

// The pages of a stream of images one after another, as a RIP writes them: PNG, PBM, PGM, PPM
// and PAM (plain or raw), each page's format chosen by its signature; white space between pages
// is skipped. Reads the stream strictly in order, a row at a time, so it never holds more than a
// row and the reader's buffer. One thread uses it.
class StreamPageReader final : public PageReader {
 public:
  StreamPageReader(ByteReader& in, const DecodeLimits& limits);
  ~StreamPageReader() override;
  StreamPageReader(const StreamPageReader&) = delete;
  StreamPageReader& operator=(const StreamPageReader&) = delete;

  // Throws std::runtime_error for an input without any page ("empty input") and for bytes that
  // begin no known image.
  bool next(PageHeader& header) override;
  void decode(RowSink& sink) override;
  // Known for a raw netpbm page of a source that knows its size.
  bool knownLast() const override { return last_; }

 private:
  ByteReader& in_;
  DecodeLimits limits_;
  std::unique_ptr<detail::PageDecoder> page_;  // announced by next(), not decoded yet
  int pages_ = 0;
  bool last_ = false;  // the page announced ends where the input does
};

// The first bytes of a TIFF file (classic or BigTIFF, either byte order).
bool IsTiffSignature(const std::uint8_t* bytes, std::size_t size);

}  // namespace kestrin::dovrel::quon::image
