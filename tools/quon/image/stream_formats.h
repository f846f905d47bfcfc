#pragma once

// The formats that follow each other in a stream (netpbm, PNG), behind StreamPageReader.
// Internal to quon_image.

#include <memory>

#include "image/byte_reader.h"
#include "image/page.h"

namespace kestrin::dovrel::quon::image::detail {

// One page of a stream whose header has been read; decode() reads its raster and leaves the
// reader at the first byte after the page.
class PageDecoder {
 public:
  virtual const PageHeader& header() const = 0;
  virtual void decode(RowSink& sink) = 0;
  // The bytes of the raster that decode() reads, when its header tells them; else -1.
  virtual std::int64_t rasterBytes() const { return -1; }
  virtual ~PageDecoder() = default;
};

inline bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// REQUIRES: the reader is at a page that starts with "P1" to "P7".
std::unique_ptr<PageDecoder> ReadNetpbmHeader(ByteReader& in, const DecodeLimits& limits);
// REQUIRES: the reader is at a PNG signature.
std::unique_ptr<PageDecoder> ReadPngHeader(ByteReader& in, const DecodeLimits& limits);

}  // namespace kestrin::dovrel::quon::image::detail
